'use strict';

// query()'s controls: where, candidates, explain, fields, and the order of equal scores,
// checked against plain JavaScript models over seeded stores and against the synchronous methods.

const { describe, test, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { VectorStore, seeded } = require('./support');
const { normalized, WORDS, randomDocs, randomQuery, vectorRanking, assertRanking } = require('./reference');

const f = Math.fround;
const DIM = 8;

// ---- A seeded store whose metadata exercises every operator ----------------------------------

const CATS = ['c0', 'c1', 'c2', 'c3', 'c4'];
const TAGS = ['red', 'green', 'blue', 'über', 'zeta'];
const NAMES = ['alpha', 'beta', 'gamma', 'ähre', 'Zed'];

function seededDocs(seed, count) {
  const rnd = seeded(seed);
  const pick = (xs) => xs[Math.floor(rnd() * xs.length)];
  const docs = [];
  for (let i = 0; i < count; i++) {
    const metadata = { embedding: Array.from({ length: DIM }, () => rnd() * 2 - 1) };
    const r = rnd();
    metadata.cat = r < 0.1 ? [pick(CATS), pick(CATS)] : pick(CATS);
    const y = rnd();
    if (y < 0.85) metadata.year = 1990 + Math.floor(rnd() * 35);
    else if (y < 0.92) metadata.year = String(1990 + Math.floor(rnd() * 35));
    if (rnd() < 0.8) metadata.tags = Array.from({ length: Math.floor(rnd() * 4) }, () => pick(TAGS));
    if (rnd() < 0.7) metadata.source = { name: pick(NAMES), year: 2000 + Math.floor(rnd() * 10) };
    const g = rnd();
    if (g < 0.4) metadata.flag = true;
    else if (g < 0.7) metadata.flag = false;
    else if (g < 0.85) metadata.flag = null;
    metadata.rating = Math.round(rnd() * 100) / 10;
    // Repeated bodies and embeddings give equal scores, whose order query() defines.
    if (i % 9 === 8) metadata.embedding = docs[i - 3].metadata.embedding;
    const text = i % 6 === 5 ? docs[i - 1].text : Array.from({ length: 3 + Math.floor(rnd() * 12) }, () => pick(WORDS)).join(' ');
    docs.push({ id: `doc${String((i * 37) % 1000).padStart(3, '0')}`, text, metadata });
  }
  return docs;
}

// The documents as .json files in a fresh directory, `files` files, in the given order.
function writeDir(docs, files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vecfuse-controls-'));
  const per = Math.ceil(docs.length / files);
  for (let i = 0; i < files; i++) {
    fs.writeFileSync(path.join(dir, `part${i}.json`), JSON.stringify(docs.slice(i * per, (i + 1) * per)));
  }
  return dir;
}

function loadedStore(docs, files = 4) {
  const dir = writeDir(docs, files);
  const store = new VectorStore(DIM);
  store.loadDir(dir);
  fs.rmSync(dir, { recursive: true, force: true });
  return store;
}

// ---- The models ------------------------------------------------------------------------------

const MISSING = Symbol('missing');

function fieldOf(metadata, name) {
  if (name.split('.')[0] === 'embedding') return MISSING;
  let v = metadata;
  for (const part of name.split('.')) {
    if (v === null || typeof v !== 'object' || Array.isArray(v) || !Object.hasOwn(v, part)) return MISSING;
    v = v[part];
  }
  return v;
}

const scalarEq = (v, x) => (v === null || typeof v !== 'object') && typeof v === typeof x && v === x;
const bytes = (a, b) => Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
const RANGE = { gt: (c) => c > 0, gte: (c) => c >= 0, lt: (c) => c < 0, lte: (c) => c <= 0 };

function holds(v, op, x) {
  const any = (xs) => (Array.isArray(v) ? v.some((e) => xs.some((y) => scalarEq(e, y))) : xs.some((y) => scalarEq(v, y)));
  switch (op) {
    case 'eq': return any([x]);
    case 'ne': return !any([x]);
    case 'in': return any(x);
    case 'nin': return !any(x);
    case 'exists': return (v !== MISSING) === x;
    default:
      if (typeof x === 'number') return typeof v === 'number' && RANGE[op](v - x);
      return typeof v === 'string' && RANGE[op](bytes(v, x));
  }
}

function matches(metadata, where) {
  return Object.entries(where).every(([key, value]) => {
    if (key === 'or') return value.some((w) => matches(metadata, w));
    if (key === 'not') return !matches(metadata, value);
    const v = fieldOf(metadata, key);
    if (value === null || typeof value !== 'object') return holds(v, 'eq', value);
    return Object.entries(value).every(([op, x]) => holds(v, op, x));
  });
}

// Rank order of query(): score descending, then id bytewise.
const rankOrder = (a, b) => (a.score !== b.score ? b.score - a.score : bytes(a.id, b.id));

function vectorModel(store, docs, vector, k, where = {}) {
  const meta = new Map(docs.map((d) => [d.id, d.metadata]));
  return store.searchVector(vector, docs.length)
    .map((r) => ({ id: r.id, score: r.score }))
    .filter((r) => matches(meta.get(r.id), where))
    .sort(rankOrder)
    .slice(0, k);
}

function keywordModel(store, docs, text, k, where = {}) {
  const meta = new Map(docs.map((d) => [d.id, d.metadata]));
  return store.searchBM25(text)
    .map((r) => ({ id: r.id, score: r.score }))
    .filter((r) => matches(meta.get(r.id), where))
    .sort(rankOrder)
    .slice(0, k);
}

// search_hybrid's fusion, lists `candidates` deep, among the matching documents; the keyword
// list ranks by the single-precision score and takes documents of score 0 when it runs short.
function hybridModel(store, docs, vector, text, k, { candidates = k, where = {}, weights = [0.5, 0.5] } = {}) {
  const vectorList = vectorModel(store, docs, vector, candidates, where);
  const bm25 = new Map(store.searchBM25(text).map((r) => [r.id, r.score]));
  // Only documents that hold a query term.
  const keywordList = docs
    .filter((d) => matches(d.metadata, where) && bm25.has(d.id))
    .map((d) => ({ id: d.id, score: f(bm25.get(d.id)), exact: bm25.get(d.id) }))
    .sort(rankOrder)
    .slice(0, candidates);
  const fused = new Map();
  const add = (list, weight, kind) => list.forEach((r, p) => {
    const hit = fused.get(r.id) ?? { id: r.id, score: 0 };
    hit.score = (1.0 / ((p + 60.0) + 1.0)) * weight + hit.score;
    hit[kind] = { rank: p + 1, score: kind === 'keyword' ? r.exact : r.score };
    fused.set(r.id, hit);
  });
  add(vectorList, weights[0], 'vector');
  add(keywordList, weights[1], 'keyword');
  return [...fused.values()].sort(rankOrder).slice(0, k);
}

const idsAndScores = (hits) => hits.map((h) => [h.id, h.score]);

// ---- Tests -----------------------------------------------------------------------------------

describe('query where', () => {
  const docs = seededDocs(7, 240);
  let store;
  before(() => { store = loadedStore(docs); });

  const rnd = seeded(99);
  const vector = Float32Array.from({ length: DIM }, () => rnd() * 2 - 1);
  const text = 'apple river stone';

  const FILTERS = [
    {},
    { cat: 'c1' },
    { cat: { eq: 'c2' } },
    { cat: { ne: 'c2' } },
    { cat: { in: ['c0', 'c4'] } },
    { cat: { nin: ['c0', 'c4'] } },
    { year: 2000 },
    { year: { gt: 2010 } },
    { year: { gte: 2000, lt: 2005 } },
    { year: { lte: 1995 } },
    { year: { gt: '2000' } },
    { year: { exists: false } },
    { 'source.year': { gte: 2005 } },
    { 'source.name': { gt: 'beta' } },
    { 'source.name': 'ähre' },
    { source: { exists: true } },
    { tags: 'über' },
    { tags: { in: ['red', 'zeta'] } },
    { tags: { nin: ['red'] } },
    { tags: { ne: 'blue' } },
    { flag: null },
    { flag: true },
    { flag: { ne: null } },
    { flag: { exists: true } },
    { rating: { gte: 4.5, lte: 5.5 } },
    { or: [{ cat: 'c3' }, { flag: false }] },
    { not: { cat: 'c0' } },
    { cat: { in: ['c1', 'c2'] }, not: { or: [{ year: { lt: 2000 } }, { tags: 'red' }] } },
    { or: [{ and_is_a_field: 1 }, { not: { or: [{ 'source.year': 2001 }, { rating: { gt: 3 } }] } }] },
    { year: 1800 },
    { or: [] },
  ];

  for (const where of FILTERS) {
    test(`${JSON.stringify(where)} in vector, keyword and hybrid queries`, async () => {
      assert.deepEqual(idsAndScores(await store.query({ vector, k: 7, where })), idsAndScores(vectorModel(store, docs, vector, 7, where)));
      assert.deepEqual(idsAndScores(await store.query({ text, k: 7, where })), idsAndScores(keywordModel(store, docs, text, 7, where)));
      for (const candidates of [7, 30]) {
        assert.deepEqual(idsAndScores(await store.query({ vector, text, k: 7, candidates, where })),
          idsAndScores(hybridModel(store, docs, vector, text, 7, { candidates, where })));
      }
      const kept = docs.filter((d) => matches(d.metadata, where)).length;
      assert.equal((await store.query({ vector, k: docs.length, where })).length, kept);
    });
  }

  for (const [where, message] of [
    [5, /^where must be an object, got a number$/],
    [null, /^where must be an object, got null$/],
    [[{ cat: 'c1' }], /^where must be an object, got an array$/],
    [{ year: { gtt: 1 } }, /^where\.year: unknown operator "gtt"/],
    [{ source: { year: 2001 } }, /a nested field is named "source\.year"/],
    [{ year: { in: 3 } }, /^where\.year\.in must be an array, got a number$/],
    [{ year: { gt: true } }, /^where\.year\.gt must be a number or a string, got a boolean$/],
    [{ year: { eq: undefined } }, /^where\.year\.eq must be a string, number, boolean or null, got undefined$/],
    [{ year: () => 1 }, /^where\.year must be .*, got a function$/],
    [{ year: { exists: 'yes' } }, /^where\.year\.exists must be a boolean, got a string$/],
    [{ or: { cat: 'c1' } }, /^where\.or must be an array of objects, got an object$/],
    [{ not: [] }, /^where\.not must be an object, got an array$/],
    [{ 'a..b': 1 }, /is not a field name/],
  ]) {
    test(`where ${String(JSON.stringify(where))} is refused with a TypeError naming the place`, async () => {
      await assert.rejects(store.query({ vector, k: 3, where }), (error) => error instanceof TypeError && message.test(error.message));
    });
  }

  test('a where of more than 10,000 values is refused with a RangeError naming the place; one of 10,000 is not', async () => {
    // The where is read on the JavaScript thread, value by value: the bound keeps a query from
    // holding the event loop while a list of a million ids is read.
    const years = Array.from({ length: 9998 }, (_, i) => 2000 + (i % 20));
    assert.deepEqual(idsAndScores(await store.query({ vector, k: 7, where: { year: { in: years } } })),
      idsAndScores(vectorModel(store, docs, vector, 7, { year: { in: [...new Set(years)] } })));
    for (const [where, place] of [
      [{ year: { in: [...years, 2001, 2002] } }, 'where.year.in'],
      [{ cat: { nin: Array.from({ length: 1e6 }, (_, i) => `c${i}`) } }, 'where.cat.nin'],
      [{ or: Array.from({ length: 10_001 }, (_, i) => ({ year: i })) }, 'where.or'],
      [{ or: Array.from({ length: 5001 }, (_, i) => ({ year: i })) }, /^where\.or\[\d+\]$/],
    ]) {
      await assert.rejects(store.query({ vector, text, k: 3, where }), (error) => {
        assert.ok(error instanceof RangeError, error.message);
        const [at] = error.message.split(' holds ');
        assert.ok(typeof place === 'string' ? at === place : place.test(at), error.message);
        assert.match(error.message, /a where holds at most 10000 in all$/);
        return true;
      });
    }
  });

  test('a where reads its own members only', async () => {
    const where = Object.create({ cat: 'c1' });
    where.year = { gte: 2000 };
    assert.deepEqual(idsAndScores(await store.query({ text, k: 7, where })), idsAndScores(keywordModel(store, docs, text, 7, { year: { gte: 2000 } })));
  });

  test('a cyclic where is refused, not followed', async () => {
    const where = { cat: 'c1' };
    where.not = where;
    await assert.rejects(store.query({ text, k: 3, where }), TypeError);
  });

  test('metadata that loading let through but is not JSON (a bad array after the embedding) fails no filter of several fields', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vecfuse-controls-'));
    fs.writeFileSync(path.join(dir, 'a.json'), '[{"id":"bad","text":"t","metadata":{"embedding":[1,0],"a":[1,,2],"b":1}},' +
      '{"id":"good","text":"t","metadata":{"embedding":[0,1],"a":[1],"b":2}}]');
    const loaded = new VectorStore(2);
    loaded.loadDir(dir);
    fs.rmSync(dir, { recursive: true, force: true });
    assert.equal(loaded.size(), 2);
    const hits = await loaded.query({ vector: new Float32Array([1, 0]), k: 2, where: { a: 1, b: { gte: 1 } }, fields: [] });
    assert.deepEqual(hits.map((h) => h.id), ['good']);
    // A query whose hits hold it, with their metadata, rejects naming the document, rather than
    // with a SyntaxError of the whole answer; its stored text is there as it is.
    await assert.rejects(loaded.query({ vector: new Float32Array([1, 0]), k: 2 }),
      { name: 'Error', message: 'Cannot read the metadata of document "bad": its stored text is not JSON (fields: [\'metadata_json\'] returns it as it is)' });
    const [bad] = await loaded.query({ vector: new Float32Array([1, 0]), k: 1, fields: ['metadata_json'] });
    assert.deepEqual(bad, { id: 'bad', score: 1, metadata_json: '{"embedding":[1,0],"a":[1,,2],"b":1}' });
    assert.deepEqual((await loaded.query({ vector: new Float32Array([0, 1]), k: 1 }))[0].metadata, { a: [1], b: 2 });
  });
});

describe('query keyword top k', () => {
  const docs = seededDocs(11, 300);
  let store;
  before(() => { store = loadedStore(docs); });

  for (const text of ['apple', 'river stone', 'quill quill maple', 'frost apple delta lumen', 'nothing here']) {
    test(`"${text}" gives the head of searchBM25 for every k`, async () => {
      const all = keywordModel(store, docs, text, docs.length);
      for (const k of [1, 2, 5, 17, 300]) {
        assert.deepEqual(idsAndScores(await store.query({ text, k })), idsAndScores(all.slice(0, k)));
      }
    });
  }
});

describe('query explain and candidates', () => {
  const docs = seededDocs(13, 200);
  let store;
  before(() => { store = loadedStore(docs); });
  const vector = Float32Array.from(docs[20].metadata.embedding);
  const text = 'maple ember';

  test('each hit says where it stood in the vector and the keyword ranking', async () => {
    for (const candidates of [10, 40]) {
      const hits = await store.query({ vector, text, k: 10, candidates, explain: true, weights: { vector: 0.7, keyword: 0.3 } });
      const model = hybridModel(store, docs, vector, text, 10, { candidates, weights: [0.7, 0.3] });
      assert.deepEqual(hits.map((h) => [h.id, h.score, h.vector, h.keyword]), model.map((h) => [h.id, h.score, h.vector, h.keyword]));
      assert.ok(hits.some((h) => h.vector === undefined || h.keyword === undefined), 'some hit is in one list only');
    }
    const [vectorHit] = await store.query({ vector, k: 1, explain: true });
    assert.deepEqual(vectorHit.vector, { rank: 1, score: vectorHit.score });
    const [keywordHit] = await store.query({ text, k: 1, explain: true });
    assert.deepEqual(keywordHit.keyword, { rank: 1, score: keywordHit.score });
  });

  test('the keyword list holds only documents that hold a query term', async () => {
    const small = new VectorStore(2);
    small.addDocument({ id: 'a', text: 'apple pear', metadata: { embedding: [1, 0] } });
    small.addDocument({ id: 'b', text: 'apple', metadata: { embedding: [0.9, 0.1] } });
    small.addDocument({ id: 'c', text: 'plum', metadata: { embedding: [0, 1] } });
    small.finalize();
    const gain = (rank) => (1.0 / (rank - 1 + 60.0 + 1.0)) * 0.5;
    const query = Float32Array.of(0, 1);
    // 'pear': only a is in the keyword list; b and c stand in the vector list alone.
    const pear = await small.query({ vector: query, text: 'pear', k: 3, explain: true });
    assert.deepEqual(pear.map((h) => [h.id, h.score, h.keyword?.rank]), [
      ['a', gain(3) + gain(1), 1], ['c', gain(1), undefined], ['b', gain(2), undefined],
    ]);
    // A word no document holds: no keyword places at all, the vector ranking alone.
    const zebra = await small.query({ vector: query, text: 'zebra', k: 3, explain: true });
    assert.deepEqual(zebra.map((h) => [h.id, h.score, h.keyword]), [['c', gain(1), undefined], ['b', gain(2), undefined], ['a', gain(3), undefined]]);
    // searchHybrid keeps its filled list: a document without the word still gains keyword rank.
    assert.deepEqual(small.searchHybrid(query, 'zebra', 3).map((r) => r.id).sort(), ['a', 'b', 'c']);
    assert.ok(small.searchHybrid(query, 'zebra', 3).some((r) => r.score > gain(1)));
  });

  test('without candidates a hybrid query fuses as searchHybrid does', async () => {
    // Bodies of distinct lengths and distinct embeddings: searchHybrid's lists hold no ties.
    const rnd = seeded(5);
    const plain = Array.from({ length: 80 }, (_, i) => ({
      id: `p${i}`,
      text: Array.from({ length: 4 + i }, () => WORDS[Math.floor(rnd() * rnd() * WORDS.length)]).join(' '),
      metadata: { embedding: Array.from({ length: DIM }, () => rnd() * 2 - 1) },
    }));
    const s = loadedStore(plain, 2);
    const q = Float32Array.from({ length: DIM }, () => rnd() * 2 - 1);
    for (const k of [3, 10, 80]) {
      const fused = (await s.query({ vector: q, text: 'apple river', k })).map((h) => h.score);
      assert.deepEqual(fused, s.searchHybrid(q, 'apple river', k).map((r) => r.score));
    }
  });

  test('for the same candidates the top k is a prefix of the top k + 1', async () => {
    const longest = await store.query({ vector, text, k: 30, candidates: 30 });
    for (let k = 1; k < 30; k++) {
      const top = await store.query({ vector, text, k, candidates: 30 });
      assert.deepEqual(top.map((h) => h.id), longest.slice(0, k).map((h) => h.id), `k = ${k}`);
    }
    const vectors = await store.query({ vector, k: 50 });
    const keywords = await store.query({ text, k: 50 });
    for (const k of [1, 9, 49]) {
      assert.deepEqual((await store.query({ vector, k })).map((h) => h.id), vectors.slice(0, k).map((h) => h.id));
      assert.deepEqual((await store.query({ text, k })).map((h) => h.id), keywords.slice(0, k).map((h) => h.id));
    }
  });

  for (const [q, error, message] of [
    [{ vector, text, k: 5, candidates: 4 }, RangeError, /^query\.candidates must be an integer of at least k$/],
    [{ vector, text, k: 5, candidates: 7.5 }, RangeError, /^query\.candidates must be an integer of at least k$/],
    [{ vector, text, k: 5, candidates: '9' }, TypeError, /^query\.candidates must be an integer of at least k$/],
    [{ vector, k: 5, candidates: 9 }, TypeError, /^query\.candidates applies to a hybrid query only$/],
    [{ vector, k: 5, explain: 1 }, TypeError, /^query\.explain must be a boolean$/],
    [{ vector, k: 5, fields: 'text' }, TypeError, /^query\.fields must be an array of field names$/],
    [{ vector, k: 5, fields: ['text', 'vector'] }, TypeError, /^query\.fields: unknown field 'vector'/],
  ]) {
    test(`${JSON.stringify({ ...q, vector: q.vector && '...' })} is refused`, async () => {
      await assert.rejects(store.query(q), (e) => e instanceof error && message.test(e.message));
    });
  }
});

describe('query fields', () => {
  const docs = seededDocs(17, 50);
  let store;
  before(() => { store = loadedStore(docs, 1); });
  const byId = new Map(docs.map((d) => [d.id, d]));
  const vector = Float32Array.from(docs[3].metadata.embedding);

  test('a hit holds id, score, text and metadata unless told otherwise', async () => {
    const [hit] = await store.query({ vector, k: 1 });
    assert.deepEqual(Object.keys(hit), ['id', 'score', 'text', 'metadata']);
    const { embedding, ...rest } = byId.get(hit.id).metadata;
    assert.deepEqual(hit.metadata, rest);
  });

  test('fields chooses among text, metadata, metadata_json and embedding', async () => {
    for (const fields of [[], ['text'], ['embedding', 'metadata'], ['metadata_json', 'text', 'metadata', 'embedding']]) {
      const [hit] = await store.query({ vector, k: 1, fields });
      const order = ['text', 'metadata', 'metadata_json', 'embedding'].filter((name) => fields.includes(name));
      assert.deepEqual(Object.keys(hit), ['id', 'score', ...order]);
      const d = byId.get(hit.id);
      if (fields.includes('metadata_json')) assert.deepEqual(JSON.parse(hit.metadata_json), d.metadata);
      if (fields.includes('embedding')) {
        assert.ok(hit.embedding instanceof Float32Array);
        const expected = normalized(d.metadata.embedding);
        assert.equal(hit.embedding.length, DIM);
        hit.embedding.forEach((x, i) => assert.ok(Math.abs(x - expected[i]) < 1e-6, `${x} vs ${expected[i]}`));
      }
    }
    const [hit] = await store.query({ text: docs[0].text, k: 1, fields: ['embedding'], explain: true });
    assert.deepEqual(Object.keys(hit), ['id', 'score', 'embedding', 'keyword']);
  });
});

describe('query order of equal scores', () => {
  test('the same documents loaded in another order answer every query alike', async () => {
    const docs = seededDocs(23, 400);
    const reversed = [...docs].reverse();
    const stores = [loadedStore(docs, 8), loadedStore(reversed, 3), loadedStore(docs, 1)];
    const rnd = seeded(3);
    const queries = [];
    for (let i = 0; i < 4; i++) {
      const vector = i === 0 ? Float32Array.from(docs[5].metadata.embedding) : Float32Array.from({ length: DIM }, () => rnd() * 2 - 1);
      const text = ['apple', 'river maple', 'stone stone', 'cloud frost quill'][i];
      queries.push({ vector, k: 12 }, { text, k: 12 }, { vector, text, k: 12, candidates: 25, explain: true },
        { vector, text, k: 12, where: { cat: { in: ['c1', 'c3'] } } });
    }
    const answers = [];
    for (const s of stores) {
      const a = [];
      for (const q of queries) a.push(await s.query(q));
      answers.push(a);
    }
    assert.deepEqual(answers[1], answers[0]);
    assert.deepEqual(answers[2], answers[0]);
    assert.ok(answers[0].every((hits) => hits.length === 12));
  });
});



describe('query where, many queries at once', () => {
  // Large enough for the passes of many queries to screen with the 8-bit copy (where the
  // processor has its kernel): sets of 12.5% share those passes, sets of 0.5% are scored alone.
  const N = 6000;
  const docs = randomDocs(41, N, 16).map((d, i) => ({ ...d, metadata: { ...d.metadata, cat: `c${i % 8}`, n: i } }));
  let store;
  before(() => {
    store = new VectorStore(16);
    for (const d of docs) store.addDocument(d);
    store.finalize();
  });
  const rnd = seeded(43);
  const WHERES = [undefined, { cat: 'c3' }, { cat: { in: ['c1', 'c6'] } }, { n: { lt: 30 } }, { n: { gte: 5900 } },
    { not: { cat: 'c0' } }, { cat: 'c9' }];
  const queries = Array.from({ length: 42 }, (_, i) => {
    const vector = randomQuery(rnd, 16);
    const where = WHERES[i % WHERES.length];
    const q = i % 3 === 2 ? { vector, text: WORDS[i % WORDS.length], k: 10, where } : { vector, k: 1 + (i % 12), where };
    if (!where) delete q.where;
    return q;
  });

  test('queries with different wheres asked together answer as each does alone, and as the reference ranks', async () => {
    const alone = [];
    for (const q of queries) alone.push(await store.query(q));
    const together = await Promise.all(queries.map((q) => store.query(q)));
    assert.deepEqual(together, alone);
    // The same again while every pass of the first batch runs: the second batch waits for it.
    const [first, second] = await Promise.all([Promise.all(queries.map((q) => store.query(q))),
      new Promise((resolve) => setImmediate(() => resolve(Promise.all(queries.map((q) => store.query(q))))))]);
    assert.deepEqual(first, alone);
    assert.deepEqual(second, alone);
    queries.forEach((q, i) => {
      if (q.text) return;
      const kept = q.where ? docs.filter((d) => matches(d.metadata, q.where)) : docs;
      assertRanking(assert, alone[i], vectorRanking(kept, q.vector, q.k), 1e-6);
    });
    assert.equal(alone[WHERES.length - 1].length, 0);  // c9 keeps nothing
  });
});

describe('query vector, offset and minScore', () => {
  const docs = seededDocs(29, 300);
  let store;
  before(() => { store = loadedStore(docs); });
  const rnd = seeded(31);
  const numbers = Array.from({ length: DIM }, () => rnd() * 2 - 1);
  const text = 'apple river';

  test('a vector as an Array of numbers or a Float64Array scores as the Float32Array of the same numbers', async () => {
    const floats = Float32Array.from(numbers);
    for (const extra of [{}, { text }, { text, candidates: 40, explain: true }, { where: { cat: 'c2' } }, { normalize: false }]) {
      const expected = await store.query({ vector: floats, k: 12, ...extra });
      assert.deepEqual(await store.query({ vector: numbers, k: 12, ...extra }), expected);
      assert.deepEqual(await store.query({ vector: Float64Array.from(numbers), k: 12, ...extra }), expected);
    }
    const copy = [...numbers];
    await store.query({ vector: copy, k: 3 });
    assert.deepEqual(copy, numbers, 'the caller\'s array is left as it was');
  });

  test('{ k, offset } is ranks offset + 1 to offset + k of the ranking { k: offset + k } gives', async () => {
    const vector = Float32Array.from(numbers);
    for (const q of [{ vector }, { text }, { vector, text }, { vector, text, where: { cat: { ne: 'c1' } } }, { text, where: { year: { gte: 2000 } } }]) {
      const whole = await store.query({ ...q, k: 40 });
      assert.equal(whole.length, 40);
      for (const [k, offset] of [[10, 0], [10, 10], [7, 33], [10, 35], [5, 40], [1, 299], [3, 1000]]) {
        // A hybrid ranking fuses lists as deep as it goes: the page is that of the same depth.
        const page = await store.query({ ...q, k, offset });
        assert.deepEqual(page, (await store.query({ ...q, k: k + offset })).slice(offset), `k ${k}, offset ${offset}`);
        if (!(q.text && q.vector) && k + offset <= 40) assert.deepEqual(page, whole.slice(offset, offset + k));
      }
      if (q.text && q.vector) {
        assert.deepEqual(await store.query({ ...q, k: 10, offset: 10, candidates: 50 }),
          (await store.query({ ...q, k: 20, candidates: 50 })).slice(10));
      }
    }
  });

  test('minScore leaves out the hits that score below it, after the offset', async () => {
    const vector = Float32Array.from(numbers);
    for (const q of [{ vector, k: 30 }, { text, k: 30 }, { vector, text, k: 30 }]) {
      const all = await store.query(q);
      const middle = all[12].score;
      assert.deepEqual(await store.query({ ...q, minScore: middle }), all.filter((h) => h.score >= middle));
      assert.deepEqual(await store.query({ ...q, minScore: middle, offset: 5 }),
        (await store.query({ ...q, k: 35 })).slice(5).filter((h) => h.score >= middle));
      assert.deepEqual(await store.query({ ...q, minScore: -Infinity }), all);
      assert.deepEqual(await store.query({ ...q, minScore: all[0].score + 1 }), []);
    }
  });

  for (const [q, error, message] of [
    [{ vector: [1, 2], k: 1 }, RangeError, /^query\.vector must hold 8 numbers, got 2$/],
    [{ vector: [1, 2, 3, 4, 5, 6, 7, '8'], k: 1 }, TypeError, /^query\.vector\[7\] must be a number$/],
    [{ vector: new Array(8), k: 1 }, TypeError, /^query\.vector\[0\] must be a number$/],
    [{ vector: new Int32Array(8), k: 1 }, TypeError, /^query\.vector must be a Float32Array, a Float64Array or an array of numbers$/],
    [{ vector: { length: 8 }, k: 1 }, TypeError, /^query\.vector must be a Float32Array/],
    [{ text, k: 1, offset: -1 }, RangeError, /^query\.offset must be a non-negative integer$/],
    [{ text, k: 1, offset: 1.5 }, RangeError, /^query\.offset must be a non-negative integer$/],
    [{ text, k: 1, offset: '2' }, TypeError, /^query\.offset must be a non-negative integer$/],
    [{ text, k: 1, minScore: '0.5' }, TypeError, /^query\.minScore must be a number$/],
    [{ text, k: 1, minScore: NaN }, RangeError, /^query\.minScore must be a number, got NaN$/],
    [{ vector: numbers, text, k: 5, offset: 5, candidates: 9 }, RangeError, /^query\.candidates must be an integer of at least k \+ offset$/],
  ]) {
    test(`${JSON.stringify({ ...q, vector: q.vector && '...' })} is refused`, async () => {
      await assert.rejects(store.query(q), (e) => e instanceof error && message.test(e.message));
    });
  }
});
