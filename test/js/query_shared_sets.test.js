'use strict';

// Queries asked together whose wheres keep the same documents are answered by one pass over
// those documents alone (their set's 8-bit screen, where the processor has the kernel; the
// exact pass elsewhere): every answer must be the one the query gets alone, and the reference
// ranking of its where's documents, also once documents are deleted or added between batches.

const { describe, test, before } = require('node:test');
const assert = require('node:assert/strict');

const { VectorStore, seeded } = require('./support');
const { randomQuery, vectorRanking, assertRanking } = require('./reference');

// Large enough that a set of an eighth holds thousands of documents, the least a set's screen
// is made for.
const N = 40000;
const DIM = 16;

function makeDocs(seed, first, count) {
  const rnd = seeded(seed);
  return Array.from({ length: count }, (_, j) => {
    const i = first + j;
    // Every seventh embedding repeats the one before it: equal scores, ranked by id.
    return { id: `d${String((i * 7919) % 100003).padStart(6, '0')}`, text: `w${i % 5}`, metadata: { embedding: [], cat: `c${i % 8}`, n: i } };
  }).map((d, j, all) => {
    d.metadata.embedding = j % 7 === 1 ? all[j - 1].metadata.embedding : Array.from({ length: DIM }, () => rnd() * 2 - 1);
    return d;
  });
}

describe('query where, queries that share a set', () => {
  let docs = makeDocs(51, 0, N);
  let store;
  before(() => {
    store = new VectorStore(DIM);
    for (const d of docs) store.addDocument(d);
    store.finalize();
  });
  const rnd = seeded(53);
  // Eight queries for each of three wheres, two of them keeping the same documents in two
  // spellings, and one where asked once.
  const WHERES = [{ cat: 'c3' }, { cat: { in: ['c3'] } }, { n: { gte: 10000, lt: 15000 } }, { cat: 'c5' }];
  const queries = Array.from({ length: 25 }, (_, i) => ({
    vector: randomQuery(rnd, DIM),
    k: 1 + (i % 11),
    where: i === 24 ? WHERES[3] : WHERES[i % 3],
  }));
  const matches = (d, where) => (where.cat ? d.metadata.cat === (where.cat.in ? where.cat.in[0] : where.cat)
    : d.metadata.n >= where.n.gte && d.metadata.n < where.n.lt);

  const check = async () => {
    const alone = [];
    for (const q of queries) alone.push(await store.query(q));
    for (let round = 0; round < 2; round++) {  // the second round finds the sets' screens kept
      assert.deepEqual(await Promise.all(queries.map((q) => store.query(q))), alone);
    }
    queries.forEach((q, i) => {
      const kept = docs.filter((d) => matches(d, q.where));
      const ranked = vectorRanking(kept, q.vector, kept.length).sort((a, b) => b.score - a.score || (a.id < b.id ? -1 : 1));
      assertRanking(assert, alone[i], ranked.slice(0, q.k), 1e-6);
    });
  };

  test('together as each alone, and as the reference ranks its documents', check);

  test('after deletes and adds, the sets that changed are answered over their new documents', async () => {
    const gone = docs.filter((d, i) => i % 3 === 0 && (d.metadata.cat === 'c3' || d.metadata.n < 12000)).map((d) => d.id);
    const report = await store.delete(gone);
    assert.equal(report.deleted, gone.length);
    const dropped = new Set(gone);
    const added = makeDocs(57, N, 4000);
    await store.add(added);
    docs = [...docs.filter((d) => !dropped.has(d.id)), ...added];
    await check();
  });
});
