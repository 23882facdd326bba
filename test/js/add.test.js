'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');

const { VectorStore, seeded } = require('./support');

const DIM = 24;

function randomDocs(seed, count) {
  const rnd = seeded(seed);
  return Array.from({ length: count }, (_, i) => ({
    id: `d${i}`,
    text: `doc ${i} word${i % 13} word${i % 5}`,
    metadata: { embedding: Array.from({ length: DIM }, () => rnd() * 2 - 1), year: 1990 + (i % 30), tags: [`t${i % 4}`] },
  }));
}

// Everything a caller can see of a store's documents, by id.
function contents(store) {
  const byId = {};
  for (const r of store.searchBM25('doc')) byId[r.id] = [r.text, r.metadata_json];
  return byId;
}

describe('add', () => {
  test('adds what addDocument adds, one by one, for plain and Float32Array embeddings', async () => {
    const input = randomDocs(5, 1500);
    const typed = input.map((d, i) => (i % 2 ? { ...d, metadata: { ...d.metadata, embedding: Float32Array.from(d.metadata.embedding) } } : d));
    const one = new VectorStore(DIM);
    for (const d of typed) one.addDocument(i32(d));
    const many = new VectorStore(DIM);
    const report = await many.add(typed);
    assert.deepEqual(report, { added: 1500, rejected: 0, errors: [] });
    assert.equal(many.size(), 1500);
    one.finalize();
    many.finalize();
    assert.deepEqual(contents(many), contents(one));
    const q = Float32Array.from({ length: DIM }, (_, j) => Math.cos(j));
    assert.deepEqual(many.searchVector(q, 20), one.searchVector(q, 20));
    // Many texts score alike and add() fills slots in another order: equal scores by id.
    assert.deepEqual(tiesById(many.searchBM25('word3 word4')), tiesById(one.searchBM25('word3 word4')));
  });

  test('each refused document is reported with its index, id and reason; the others are added', async () => {
    const ok = randomDocs(1, 3);
    const cycle = { embedding: ok[0].metadata.embedding };
    cycle.self = cycle;
    const docs = [
      ok[0],
      { id: 'short', text: 'doc', metadata: { embedding: [1, 2] } },
      { id: 7, text: 'doc', metadata: { embedding: ok[0].metadata.embedding } },
      ok[1],
      { id: 'nan', text: 'doc', metadata: { embedding: ok[0].metadata.embedding.map((v, j) => (j === 3 ? NaN : v)) } },
      { id: 'loop', text: 'doc', metadata: cycle },
      null,
      { id: 'big', text: 'doc', metadata: { embedding: ok[0].metadata.embedding, n: 1n } },
      ok[2],
    ];
    const store = new VectorStore(DIM);
    const report = await store.add(docs);
    assert.equal(report.added, 3);
    assert.equal(report.rejected, 6);
    assert.deepEqual(report.errors.map((e) => [e.index, e.id]), [[1, 'short'], [2, undefined], [4, 'nan'], [5, 'loop'], [6, undefined], [7, 'big']]);
    const message = Object.fromEntries(report.errors.map((e) => [e.index, e.message]));
    assert.equal(message[1], 'Document add error: Embedding dimension mismatch');
    assert.match(message[2], /string was expected/);
    assert.match(message[4], /^Document add error: /);
    assert.match(message[5], /metadata property 'self'/);
    assert.match(message[7], /metadata property 'n'/);
    assert.equal(store.size(), 3);
  });

  test('adds made in one turn, the later ones waiting their turn, add what addDocument adds', async () => {
    // The first add starts while it reads; the others wait for it with their documents read.
    const input = randomDocs(9, 900);
    input[450] = { id: 'bad', text: 'doc', metadata: { embedding: [1] } };
    const one = new VectorStore(DIM);
    for (const d of input) {
      try { one.addDocument(d); } catch { /* refused alike below */ }
    }
    const many = new VectorStore(DIM);
    const reports = await Promise.all([many.add(input.slice(0, 300)), many.add(input.slice(300, 600)), many.add(input.slice(600))]);
    assert.deepEqual(reports.map((r) => [r.added, r.rejected]), [[300, 0], [299, 1], [300, 0]]);
    assert.deepEqual(reports[1].errors, [{ index: 150, id: 'bad', message: 'Document add error: Embedding dimension mismatch' }]);
    one.finalize();
    many.finalize();
    assert.deepEqual(contents(many), contents(one));
  });

  test('a Float32Array embedding is refused as the same numbers in an Array are', async () => {
    const base = Array.from({ length: DIM }, (_, j) => Math.fround(j / DIM));
    const cases = [
      base.map((v, j) => (j === 5 ? NaN : v)),
      base.map((v, j) => (j === DIM - 1 ? Infinity : v)),
      base.map((v, j) => (j === 0 ? -Infinity : v)),
      base.slice(1),
      [...base, 0.5],
      base,
    ];
    const docsOf = (wrap) => cases.map((embedding, i) => ({ id: `e${i}`, text: 'doc', metadata: { embedding: wrap(embedding) } }));
    const plain = await new VectorStore(DIM).add(docsOf((e) => e));
    const typed = await new VectorStore(DIM).add(docsOf((e) => Float32Array.from(e)));
    assert.equal(plain.rejected, 5);
    assert.deepEqual(typed, plain);
  });

  test('a finalized store takes the documents, where addDocument refuses them', async () => {
    const store = new VectorStore(DIM);
    store.finalize();
    const report = await store.add(randomDocs(2, 4));
    assert.deepEqual(report, { added: 4, rejected: 0, errors: [] });
    assert.equal(store.size(), 4);
    assert.throws(() => store.addDocument(randomDocs(3, 1)[0]), /Document add error: Store already finalized, cannot add more documents/);
  });

  test('anything but an array rejects with a TypeError', async () => {
    const store = new VectorStore(DIM);
    for (const value of [undefined, {}, 'docs', { length: 1, 0: randomDocs(1, 1)[0] }]) {
      await assert.rejects(store.add(value), { name: 'TypeError' });
    }
    assert.equal(store.size(), 0);
  });

  test('while add is in flight the synchronous methods are busy, and a getter that calls one changes nothing', async () => {
    const store = new VectorStore(DIM);
    const [first, second] = randomDocs(3, 2);
    const tricky = {
      id: 'tricky',
      text: 'doc',
      metadata: {
        get embedding() {
          store.addDocument(second); // the add is in flight from the call on
          return first.metadata.embedding;
        },
      },
    };
    const pending = store.add([first, tricky]);
    assert.throws(() => store.addDocument(second), { message: 'VectorStore is busy: add in progress' });
    assert.throws(() => store.finalize(), { message: 'VectorStore is busy: add in progress' });
    const report = await pending;
    assert.deepEqual(report.errors, [{ index: 1, id: 'tricky', message: 'VectorStore is busy: add in progress' }]);
    store.addDocument(second);
    store.finalize();
    assert.deepEqual(Object.keys(contents(store)).sort(), ['d0', 'd1']);
  });
});

// Results with equal scores put in id order.
function tiesById(results) {
  return [...results].sort((a, b) => b.score - a.score || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

// addDocument takes plain Arrays only: a Float32Array embedding is given as the same numbers.
function i32(d) {
  const e = d.metadata.embedding;
  return e instanceof Float32Array ? { ...d, metadata: { ...d.metadata, embedding: Array.from(e) } } : d;
}
