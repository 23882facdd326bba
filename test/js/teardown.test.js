'use strict';

// A worker terminated, or the process exiting, while a store is in use: the worker ends, the
// process goes on or exits with its own code, and nothing hangs (each child has a time limit).

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');

const { runNode, fixtureDir, packageRoot } = require('./support');

const LIMIT_MS = 60_000;

// A process that exits, or a worker that is terminated, mid-call leaves its heap to the system:
// under the sanitizer build, leak checking at exit is off for these children.
const childEnv = { ...process.env, ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':') };

// A directory of many small files, so that a load is still running when the child acts.
function corpus(t, files = 400, perFile = 50) {
  const entries = {};
  for (let f = 0; f < files; f++) {
    entries[`f${f}.json`] = JSON.stringify(Array.from({ length: perFile }, (_, i) => ({
      id: `d${f}-${i}`,
      text: `word${i % 17} text${f} shared`,
      metadata: { embedding: [i % 5, f % 7, 1, i] },
    })));
  }
  return fixtureDir(t, entries);
}

// Script of a worker that fills a store and then runs `work`; it posts 'ready' first. The loads
// below run one after another, as a single load of the directory may end within the 30 ms
// before the child acts on a fast machine.
function workerSource(dir, work) {
  return `
    const { parentPort } = require('node:worker_threads');
    const { VectorStore } = require(${JSON.stringify(packageRoot)});
    const dir = ${JSON.stringify(dir)};
    const s = new VectorStore(4);
    for (let i = 0; i < 20000; i++) s.addDocument({ id: 'x' + i, text: 'shared w' + (i % 100), metadata: { embedding: [1, i % 3, 2, i % 7] } });
    s.finalize();
    parentPort.postMessage('ready');
    ${work}`;
}

describe('teardown while a store is in use', () => {
  for (const [label, work] of [
    ['searchBM25 in a loop', `for (;;) s.searchBM25('shared w1');`],
    ['searchVector in a loop', `for (;;) s.searchVector(new Float32Array([1, 0, 0, 1]), 5);`],
    ['a synchronous loadDir', `for (;;) new VectorStore(4).loadDir(dir);`],
    ['queries in flight', `(function more() { Promise.all(Array.from({ length: 32 }, () => s.query({ vector: new Float32Array([1, 0, 0, 1]), text: 'shared', k: 5 }))).then(more); })();`],
    ['an asynchronous load', `(function more() { new VectorStore(4).load(dir, { quiet: true }).then(more); })();`],
  ]) {
    test(`worker.terminate() during ${label}: the worker ends and the process goes on`, (t) => {
      const dir = corpus(t);
      const script = `
        const { Worker } = require('node:worker_threads');
        const w = new Worker(${JSON.stringify(workerSource(dir, work))}, { eval: true });
        w.on('message', () => setTimeout(() => w.terminate().then((code) => {
          process.stdout.write('terminated ' + code);
          process.exitCode = 7;
        }), 30));`;
      const { status, signal, stdout, stderr } = runNode(script, { timeout: LIMIT_MS, env: childEnv });
      assert.equal(signal, null, stderr);
      assert.equal(status, 7, stderr);
      assert.equal(stdout, 'terminated 1');
    });
  }

  for (const [label, where] of [
    ['a worker\'s loadDir', 'worker'],
    ['an asynchronous load on the main thread', 'main'],
  ]) {
    test(`process.exit(3) during ${label} exits with 3`, (t) => {
      const dir = corpus(t);
      const script = where === 'worker' ? `
        const { Worker } = require('node:worker_threads');
        const w = new Worker(${JSON.stringify(workerSource(dir, 'for (;;) new VectorStore(4).loadDir(dir);'))}, { eval: true });
        w.on('message', () => setTimeout(() => process.exit(3), 30));` : `
        (function more() { new VectorStore(4).load(${JSON.stringify(dir)}, { quiet: true }).then(more); })();
        setTimeout(() => process.exit(3), 30);`;
      const { status, signal, stderr } = runNode(script, { timeout: LIMIT_MS, env: childEnv });
      assert.equal(signal, null, stderr);
      assert.equal(status, 3, stderr);
    });
  }

  test('a process whose queries and adds are still in flight at the end of its script exits once they settle', () => {
    const script = `
      const s = new VectorStore(2);
      s.add(Array.from({ length: 2000 }, (_, i) => ({ id: 'd' + i, text: 'w', metadata: { embedding: [1, i] } })))
        .then((r) => { s.finalize(); return s.query({ vector: new Float32Array([1, 0]), k: 1 }).then((h) => process.stdout.write(r.added + ' ' + h[0].id)); });`;
    const { status, stdout, stderr } = runNode(script, { timeout: LIMIT_MS, env: childEnv });
    assert.equal(status, 0, stderr);
    assert.equal(stdout, '2000 d0');
  });
});
