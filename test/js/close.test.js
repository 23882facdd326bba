'use strict';

// close(): a store lets go of its memory, its snapshot's mapping and its log's lock once what was
// asked of it before has settled; every call after it is refused.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { VectorStore, doc, fixtureDir } = require('./support');

const CLOSED = /^Error: VectorStore is closed$/;
const DOCS = [doc('a', 'red apple', [1, 0, 0]), doc('b', 'green pear', [0, 1, 0]), doc('c', 'blue sky', [0, 0, 1])];

function storeOf(docs) {
  const store = new VectorStore(3);
  for (const d of docs) store.addDocument(d);
  store.finalize();
  return store;
}

// Every method of a closed store refuses it: the synchronous ones throw, the others reject.
async function assertRefused(store, dir) {
  for (const call of [
    () => store.size(),
    () => store.isFinalized(),
    () => store.search(new Float32Array([1, 0, 0]), 1),
    () => store.searchVector(new Float32Array([1, 0, 0]), 1),
    () => store.searchBM25('apple', 1),
    () => store.searchHybrid(new Float32Array([1, 0, 0]), 'apple', 1),
    () => store.addDocument(doc('d', 'x', [1, 1, 1])),
    () => store.finalize(),
    () => store.normalize(),
    () => store.setBM25Parameters(1, 1),
    () => store.loadDir(dir),
    () => store.loadDirMMap(dir),
    () => store.loadDirAdaptive(dir),
  ]) {
    assert.throws(call, CLOSED, String(call));
  }
  for (const call of [
    () => store.query({ vector: [1, 0, 0], k: 1 }),
    () => store.query({ text: 'apple', k: 1 }),
    () => store.add([doc('d', 'x', [1, 1, 1])]),
    () => store.upsert([doc('a', 'x', [1, 1, 1])]),
    () => store.delete('a'),
    () => store.get('a'),
    () => store.compact(),
    () => store.save(path.join(dir, 'copy.vfs')),
    () => store.load(dir),
    () => store.checkpoint(),
  ]) {
    await assert.rejects(call(), CLOSED, String(call));
  }
}

describe('close()', () => {
  test('a store in memory closes; every call after it is refused, and a second close resolves too', async (t) => {
    const dir = fixtureDir(t);
    const store = storeOf(DOCS);
    const query = store.query({ text: 'apple', k: 1 });  // asked before: answered
    const closing = store.close();
    const again = store.close();
    await assertRefused(store, dir);
    assert.equal((await query)[0].id, 'a');
    assert.equal(await closing, undefined);
    assert.equal(await again, undefined);
    assert.equal(await store.close(), undefined);
    await assertRefused(store, dir);
  });

  test('an opened snapshot closes: its mapping is let go of', async (t) => {
    const dir = fixtureDir(t);
    const file = path.join(dir, 'store.vfs');
    await storeOf(DOCS).save(file);
    const store = await VectorStore.open(file);
    assert.equal((await store.query({ vector: [0, 1, 0], k: 1 }))[0].id, 'b');
    const mapped = () => fs.readFileSync('/proc/self/maps', 'utf8').includes(file);
    if (fs.existsSync('/proc/self/maps')) assert.ok(mapped());
    await store.close();
    if (fs.existsSync('/proc/self/maps')) assert.ok(!mapped());
    await assertRefused(store, dir);
  });

  test('a writable store closes after its writes in flight, durable, and lets go of its lock', async (t) => {
    const dir = fixtureDir(t);
    const file = path.join(dir, 'store.vfs');
    const store = await VectorStore.open(file, { writable: true, dimension: 3 });
    await store.add(DOCS);
    const writes = [store.upsert([doc('a', 'red apple pie', [1, 0.5, 0])]), store.delete('c')];
    const closing = store.close();
    await assert.rejects(store.upsert([doc('z', 'too late', [1, 1, 1])]), CLOSED);
    assert.throws(() => store.setBM25Parameters(1, 1), CLOSED);
    const [upserted, deleted] = await Promise.all(writes);
    assert.deepEqual([upserted.added, upserted.replaced, deleted.deleted], [0, 1, 1]);
    await closing;
    await assertRefused(store, dir);
    // The lock is gone with it: the path opens for writing again, in this process, with the
    // writes made before close and none after.
    const reopened = await VectorStore.open(file, { writable: true });
    assert.deepEqual(reopened.openReport, { recordsReplayed: 3, bytesDropped: 0 });
    assert.deepEqual((await reopened.get(['a', 'b', 'c', 'z'])).map((d) => d?.text), ['red apple pie', 'green pear', undefined, undefined]);
    await reopened.close();
  });

  test('a write waiting for its embeddings when close() is called still goes through; later ones are refused', async () => {
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    const store = new VectorStore(3, { embed: async (texts) => { await gate; return texts.map(() => [1, 0, 0]); } });
    store.finalize();
    const adding = store.add([{ id: 'x', text: 'held back' }]);
    const closing = store.close();
    await assert.rejects(store.add([{ id: 'y', text: 'too late' }]), CLOSED);
    release();
    assert.equal((await adding).added, 1);
    assert.equal(await closing, undefined);
    await assertRefused(store, __dirname);
  });
});
