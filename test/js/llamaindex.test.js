'use strict';

// vecfuse/llamaindex against the real llamaindex package: the framework's VectorStoreIndex over
// VecfuseVectorStore, and every contract test also against the framework's own in-memory store
// (SimpleVectorStore), so that the tests hold the framework's behaviour, not our reading of it.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const {
  BaseEmbedding, Document, Settings, SimpleVectorStore, TextNode, VectorStoreIndex, VectorStoreQueryMode, storageContextFromDefaults,
} = require('llamaindex');

const { VecfuseVectorStore, whereOf } = require('vecfuse/llamaindex');

const DIM = 16;

// Deterministic embeddings: hashed character trigrams (FNV-1a) counted into DIM buckets.
class TrigramEmbedding extends BaseEmbedding {
  async getTextEmbedding(text) {
    const v = new Array(DIM).fill(0);
    const s = ` ${text.toLowerCase()} `;
    for (let i = 0; i + 3 <= s.length; i++) {
      let h = 2166136261;
      for (let j = i; j < i + 3; j++) {
        h ^= s.charCodeAt(j);
        h = Math.imul(h, 16777619);
      }
      v[(h >>> 0) % DIM] += 1;
    }
    return v;
  }
}
Settings.embedModel = new TrigramEmbedding();

const SOURCES = [
  ['apples', 'Red apples and green pears grow in the orchard.', { kind: 'fruit', year: 2021, tags: ['red', 'green'] }],
  ['sky', 'A blue sky over the quiet sea at dawn.', { kind: 'sky', year: 2019, tags: ['blue'] }],
  ['pie', 'Green apples make a sour pie for the winter.', { kind: 'fruit', year: 2023, tags: ['green'] }],
  ['storm', 'Storm clouds gather over the grey sea.', { kind: 'sky', year: 2020, tags: ['grey'] }],
  ['plums', 'Sweet plums and sour cherries fill the baskets.', { kind: 'fruit', year: 2018, tags: ['purple', 'red'] }],
];
const documents = () => SOURCES.map(([id, text, metadata]) => new Document({ id_: id, text, metadata }));

const STORES = [
  { name: 'VecfuseVectorStore', make: () => new VecfuseVectorStore(), own: true },
  { name: "SimpleVectorStore (the framework's own)", make: () => new SimpleVectorStore(), own: false },
];

async function indexOver(vectorStore) {
  const storageContext = await storageContextFromDefaults({ vectorStore });
  return VectorStoreIndex.fromDocuments(documents(), { storageContext });
}

const sourceOf = (hit) => hit.node.sourceNode?.nodeId;

for (const s of STORES) {
  describe(`LlamaIndex vector-store contract: ${s.name}`, () => {
    test('VectorStoreIndex over the store: a retriever finds each document by its own text first, text and metadata kept', async () => {
      // (Nodes are embedded with their metadata, so a text alone does not score 1 against its node.)
      const index = await indexOver(s.make());
      const retriever = index.asRetriever({ similarityTopK: 3 });
      for (const [id, text, metadata] of SOURCES) {
        const hits = await retriever.retrieve(text);
        assert.equal(hits.length, 3);
        assert.equal(sourceOf(hits[0]), id);
        assert.equal(hits[0].node.getContent(), text);
        assert.deepEqual(hits[0].node.metadata, metadata);
        assert.ok(hits[0].score > 0.5 && hits[0].score <= 1 + 1e-6, `${id}: ${hits[0].score}`);
        for (let i = 1; i < hits.length; i++) assert.ok(hits[i - 1].score >= hits[i].score);
      }
    });

    test('metadata filters: each operator and both conditions', async () => {
      const index = await indexOver(s.make());
      const ids = async (filters) => (await index.asRetriever({ similarityTopK: 5, filters }).retrieve('apples over the sea')).map(sourceOf).sort();
      for (const [filters, expected] of [
        [{ filters: [{ key: 'kind', value: 'sky', operator: '==' }] }, ['sky', 'storm']],
        [{ filters: [{ key: 'kind', value: 'sky', operator: '!=' }] }, ['apples', 'pie', 'plums']],
        [{ filters: [{ key: 'year', value: 2020, operator: '>' }] }, ['apples', 'pie']],
        [{ filters: [{ key: 'year', value: 2020, operator: '>=' }] }, ['apples', 'pie', 'storm']],
        [{ filters: [{ key: 'year', value: 2020, operator: '<' }] }, ['plums', 'sky']],
        [{ filters: [{ key: 'year', value: 2019, operator: '<=' }] }, ['plums', 'sky']],
        [{ filters: [{ key: 'year', value: [2018, 2023], operator: 'in' }] }, ['pie', 'plums']],
        [{ filters: [{ key: 'year', value: [2018, 2023], operator: 'nin' }] }, ['apples', 'sky', 'storm']],
        [{ filters: [{ key: 'tags', value: ['blue', 'purple'], operator: 'any' }] }, ['plums', 'sky']],
        [{ filters: [{ key: 'tags', value: ['red', 'green'], operator: 'all' }] }, ['apples']],
        [{ filters: [{ key: 'tags', value: 'green', operator: 'contains' }] }, ['apples', 'pie']],
        [{ filters: [{ key: 'kind', value: 'fruit', operator: '==' }, { key: 'year', value: 2020, operator: '>' }] }, ['apples', 'pie']],
        [{ filters: [{ key: 'year', value: 2018, operator: '>' }, { key: 'year', value: 2021, operator: '<' }] }, ['sky', 'storm']],
        [{ filters: [{ key: 'kind', value: 'sky', operator: '==' }, { key: 'year', value: 2023, operator: '==' }], condition: 'or' }, ['pie', 'sky', 'storm']],
      ]) {
        assert.deepEqual(await ids(filters), expected, JSON.stringify(filters));
      }
    });

    test('deleteRefDoc, then a search no longer finds the document', async () => {
      const index = await indexOver(s.make());
      await index.deleteRefDoc('pie');
      const found = (await index.asRetriever({ similarityTopK: 5 }).retrieve('Green apples make a sour pie')).map(sourceOf);
      assert.ok(!found.includes('pie'));
      assert.deepEqual(found.sort(), ['apples', 'plums', 'sky', 'storm']);
    });

    test('a document inserted after a search is found by the next one', async () => {
      const index = await indexOver(s.make());
      const retriever = index.asRetriever({ similarityTopK: 1 });
      assert.equal(sourceOf((await retriever.retrieve('Lanterns glow over the harbour at night.'))[0]) === 'late', false);
      await index.insert(new Document({ id_: 'late', text: 'Lanterns glow over the harbour at night.', metadata: { kind: 'sky', year: 2024, tags: [] } }));
      assert.equal(sourceOf((await retriever.retrieve('Lanterns glow over the harbour at night.'))[0]), 'late');
    });

    test('the store directly: add nodes with their embeddings, query by embedding, ids kept', async () => {
      const store = s.make();
      const embed = new TrigramEmbedding();
      const nodes = await Promise.all(SOURCES.map(async ([id, text, metadata]) => new TextNode({ id_: `n-${id}`, text, metadata, embedding: await embed.getTextEmbedding(text) })));
      assert.deepEqual(await store.add(nodes), nodes.map((n) => n.id_));
      const result = await store.query({ queryEmbedding: await embed.getTextEmbedding(SOURCES[2][1]), similarityTopK: 2, mode: VectorStoreQueryMode.DEFAULT });
      assert.equal(result.ids.length, 2);
      assert.equal(result.ids[0], 'n-pie');
      assert.ok(Math.abs(result.similarities[0] - 1) < 1e-6);
    });

    test('MMR mode: k distinct nodes, the most similar first', async () => {
      const store = s.make();
      const embed = new TrigramEmbedding();
      const texts = ['foo bar baz', 'foo bar baz', 'foo bar bat', 'night sky stars', 'red apples green'];
      const nodes = await Promise.all(texts.map(async (text, i) => new TextNode({ id_: `m${i}`, text, embedding: await embed.getTextEmbedding(text) })));
      await store.add(nodes);
      const q = { queryEmbedding: await embed.getTextEmbedding('foo bar baz'), similarityTopK: 2 };
      const plain = await store.query({ ...q, mode: VectorStoreQueryMode.DEFAULT });
      assert.deepEqual(plain.ids.sort(), ['m0', 'm1']);
      const mmr = await store.query({ ...q, mode: VectorStoreQueryMode.MMR });
      assert.equal(mmr.ids.length, 2);
      assert.equal(new Set(mmr.ids).size, 2);
      assert.ok(['m0', 'm1'].includes(mmr.ids[0]));
      assert.equal(mmr.similarities.length, 2);
    });
  });
}

describe('VecfuseVectorStore and SimpleVectorStore agree', () => {
  test('the same nodes and scores for the same queries, with and without filters', async () => {
    const ours = await indexOver(new VecfuseVectorStore());
    const theirs = await indexOver(new SimpleVectorStore());
    for (const query of ['orchard fruit', 'the sea', 'sour', 'winter storm clouds']) {
      for (const filters of [undefined, { filters: [{ key: 'kind', value: 'fruit', operator: '==' }] }]) {
        const a = await ours.asRetriever({ similarityTopK: 4, filters }).retrieve(query);
        const b = await theirs.asRetriever({ similarityTopK: 4, filters }).retrieve(query);
        assert.deepEqual(a.map(sourceOf), b.map(sourceOf), query);
        a.forEach((hit, i) => assert.ok(Math.abs(hit.score - b[i].score) < 1e-6));
      }
    }
  });
});

describe('VecfuseVectorStore beyond the in-memory store', () => {
  test('persist and load round trip: an index over the loaded store answers as before', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vecfuse-llamaindex-'));
    try {
      const store = new VecfuseVectorStore();
      const index = await indexOver(store);
      await store.persist(path.join(dir, VecfuseVectorStore.PERSIST_FILE));
      const loaded = await VecfuseVectorStore.fromPersistDir(dir);
      const again = await VectorStoreIndex.fromVectorStore(loaded);
      for (const query of ['orchard fruit', 'grey sea']) {
        const a = await index.asRetriever({ similarityTopK: 3 }).retrieve(query);
        const b = await again.asRetriever({ similarityTopK: 3 }).retrieve(query);
        assert.deepEqual(b.map((h) => [h.node.id_, h.node.getContent(), h.node.metadata, h.score]), a.map((h) => [h.node.id_, h.node.getContent(), h.node.metadata, h.score]));
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('MMR mode diversifies by mmrThreshold: near-duplicates do not crowd out the rest', async () => {
    // (SimpleVectorStore hands mmrThreshold to the framework's MMR in the place of its similarity
    // cutoff, so it always picks with 0.5; this is not a contract test for that reason. The
    // framework's MMR weighs each candidate against the last one picked only.)
    const store = new VecfuseVectorStore();
    const embed = new TrigramEmbedding();
    const texts = ['foo bar baz', 'foo bar baz', 'foo bar bat', 'night sky stars', 'red apples green'];
    await store.add(await Promise.all(texts.map(async (text, i) => new TextNode({ id_: `m${i}`, text, embedding: await embed.getTextEmbedding(text) }))));
    const diverse = await store.query({ queryEmbedding: await embed.getTextEmbedding('foo bar baz'), similarityTopK: 2, mode: VectorStoreQueryMode.MMR, mmrThreshold: 0.1 });
    assert.equal(diverse.ids.length, 2);
    assert.equal(diverse.ids.filter((id) => id === 'm0' || id === 'm1').length, 1);
  });

  test('hybrid and sparse modes: the query text and its embedding together, or the text alone', async () => {
    const store = new VecfuseVectorStore();
    const index = await indexOver(store);
    const embed = new TrigramEmbedding();
    const queryEmbedding = await embed.getTextEmbedding('sour cherries');
    const hybrid = await store.query({ queryStr: 'sour cherries', queryEmbedding, similarityTopK: 3, mode: VectorStoreQueryMode.HYBRID, alpha: 0.25, customParams: { candidates: 5 } });
    const direct = await store.client().query({ vector: Float32Array.from(queryEmbedding), text: 'sour cherries', k: 3, candidates: 5, weights: { vector: 0.25, keyword: 0.75 } });
    assert.deepEqual(hybrid.ids, direct.map((h) => h.id));
    assert.deepEqual(hybrid.similarities, direct.map((h) => h.score));
    const sparse = await store.query({ queryStr: 'cherries', similarityTopK: 3, mode: VectorStoreQueryMode.SPARSE });
    assert.deepEqual(sparse.nodes.map((n) => n.getContent()), ['Sweet plums and sour cherries fill the baskets.']);
    const retriever = index.asRetriever({ similarityTopK: 2, mode: VectorStoreQueryMode.HYBRID });
    assert.equal((await retriever.retrieve('sour pie')).length, 2);
  });

  test('filters map onto where; what where cannot say is refused by name', () => {
    assert.deepEqual(whereOf({ filters: [{ key: 'a', value: 1, operator: '>' }, { key: 'b', value: 'x', operator: '==' }] }), { a: { gt: 1 }, b: { eq: 'x' } });
    assert.deepEqual(whereOf({ filters: [{ key: 'a', value: 1, operator: '>' }, { key: 'a', value: 5, operator: '<' }] }),
      { not: { or: [{ not: { a: { gt: 1 } } }, { not: { a: { lt: 5 } } }] } });
    assert.equal(whereOf({ filters: [] }), undefined);
    assert.throws(() => whereOf({ filters: [{ key: 'a', value: 'x', operator: 'text_match' }] }), { name: 'TypeError', message: /'text_match'/ });
  });
});
