'use strict';

// A worker terminated, or the process exiting, while documents change (add into a finalized
// store, upsert, delete, compact in the foreground and by itself, get): the worker ends, the
// process goes on or exits with its own code, and nothing hangs (each child has a time limit).

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');

const { runNode, packageRoot } = require('./support');

const LIMIT_MS = 60_000;

// As teardown.test.js: leak checking at exit is off for children that exit mid-call.
const childEnv = { ...process.env, ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':') };

// A finalized store s of 30,000 documents, the helpers of the loops below, then `work`.
const setup = `
  const { VectorStore: Store } = require(${JSON.stringify(packageRoot)});
  const s = new Store(4);
  const docOf = (id, i) => ({ id, text: 'shared w' + (i % 100) + ' t' + (i % 7), metadata: { embedding: [1, i % 3, 2, i % 7], n: i % 10 } });
  for (let i = 0; i < 30000; i++) s.addDocument(docOf('x' + i, i));
  s.finalize();
  let round = 0;
  const fresh = (count) => Array.from({ length: count }, (_, i) => docOf('r' + round + '-' + i, i));
`;

// Each loops on its write, with queries beside it, until the child acts.
const WORK = [
  ['add into a finalized store', `(function more() { round++; s.add(fresh(2000)).then(more); s.query({ text: 'shared', k: 5 }); })();`],
  ['upsert', `(function more() { round++; s.upsert(Array.from({ length: 2000 }, (_, i) => docOf('x' + ((round * 2000 + i) % 30000), i))).then(more); s.query({ text: 'w1', k: 5 }); })();`],
  ['delete by ids and by where', `(function more() { round++; s.add(fresh(3000)).then(() => s.delete(Array.from({ length: 3000 }, (_, i) => 'r' + round + '-' + i))).then(() => s.delete({ where: { n: round % 10 } })).then(() => s.add(fresh(1000))).then(more); })();`],
  ['compact', `(function more() { round++; s.upsert(Array.from({ length: 8000 }, (_, i) => docOf('x' + ((round * 8000 + i) % 30000), i))).then(() => s.compact()).then(more); s.get(['x1', 'x2']); })();`],
  ['a compaction by itself', `(function more() { round++; s.upsert(Array.from({ length: 10000 }, (_, i) => docOf('x' + ((round * 10000 + i) % 30000), i))).then(() => s.query({ vector: new Float32Array([1, 0, 2, 1]), k: 3 })).then(more); })();`],
  ['get', `(function more() { Promise.all(Array.from({ length: 16 }, (_, i) => s.get(['x' + i, 'x' + (i + 100), 'none']))).then(more); })();`],
];

describe('teardown while documents change', () => {
  for (const [label, work] of WORK) {
    test(`worker.terminate() during ${label}: the worker ends and the process goes on`, () => {
      const script = `
        const { Worker } = require('node:worker_threads');
        const source = ${JSON.stringify(`const { parentPort } = require('node:worker_threads');\n${setup}\nparentPort.postMessage('ready');\n`)} + ${JSON.stringify(work)};
        const w = new Worker(source, { eval: true });
        w.on('message', () => setTimeout(() => w.terminate().then((code) => {
          process.stdout.write('terminated ' + code);
          process.exitCode = 7;
        }), 40));`;
      const { status, signal, stdout, stderr } = runNode(script, { timeout: LIMIT_MS, env: childEnv });
      assert.equal(signal, null, stderr);
      assert.equal(status, 7, stderr);
      assert.equal(stdout, 'terminated 1');
    });

    test(`process.exit(3) during ${label} exits with 3`, () => {
      const script = `${setup}\n${work}\nsetTimeout(() => process.exit(3), 40);`;
      const { status, signal, stderr } = runNode(script, { timeout: LIMIT_MS, env: childEnv });
      assert.equal(signal, null, stderr);
      assert.equal(status, 3, stderr);
    });
  }

  test('a process whose changes are still in flight at the end of its script exits once they settle', () => {
    const script = `${setup}
      s.delete(['x1', 'x2']).then(() => s.upsert([docOf('x3', 3)])).then(() => s.compact()).then((r) => s.get('x3').then((d) => process.stdout.write(r.removed + ' ' + d.id + ' ' + s.size())));`;
    const { status, stdout, stderr } = runNode(script, { timeout: LIMIT_MS, env: childEnv });
    assert.equal(status, 0, stderr);
    assert.equal(stdout, '3 x3 29998');
  });
});
