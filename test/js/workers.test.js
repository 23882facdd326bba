'use strict';

// The module used from worker threads: loaded only there, or there and on the main thread, by
// workers that start and end one after another or side by side. Node unloads an addon with the
// last environment that required it; the process must go on and exit with its own code whatever
// the module did on the threads that are gone.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');

const { packageRoot } = require('./support');

const LIMIT_MS = 120_000;
const EXIT_CODE = 5;

// What each worker does with the module before it ends.
const WORK = {
  'addDocument': `
    const s = new VectorStore(2);
    s.addDocument({ id: 'a', text: 'hello there', metadata: { embedding: [1, 0] } });`,
  'a search': `
    const s = new VectorStore(2);
    s.addDocument({ id: 'a', text: 'hello there', metadata: { embedding: [1, 0] } });
    s.finalize();
    if (s.searchHybrid(new Float32Array([1, 0]), 'hello', 1)[0].id !== 'a') throw new Error('search');`,
  'query()': `
    const s = new VectorStore(2);
    for (let i = 0; i < 50; i++) s.addDocument({ id: 'd' + i, text: 'word' + i, metadata: { embedding: [1, i] } });
    s.finalize();
    const hits = await s.query({ vector: new Float32Array([1, 0]), text: 'word3', k: 3 });
    if (hits.length !== 3) throw new Error('query');`,
  "the 'english' analyzer": `
    const s = new VectorStore(2, { analyzer: 'english' });
    s.addDocument({ id: 'a', text: 'The runners were running', metadata: { embedding: [1, 0] } });
    s.finalize();
    if (s.searchBM25('run').length !== 1) throw new Error('english');`,
  'add()': `
    const s = new VectorStore(2);
    const r = await s.add([{ id: 'a', text: 'x', metadata: { embedding: [1, 0] } }]);
    if (r.added !== 1) throw new Error('add');`,
};

// A child process that runs `rounds` rounds of `width` workers at once, each requiring the module
// and doing `work`, and requires the module on its main thread too when `main` is set. It
// writes 'done' and exits with EXIT_CODE once the last worker has ended.
function runWorkers(work, { main = false, rounds = 1, width = 1 } = {}) {
  const workerSource = `
    const { parentPort } = require('node:worker_threads');
    const { VectorStore } = require(${JSON.stringify(packageRoot)});
    (async () => { ${work} })().then(() => parentPort.postMessage('ok'), (e) => parentPort.postMessage(String(e && e.stack)));`;
  const script = `
    const { Worker } = require('node:worker_threads');
    ${main ? `const { VectorStore } = require(${JSON.stringify(packageRoot)}); new VectorStore(2).size();` : ''}
    if (Object.keys(require.cache).some((f) => f.endsWith('.node'))) {
      if (!${main}) throw new Error('the main thread has the addon');
    }
    function one() {
      return new Promise((resolve, reject) => {
        const w = new Worker(${JSON.stringify(workerSource)}, { eval: true });
        let said;
        w.on('message', (m) => { said = m; });
        w.on('error', reject);
        w.on('exit', (code) => (said === 'ok' && code === 0 ? resolve() : reject(new Error('worker: ' + said + ', exit ' + code))));
      });
    }
    (async () => {
      for (let r = 0; r < ${rounds}; r++) await Promise.all(Array.from({ length: ${width} }, one));
      process.stdout.write('done');
      process.exitCode = ${EXIT_CODE};
    })().catch((e) => { console.error(e); process.exitCode = 1; });`;
  const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: LIMIT_MS, env: process.env });
  return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr };
}

describe('the module in worker threads', () => {
  for (const [label, work] of Object.entries(WORK)) {
    for (const main of [false, true]) {
      test(`${label} in a worker, ${main ? 'the main thread requiring the module too' : 'the main thread never loading it'}: the process exits with its own code`, () => {
        const { status, signal, stdout, stderr } = runWorkers(work, { main });
        assert.equal(signal, null, stderr);
        assert.equal(status, EXIT_CODE, stderr);
        assert.equal(stdout, 'done');
      });
    }
  }

  test('workers starting and ending in a loop, one at a time and four at once, the module loaded only in them', () => {
    const work = `{ ${WORK['query()']} }\n{ ${WORK["the 'english' analyzer"]} }`;
    for (const width of [1, 4]) {
      const { status, signal, stdout, stderr } = runWorkers(work, { rounds: 6, width });
      assert.equal(signal, null, stderr);
      assert.equal(status, EXIT_CODE, stderr);
      assert.equal(stdout, 'done');
    }
  });
});
