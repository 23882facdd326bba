'use strict';

// Shared pieces of the node:test suite.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { VectorStore } = require('../..');

const packageRoot = path.join(__dirname, '..', '..');

// A document in the shape addDocument takes.
function doc(id, text, embedding = [1, 0], extra = {}) {
  return { id, text, metadata: { embedding, ...extra } };
}

// A store of the documents' dimension holding them, finalized unless told otherwise.
function storeWith(docs, { dimension = docs.length ? docs[0].metadata.embedding.length : 2, finalize = true } = {}) {
  const store = new VectorStore(dimension);
  for (const d of docs) store.addDocument(d);
  if (finalize) store.finalize();
  return store;
}

// A temporary directory holding the given files ({ name: contents }, a string or a Buffer);
// removed when the test ends.
function fixtureDir(t, files = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vecfuse-'));
  for (const [name, contents] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), contents);
  }
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Runs script in a child Node process with `VectorStore` in scope; returns its status and
// output. Diagnostics come from native code, so tests that read them run in a child.
function runNode(script, options = {}) {
  const prelude = `const { VectorStore } = require(${JSON.stringify(packageRoot)});\n`;
  const result = spawnSync(process.execPath, ['-e', prelude + script], {
    encoding: 'utf8',
    env: process.env,
    maxBuffer: 64 << 20,
    ...options,
  });
  return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr };
}

// Runs script (JavaScript source) in a child Node process under an address-space limit that is
// set once the child has started: the script writes "ready <its VmSize in bytes>\n" when it has
// done what it needs before the limit, then waits for a line on standard input; the limit is
// that size plus margin bytes (prlimit --pid). Resolves with the exit status or signal, the
// output after the ready line and standard error; the child is killed after timeout ms.
function runUnderAddressLimit(script, margin, { timeout = 120000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', script], { stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    let limited = false;
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.stderr.on('data', (b) => { stderr += b; });
    child.stdout.on('data', (b) => {
      stdout += b;
      const ready = /^ready (\d+)\n/.exec(stdout);
      if (ready && !limited) {
        limited = true;
        const set = spawnSync('prlimit', ['--pid', String(child.pid), `--as=${Number(ready[1]) + margin}`]);
        if (set.status !== 0) reject(new Error(`prlimit: ${set.stderr}`));
        child.stdin.write('go\n');
      }
    });
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout: stdout.slice(stdout.indexOf('\n') + 1), stderr });
    });
  });
}

// Lines of a child's standard error, without a trailing empty line.
function stderrLines(stderr) {
  return stderr.split('\n').filter((line, i, all) => !(i === all.length - 1 && line === ''));
}

// A seeded generator of uniform numbers in [0, 1) (mulberry32).
function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

module.exports = { VectorStore, doc, storeWith, fixtureDir, runNode, runUnderAddressLimit, stderrLines, seeded, packageRoot };
