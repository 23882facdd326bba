'use strict';

// Run inside an application that installed the vecfuse package (scripts/check-install.js
// copies it there): every method of VectorStore once, on a few documents, with its result
// checked. Prints the addon file that answered and the methods it called.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { VectorStore } = require('vecfuse');

const called = new Set();
const call = (store, name, ...args) => {
  called.add(name);
  return store[name](...args);
};
const ids = (results) => results.map((r) => r.id);

const docs = [
  { id: 'a', text: 'Red apples and green pears.', metadata: { embedding: [1, 0, 0] } },
  { id: 'b', text: 'A blue sky over the sea.', metadata: { embedding: [0, 2, 0] } },
  { id: 'c', text: 'Green sea turtles.', metadata: { embedding: [0, 0, 3] } },
];

async function main() {
  // Filled by addDocument.
  const store = new VectorStore(3);
  for (const d of docs) call(store, 'addDocument', d);
  assert.equal(call(store, 'size'), 3);
  assert.equal(call(store, 'isFinalized'), false);
  assert.deepEqual(call(store, 'searchVector', new Float32Array([1, 0, 0]), 1), []);
  call(store, 'finalize');
  assert.equal(call(store, 'isFinalized'), true);
  const top = call(store, 'searchVector', new Float32Array([0.1, 1, 0]), 2);
  assert.deepEqual(ids(top), ['b', 'a']);
  assert.deepEqual(JSON.parse(top[0].metadata_json).embedding, [0, 2, 0]);
  assert.deepEqual(ids(call(store, 'searchBM25', 'green')).sort(), ['a', 'c']);
  assert.deepEqual(ids(call(store, 'searchBM25', ['turtles'])), ['c']);
  assert.equal(call(store, 'searchHybrid', new Float32Array([0, 0, 1]), 'sea', 3)[0].id, 'c');
  assert.deepEqual(ids(call(store, 'search', new Float32Array([1, 0, 0]), 1)), ['a']);
  assert.equal(call(store, 'search', new Float32Array([0, 0, 1]), 2, 'turtles')[0].id, 'c');
  call(store, 'setBM25Parameters', 1.5, 0.5, 0.5);
  assert.deepEqual(ids(call(store, 'searchBM25', 'apples')), ['a']);

  // normalize() closes a store like finalize().
  const second = new VectorStore(3);
  call(second, 'addDocument', docs[1]);
  call(second, 'normalize');
  assert.equal(second.isFinalized(), true);
  assert.ok(Math.abs(second.searchVector(new Float32Array([0, 1, 0]), 1)[0].score - 1) < 1e-6);

  // Filled from a directory by each loader.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vecfuse-install-'));
  fs.writeFileSync(path.join(dir, 'part-0.json'), JSON.stringify(docs.slice(0, 2)));
  fs.writeFileSync(path.join(dir, 'part-1.json'), JSON.stringify(docs[2]));
  for (const loader of ['loadDir', 'loadDirAdaptive', 'loadDirMMap']) {
    const loaded = new VectorStore(3);
    call(loaded, loader, dir);
    assert.equal(loaded.size(), 3, loader);
    assert.equal(loaded.isFinalized(), true, loader);
    assert.deepEqual(ids(loaded.searchVector(new Float32Array([0, 0, 1]), 1)), ['c'], loader);
  }

  // The asynchronous face, where this build has it: query() answers like the synchronous
  // searches it stands for, load() and add() fill a store as loadDir and addDocument do.
  const methods = Object.getOwnPropertyNames(VectorStore.prototype).filter((m) => m !== 'constructor');
  if (methods.includes('query')) {
    const q = new Float32Array([0.1, 1, 0]);
    assert.deepEqual(ids(await call(store, 'query', { vector: q, k: 2 })), ids(store.searchVector(q, 2)));
    assert.deepEqual(ids(await call(store, 'query', { text: 'green', k: 10 })).sort(), ['a', 'c']);
    // query()'s keyword list holds only the documents that hold a term, where searchHybrid's is
    // filled up with the others (README): the documents holding 'sea' fuse to the same scores.
    const hybrid = await call(store, 'query', { vector: new Float32Array([0, 0, 1]), text: 'sea', k: 3 });
    const fused = new Map(store.searchHybrid(new Float32Array([0, 0, 1]), 'sea', 3).map((r) => [r.id, r.score]));
    assert.deepEqual(hybrid.filter((h) => h.id !== 'a').map((h) => [h.id, h.score]), [['c', fused.get('c')], ['b', fused.get('b')]]);
    await assert.rejects(store.query({ k: 1 }), TypeError);
  }
  if (methods.includes('load')) {
    const loaded = new VectorStore(3);
    const report = await call(loaded, 'load', dir, { quiet: true });
    assert.equal(report.documents, 3);
    assert.equal(report.rejected, 0);
    assert.equal(loaded.isFinalized(), true);
    assert.deepEqual(ids(loaded.searchVector(new Float32Array([0, 0, 1]), 1)), ['c']);
  }
  if (methods.includes('add')) {
    const added = new VectorStore(3);
    const report = await call(added, 'add', [...docs, { id: 'bad', text: 'x', metadata: { embedding: [1] } }]);
    assert.equal(report.added, 3);
    assert.equal(report.rejected, 1);
    added.finalize();
    assert.deepEqual(ids(added.searchVector(new Float32Array([0, 1, 0]), 1)), ['b']);
  }
  fs.rmSync(dir, { recursive: true, force: true });

  const skipped = methods.filter((m) => !called.has(m));
  const addons = Object.keys(require.cache).filter((file) => file.endsWith('.node'));
  assert.equal(addons.length, 1, `addons loaded: ${addons.join(', ')}`);
  console.log(`vecfuse answered from ${path.relative(process.cwd(), addons[0])} (${process.platform}-${process.arch})`);
  console.log(`methods called and checked (${called.size}): ${[...called].sort().join(', ')}`);
  if (skipped.length) console.log(`methods of this build the install check does not call: ${skipped.join(', ')}`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
