'use strict';

// The capacity option: the most documents a store holds, kept by its snapshots.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { VectorStore, doc, fixtureDir } = require('./support');

const FULL = 'Document add error: Store capacity exceeded';

test('a store refuses the document past its capacity, by every way in, and keeps the ones before', async (t) => {
  const store = new VectorStore(2, { capacity: 2 });
  store.addDocument(doc('a', 'one', [1, 0]));
  store.addDocument(doc('b', 'two', [0, 1]));
  assert.throws(() => store.addDocument(doc('c', 'three', [1, 1])), { message: FULL });
  assert.equal(store.size(), 2);

  const added = new VectorStore(2, { capacity: 3 });
  const report = await added.add([doc('a', 'x', [1, 0]), doc('b', 'x', [0, 1]), doc('c', 'x', [1, 1]), doc('d', 'x', [1, 2])]);
  assert.deepEqual([report.added, report.rejected, report.errors.map((e) => [e.index, e.message])], [3, 1, [[3, FULL]]]);

  // A directory load goes on past refused documents and finalizes what fitted.
  const docs = Array.from({ length: 5 }, (_, i) => doc(`d${i}`, `word${i}`, [1, i]));
  const dir = fixtureDir(t, { 'docs.json': JSON.stringify(docs) });
  const loaded = new VectorStore(2, { capacity: 4 });
  await loaded.load(dir);
  assert.equal(loaded.size(), 4);
  assert.equal(loaded.isFinalized(), true);
});

test('the capacity counts live documents: a full store takes replacements, and new documents in the room of deleted ones', async () => {
  // One dead slot of ten: too few for the store to compact itself.
  const store = new VectorStore(2, { capacity: 10 });
  await store.add(Array.from({ length: 10 }, (_, i) => doc(`d${i}`, 'x', [1, i])));
  store.finalize();
  assert.deepEqual((await store.add([doc('c', 'x', [1, 1])])).errors.map((e) => e.message), [FULL]);
  // upsert: a document that replaces one needs no room, a new id does; one id twice replaces too.
  const upserted = await store.upsert([doc('d3', 'y', [2, 1]), doc('new', 'y', [1, 1]), doc('d4', 'y', [1, 3]), doc('d4', 'z', [1, 4])]);
  assert.deepEqual([upserted.added, upserted.replaced, upserted.errors.map((e) => [e.index, e.message])], [0, 3, [[1, FULL]]]);
  assert.equal(store.size(), 10);
  assert.deepEqual((await store.get(['d3', 'd4'])).map((d) => d.text), ['y', 'z']);
  // One deleted: room for one new document, and no more.
  await store.delete(['d0']);
  const added = await store.add([doc('c', 'x', [1, 1]), doc('e', 'x', [1, 2])]);
  assert.deepEqual([added.added, added.errors.map((e) => [e.index, e.message])], [1, [[1, FULL]]]);
  assert.equal(store.size(), 10);
  await store.compact();
  assert.equal(store.size(), 10);
  assert.deepEqual((await store.get(['d1', 'c', 'd0'])).map((d) => d?.id), ['d1', 'c', undefined]);
  assert.deepEqual((await store.query({ text: 'y', k: 10 })).map((h) => h.id), ['d3']);
});

test('a capacity beyond the default takes more than 1,000,000 ids without reserving their memory', () => {
  const big = new VectorStore(2, { capacity: 2 ** 28 });
  const small = new VectorStore(2);
  big.addDocument(doc('a', 'x', [1, 0]));
  small.addDocument(doc('a', 'x', [1, 0]));
  const { storeStats } = require('../../lib/addon');
  // The slot table grows with the documents: one document costs the same in both.
  assert.ok(storeStats(big).memory > 0);
  assert.equal(storeStats(big).memory, storeStats(small).memory);
});

test('the capacity option is checked by type and range', () => {
  for (const value of ['10', null, true, 10n]) {
    assert.throws(() => new VectorStore(2, { capacity: value }), { name: 'TypeError', message: /^VectorStore options: capacity must be a number/ });
  }
  for (const value of [0, -1, 1.5, NaN, Infinity, 2 ** 28 + 1]) {
    assert.throws(() => new VectorStore(2, { capacity: value }),
      { name: 'RangeError', message: /^VectorStore options: capacity must be a whole number of documents from 1 to 268435456, not / });
  }
  assert.equal(new VectorStore(2, { capacity: 1 }).size(), 0);
});

test('a snapshot keeps the capacity: the store opened from it refuses past it', async (t) => {
  const dir = fixtureDir(t);
  const file = path.join(dir, 'small.vfs');
  const store = new VectorStore(2, { capacity: 3 });
  await store.add([doc('a', 'x', [1, 0]), doc('b', 'x', [0, 1])]);
  store.finalize();
  await store.save(file);
  const opened = await VectorStore.open(file);
  const report = await opened.add([doc('c', 'x', [1, 1]), doc('d', 'x', [1, 2])]);
  assert.deepEqual([report.added, report.errors.map((e) => e.message)], [1, [FULL]]);
});

test('a writable open of a new path starts with the capacity given, which the log replays within and later opens must match', async (t) => {
  const file = path.join(fixtureDir(t), 'written.vfs');
  const store = await VectorStore.open(file, { writable: true, dimension: 2, capacity: 2 });
  const report = await store.upsert([doc('a', 'x', [1, 0]), doc('b', 'x', [0, 1]), doc('c', 'x', [1, 1])]);
  assert.deepEqual([report.added, report.errors.map((e) => e.message)], [2, [FULL]]);
  await store.close();

  // Reopened from its log: the same capacity, with or without the option naming it.
  const again = await VectorStore.open(file, { writable: true });
  assert.deepEqual((await again.add([doc('d', 'x', [2, 1])])).errors.map((e) => e.message), [FULL]);
  await again.close();
  const matching = await VectorStore.open(file, { writable: true, dimension: 2, capacity: 2 });
  assert.equal(matching.size(), 2);
  await matching.close();
  await assert.rejects(VectorStore.open(file, { writable: true, dimension: 2, capacity: 5 }), /the snapshot has capacity 2, not 5/);

  for (const [options, error] of [
    [{ capacity: 2 }, /options\.capacity applies to a store opened for writing/],
    [{ writable: true, capacity: 2 }, /options\.capacity needs options\.dimension/],
    [{ writable: true, dimension: 2, capacity: '2' }, /options\.capacity must be a number/],
    [{ writable: true, dimension: 2, capacity: 0 }, RangeError],
    [{ writable: true, dimension: 2, capacity: 2 ** 28 + 1 }, RangeError],
  ]) {
    await assert.rejects(VectorStore.open(path.join(path.dirname(file), 'other.vfs'), options), error);
  }
});

test('a store past 1,000,000 documents answers exactly for the documents beyond it', async (t) => {
  // 1,000,004 small documents of one dimension: cheap enough for a test (a few hundred MB).
  const n = 1_000_004;
  const parts = [];
  for (let i = 0; i < n; i++) {
    const last = i >= n - 4;
    parts.push(`{"id":"d${i}","text":"${last ? `tail${i}` : 'w'}","metadata":{"embedding":[${last ? 1 : -1}],"k":${i % 7}}}`);
  }
  const dir = fixtureDir(t, { 'docs.json': `[${parts.join(',')}]` });
  const store = new VectorStore(1, { capacity: n + 1 });
  await store.load(dir);
  assert.equal(store.size(), n);
  // The last documents: found by their text, by vector (every earlier one scores -1) and by a where.
  assert.deepEqual((await store.query({ text: `tail${n - 2}`, k: 3 })).map((h) => h.id), [`d${n - 2}`]);
  const best = await store.query({ vector: [1], k: 4 });
  assert.deepEqual(best.map((h) => h.id).sort(), [`d${n - 4}`, `d${n - 3}`, `d${n - 2}`, `d${n - 1}`].sort());
  assert.deepEqual(best.map((h) => h.score), [1, 1, 1, 1]);
  const kept = await store.query({ vector: [1], k: 2, where: { k: (n - 1) % 7 } });
  assert.equal(kept[0].id, `d${n - 1}`);
  // One more fits, the next is refused.
  assert.equal((await store.add([doc('extra', 'x', [1])])).added, 1);
  assert.deepEqual((await store.add([doc('over', 'x', [1])])).errors.map((e) => e.message), [FULL]);
  assert.deepEqual((await store.get([`d${n - 1}`, 'extra'])).map((d) => d?.id), [`d${n - 1}`, 'extra']);
});
