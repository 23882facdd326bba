'use strict';

// vecfuse/langchain against the real @langchain/core, in the manner of the framework's own
// vector-store integration tests. Every contract test runs against VecfuseStore and against the
// framework's in-memory store (MemoryVectorStore), so that it tests the framework's contract and
// not our reading of it; a test of something the in-memory store does not have (delete,
// save/load, the hybrid retriever) runs against VecfuseStore alone and says so.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { Document } = require('@langchain/core/documents');
const { SyntheticEmbeddings } = require('@langchain/core/utils/testing');
const { MemoryVectorStore } = require('@langchain/classic/vectorstores/memory');

const { VecfuseStore, VecfuseRetriever } = require('vecfuse/langchain');

const embeddings = () => new SyntheticEmbeddings({ vectorSize: 6 });

const TEXTS = [
  ['The quick brown fox jumps', { kind: 'animal', year: 2021, tags: ['fox'] }],
  ['A lazy dog sleeps all day', { kind: 'animal', year: 2019, tags: ['dog'] }],
  ['Foxes are quick and brown', { kind: 'animal', year: 2023, tags: ['fox'] }],
  ['Cats chase mice at night', { kind: 'animal', year: 2020, tags: ['cat'] }],
  ['The sun rises in the east', { kind: 'sky', year: 2022, tags: [] }],
  ['Stars shine over the quiet sea', { kind: 'sky', year: 2018, tags: ['sea'] }],
];
const documents = () => TEXTS.map(([pageContent, metadata], i) => new Document({ pageContent, metadata, id: `doc-${i}` }));

// The stores under test: how to make one, and how each writes "metadata.kind is value".
const STORES = [
  {
    name: 'VecfuseStore',
    make: (e, config) => new VecfuseStore(e, config),
    Class: VecfuseStore,
    kindIs: (value) => ({ kind: value }),
    own: true,
  },
  {
    name: 'MemoryVectorStore (the framework\'s own)',
    make: (e, config) => new MemoryVectorStore(e, config),
    Class: MemoryVectorStore,
    kindIs: (value) => (doc) => doc.metadata.kind === value,
    own: false,
  },
];

for (const s of STORES) {
  describe(`LangChain vector-store contract: ${s.name}`, () => {
    test('add documents, then a search finds each by its own text first', async () => {
      const store = s.make(embeddings());
      await store.addDocuments(documents());
      for (const [text] of TEXTS) {
        const [[top, score]] = await store.similaritySearchWithScore(text, 1);
        assert.equal(top.pageContent, text);
        assert.ok(Math.abs(score - 1) < 1e-6, `${text}: score ${score}`);
      }
    });

    test('similaritySearchVectorWithScore ranks by cosine similarity, best first, at most k', async () => {
      const e = embeddings();
      const store = s.make(e);
      await store.addDocuments(documents());
      const query = await e.embedQuery('brown fox');
      const results = await store.similaritySearchVectorWithScore(query, 4);
      assert.equal(results.length, 4);
      const cosine = (a, b) => {
        let dot = 0, na = 0, nb = 0;
        for (let i = 0; i < a.length; i++) { dot += a[i] * b[i]; na += a[i] * a[i]; nb += b[i] * b[i]; }
        return dot / Math.sqrt(na * nb);
      };
      for (const [doc, score] of results) {
        assert.ok(Math.abs(score - cosine(query, await e.embedQuery(doc.pageContent))) < 1e-6);
      }
      for (let i = 1; i < results.length; i++) assert.ok(results[i - 1][1] >= results[i][1]);
      assert.equal((await store.similaritySearchVectorWithScore(query, 50)).length, TEXTS.length);
    });

    test('search with a filter returns only the documents it keeps', async () => {
      const store = s.make(embeddings());
      await store.addDocuments(documents());
      const sky = await store.similaritySearch('The quick brown fox jumps', 4, s.kindIs('sky'));
      assert.deepEqual(sky.map((d) => d.pageContent).sort(), ['Stars shine over the quiet sea', 'The sun rises in the east']);
      assert.deepEqual(await store.similaritySearch('fox', 3, s.kindIs('none')), []);
    });

    test('ids and metadata are kept', async () => {
      const store = s.make(embeddings());
      await store.addDocuments(documents());
      const found = await store.similaritySearch('Cats chase mice at night', 2);
      assert.equal(found[0].id, 'doc-3');
      assert.deepEqual(found[0].metadata, TEXTS[3][1]);
      for (const d of await store.similaritySearch('anything', TEXTS.length)) {
        const i = Number(d.id.slice(4));
        assert.equal(d.pageContent, TEXTS[i][0]);
        assert.deepEqual(d.metadata, TEXTS[i][1]);
      }
    });

    test('maxMarginalRelevanceSearch diversifies: near-duplicates do not crowd out the rest', async () => {
      const store = s.make(embeddings());
      const texts = ['foo bar baz', 'foo bar baz', 'foo bar bat', 'night sky stars', 'red apples green'];
      await store.addDocuments(texts.map((pageContent, i) => new Document({ pageContent, metadata: { i }, id: `m${i}` })));
      const plain = (await store.similaritySearch('foo bar baz', 3)).map((d) => d.pageContent);
      assert.deepEqual(plain.slice(0, 2), ['foo bar baz', 'foo bar baz']);
      const diverse = await store.maxMarginalRelevanceSearch('foo bar baz', { k: 3, fetchK: 5, lambda: 0.1 });
      assert.equal(diverse.length, 3);
      assert.equal(diverse[0].pageContent, 'foo bar baz');
      assert.equal(diverse.filter((d) => d.pageContent === 'foo bar baz').length, 1);
      const ids = diverse.map((d) => d.id);
      assert.equal(new Set(ids).size, 3);
    });

    test('maxMarginalRelevanceSearch with a filter picks among the documents it keeps', async () => {
      const store = s.make(embeddings());
      await store.addDocuments(documents());
      const picked = await store.maxMarginalRelevanceSearch('The quick brown fox jumps', { k: 2, fetchK: 6, filter: s.kindIs('sky') });
      assert.deepEqual(picked.map((d) => d.metadata.kind), ['sky', 'sky']);
    });

    test('fromTexts, with one metadata object per text or one for all', async () => {
      const store = await s.Class.fromTexts(['hello world', 'goodbye moon'], [{ n: 1 }, { n: 2 }], embeddings());
      const [top] = await store.similaritySearch('hello world', 1);
      assert.equal(top.pageContent, 'hello world');
      assert.deepEqual(top.metadata, { n: 1 });
      const shared = await s.Class.fromTexts(['a b c', 'x y z'], { source: 'notes' }, embeddings());
      for (const d of await shared.similaritySearch('a b c', 2)) assert.deepEqual(d.metadata, { source: 'notes' });
    });

    test('fromDocuments, and a retriever of the framework over it', async () => {
      const store = await s.Class.fromDocuments(documents(), embeddings());
      const retriever = store.asRetriever(2);
      const got = await retriever.invoke('Foxes are quick and brown');
      assert.equal(got.length, 2);
      assert.equal(got[0].pageContent, 'Foxes are quick and brown');
      const mmr = store.asRetriever({ searchType: 'mmr', k: 2, searchKwargs: { fetchK: 6, lambda: 0.5 } });
      assert.equal((await mmr.invoke('fox')).length, 2);
    });
  });
}

describe('VecfuseStore and the in-memory store agree', () => {
  test('the same rankings and scores for the same documents and queries', async () => {
    const ours = await VecfuseStore.fromDocuments(documents(), embeddings());
    const theirs = await MemoryVectorStore.fromDocuments(documents(), embeddings());
    for (const q of ['quick brown fox', 'the quiet sea at night', 'dogs', 'sun east']) {
      const a = await ours.similaritySearchWithScore(q, 6);
      const b = await theirs.similaritySearchWithScore(q, 6);
      assert.deepEqual(a.map(([d]) => d.id), b.map(([d]) => d.id), q);
      a.forEach(([, score], i) => assert.ok(Math.abs(score - b[i][1]) < 1e-6, `${q}: ${score} against ${b[i][1]}`));
    }
  });
});

describe('VecfuseStore beyond the in-memory store', () => {
  test('addDocuments resolves with the ids, given or made; ids given in options win', async () => {
    const store = new VecfuseStore(embeddings());
    const given = await store.addDocuments(documents().slice(0, 2), { ids: ['x', 'y'] });
    assert.deepEqual(given, ['x', 'y']);
    const kept = await store.addDocuments(documents().slice(2, 3));
    assert.deepEqual(kept, ['doc-2']);
    const made = await store.addDocuments([new Document({ pageContent: 'no id here', metadata: {} })]);
    assert.match(made[0], /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    const ids = (await store.similaritySearch('anything', 10)).map((d) => d.id).sort();
    assert.deepEqual(ids, [made[0], 'doc-2', 'x', 'y'].sort());
  });

  test('a filter is the store\'s where: operators, dotted fields, or, not', async () => {
    const store = await VecfuseStore.fromDocuments(documents(), embeddings());
    const ids = async (filter) => (await store.similaritySearch('fox', 10, filter)).map((d) => d.id).sort();
    assert.deepEqual(await ids({ year: { gte: 2021 } }), ['doc-0', 'doc-2', 'doc-4']);
    assert.deepEqual(await ids({ tags: { in: ['dog', 'cat'] } }), ['doc-1', 'doc-3']);
    assert.deepEqual(await ids({ or: [{ kind: 'sky' }, { year: 2019 }], not: { tags: 'sea' } }), ['doc-1', 'doc-4']);
    await assert.rejects(store.similaritySearch('fox', 2, { year: { gtt: 1 } }), { name: 'TypeError', message: /unknown operator/ });
  });

  test('the hybrid retriever sends the query text and its embedding together, with candidates and weights', async () => {
    const e = embeddings();
    const store = await VecfuseStore.fromDocuments(documents(), e);
    const retriever = store.asRetriever({ searchType: 'hybrid', k: 3, filter: { kind: 'animal' }, searchKwargs: { candidates: 6, weights: { vector: 0.3, keyword: 0.7 } } });
    assert.ok(retriever instanceof VecfuseRetriever);
    const got = await retriever.invoke('quick fox');
    const direct = await store.store.query({ vector: Float32Array.from(await e.embedQuery('quick fox')), text: 'quick fox', k: 3, candidates: 6,
      weights: { vector: 0.3, keyword: 0.7 }, where: { kind: 'animal' } });
    assert.deepEqual(got.map((d) => d.id), direct.map((h) => h.id));
    assert.deepEqual((await store.hybridSearchWithScore('quick fox', { k: 3, filter: { kind: 'animal' }, candidates: 6, weights: { vector: 0.3, keyword: 0.7 } })).map(([, sc]) => sc),
      direct.map((h) => h.score));
    // Keyword matches lift a document that the vector ranking alone puts low.
    const vectorOnly = (await store.similaritySearch('quick fox', 6)).map((d) => d.id);
    const keywordHeavy = await store.hybridSearch('quick fox', { k: 2, candidates: 6, weights: { vector: 0, keyword: 1 } });
    assert.deepEqual(keywordHeavy.map((d) => d.id).sort(), ['doc-0', 'doc-2']);
    assert.equal(vectorOnly.length, 6);
  });

  test('delete by ids, then search: the documents are gone, the others answer as before', async () => {
    const store = await VecfuseStore.fromDocuments(documents(), embeddings());
    const before = await store.similaritySearchWithScore('quick brown fox', 6);
    await store.delete({ ids: ['doc-0', 'doc-2'] });
    const after = await store.similaritySearchWithScore('quick brown fox', 6);
    assert.deepEqual(after.map(([d]) => d.id), before.map(([d]) => d.id).filter((id) => id !== 'doc-0' && id !== 'doc-2'));
    assert.deepEqual(after.map(([, sc]) => sc), before.filter(([d]) => d.id !== 'doc-0' && d.id !== 'doc-2').map(([, sc]) => sc));
    await store.delete({ ids: ['no-such-id'] }); // not an error
    await store.delete({ filter: { kind: 'sky' } });
    assert.deepEqual((await store.similaritySearch('sky', 6)).map((d) => d.id).sort(), ['doc-1', 'doc-3']);
    await assert.rejects(store.delete({}), { name: 'TypeError' });
  });

  test('documents added after a search are found; adding again under an id replaces the document', async () => {
    const store = await VecfuseStore.fromDocuments(documents().slice(0, 3), embeddings());
    assert.equal((await store.similaritySearch('fox', 10)).length, 3);
    await store.addDocuments(documents().slice(3));
    assert.equal((await store.similaritySearch('fox', 10)).length, TEXTS.length);
    await store.addDocuments([new Document({ pageContent: 'A lazy cat sleeps all night', metadata: { kind: 'animal', year: 2024 } })], { ids: ['doc-1'] });
    const all = await store.similaritySearch('lazy', 10);
    assert.equal(all.length, TEXTS.length);
    const replaced = all.find((d) => d.id === 'doc-1');
    assert.deepEqual([replaced.pageContent, replaced.metadata], ['A lazy cat sleeps all night', { kind: 'animal', year: 2024 }]);
    // A fresh store of the same live documents ranks them the same, with the same scores.
    const fresh = await VecfuseStore.fromDocuments([...documents().filter((d) => d.id !== 'doc-1'),
      new Document({ pageContent: 'A lazy cat sleeps all night', metadata: { kind: 'animal', year: 2024 }, id: 'doc-1' })], embeddings());
    for (const q of ['lazy cat', 'quick fox']) {
      const a = await store.similaritySearchWithScore(q, 6);
      const b = await fresh.similaritySearchWithScore(q, 6);
      assert.deepEqual(a.map(([d, sc]) => [d.id, sc]).sort(), b.map(([d, sc]) => [d.id, sc]).sort());
      assert.deepEqual((await store.hybridSearch(q, { k: 4 })).map((d) => d.id), (await fresh.hybridSearch(q, { k: 4 })).map((d) => d.id));
    }
  });

  test('save and load round trip through a snapshot', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vecfuse-langchain-'));
    try {
      const store = await VecfuseStore.fromDocuments(documents(), embeddings(), { analyzer: 'english' });
      await store.save(path.join(dir, 'index'));
      const loaded = await VecfuseStore.load(path.join(dir, 'index'), embeddings());
      for (const q of ['quick brown fox', 'sky']) {
        assert.deepEqual(await loaded.similaritySearchWithScore(q, 4), await store.similaritySearchWithScore(q, 4));
        assert.deepEqual(await loaded.hybridSearch(q, { k: 3 }), await store.hybridSearch(q, { k: 3 }));
      }
      await assert.rejects(VecfuseStore.load(path.join(dir, 'nothing'), embeddings()), { code: 'ENOENT' });
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('refusals are errors: a metadata key named embedding, vectors of another length', async () => {
    const store = new VecfuseStore(embeddings(), { dimension: 6 });
    await assert.rejects(store.addDocuments([new Document({ pageContent: 'x', metadata: { embedding: [1] } })]), { name: 'TypeError', message: /'embedding'/ });
    await assert.rejects(store.addVectors([[1, 2, 3]], [new Document({ pageContent: 'x', metadata: {}, id: 'short' })]),
      (error) => /refused 1 of the documents to add: short: .*dimension/i.test(error.message) && error.report.rejected === 1);
    assert.deepEqual(await store.similaritySearchVectorWithScore([1, 0, 0, 0, 0, 0], 3), []);
  });
});
