'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');

const { VectorStore, fixtureDir, runNode, stderrLines } = require('./support');

function docs(prefix, count, dim = 3) {
  return Array.from({ length: count }, (_, i) => ({
    id: `${prefix}${i}`,
    text: `${prefix} word${i % 11} common`,
    metadata: { embedding: Array.from({ length: dim }, (_, j) => Math.sin(i * 7.3 + j * 1.7 + [...prefix].reduce((a, c) => a * 31 + c.charCodeAt(0), 0) * 13.1)), n: i },
  }));
}

// Good files, a refused document, a file that does not parse and a file of another kind.
// The lines of standard error that report a problem: all but the adaptive loader's summary.
const problemLines = (stderr) => stderrLines(stderr).filter((line) => !line.startsWith('Adaptive loader: '));

function mixedDir(t) {
  return fixtureDir(t, {
    'a.json': JSON.stringify(docs('a', 40)),
    'b.json': JSON.stringify(docs('b', 25)),
    'one.json': JSON.stringify(docs('o', 1)[0]),
    'refused.json': JSON.stringify([{ id: 'r1', text: 'x', metadata: { embedding: [1, 2] } }, ...docs('r', 2)]),
    'broken.json': '[{"id": "x", ',
    'notes.txt': 'not json',
  });
}

describe('load', () => {
  test('loads like loadDir and reports the same facts as its diagnostic lines', (t) => {
    const dir = mixedDir(t);
    const script = `
      const a = new VectorStore(3);
      a.loadDir(${JSON.stringify(dir)});
      const b = new VectorStore(3);
      b.load(${JSON.stringify(dir)}, { quiet: true }).then((report) => {
        const q = new Float32Array([0.2, 0.5, 0.1]);
        const same = JSON.stringify(a.searchVector(q, 70)) === JSON.stringify(b.searchVector(q, 70));
        process.stdout.write(JSON.stringify({ report, same, size: b.size(), finalized: b.isFinalized() }));
      });`;
    const { status, stdout, stderr } = runNode(script);
    assert.equal(status, 0, stderr);
    const { report, same, size, finalized } = JSON.parse(stdout);
    assert.equal(size, 68);
    assert.equal(finalized, true);
    assert.equal(same, true);
    assert.equal(report.files, 5);
    assert.equal(report.documents, 68);
    assert.equal(report.rejected, 1);
    assert.equal(typeof report.seconds, 'number');
    // quiet: the problem lines are in the report, and the only lines on standard error are
    // loadDir's, whose summary reports no problem.
    assert.deepEqual(report.errors.map((e) => e.message).sort(), problemLines(stderr).sort());
    assert.ok(!report.errors.some((e) => e.message.startsWith('Adaptive loader: ')));
    assert.ok(report.errors.some((e) => e.file.endsWith('broken.json') && /^Error (parsing|getting array from) .*broken\.json: /.test(e.message)));
    assert.ok(report.errors.some((e) => e.file.endsWith('refused.json') && /^Error adding document from /.test(e.message)));
  });

  test('without quiet the lines also reach standard error', (t) => {
    const dir = mixedDir(t);
    const script = `new VectorStore(3).load(${JSON.stringify(dir)}).then((r) => process.stdout.write(JSON.stringify(r.errors.map((e) => e.message))));`;
    const { status, stdout, stderr } = runNode(script);
    assert.equal(status, 0, stderr);
    assert.deepEqual(JSON.parse(stdout).sort(), problemLines(stderr).sort());
    assert.ok(stderrLines(stderr).includes('Adaptive loader: 5 files via mmap, 0 files via standard'));
  });

  for (const mode of ['adaptive', 'mmap', 'stream']) {
    test(`mode '${mode}' loads every document`, async (t) => {
      const dir = fixtureDir(t, { 'a.json': JSON.stringify(docs('a', 30)), 'b.json': JSON.stringify(docs('b', 12)) });
      const store = new VectorStore(3);
      const report = await store.load(dir, { mode, quiet: true });
      assert.equal(report.documents, 42);
      assert.equal(store.size(), 42);
      assert.equal(store.isFinalized(), true);
    });
  }

  test('finalize: false leaves the store open for more directories, then finalize()', async (t) => {
    const one = fixtureDir(t, { 'a.json': JSON.stringify(docs('a', 10)) });
    const two = fixtureDir(t, { 'b.json': JSON.stringify(docs('b', 7)) });
    const store = new VectorStore(3);
    await store.load(one, { finalize: false, quiet: true });
    assert.equal(store.isFinalized(), false);
    assert.deepEqual(await store.query({ text: 'common', k: 3 }), []);
    await store.load(two, { finalize: false, quiet: true });
    store.finalize();
    assert.equal(store.size(), 17);
    assert.equal((await store.query({ text: 'common', k: 100 })).length, 17);
  });

  test('a second load into a finalized store adds its documents, as add() does; loadDir there does nothing', async (t) => {
    const one = fixtureDir(t, { 'a.json': JSON.stringify(docs('a', 10)) });
    const two = fixtureDir(t, { 'b.json': JSON.stringify(docs('b', 7)) });
    const store = new VectorStore(3);
    await store.load(one, { quiet: true });
    assert.equal(store.isFinalized(), true);
    const report = await store.load(two, { quiet: true });
    assert.equal(report.files, 1);
    assert.equal(report.documents, 7);
    assert.equal(store.size(), 17);
    assert.equal(store.isFinalized(), true);
    // The same answers as a store given both directories' documents at once.
    const fresh = new VectorStore(3);
    fresh.loadDir(one);
    await fresh.add(docs('b', 7));
    const vector = Float32Array.from([0.3, -0.2, 0.9]);
    for (const q of [{ text: 'common', k: 17 }, { vector, k: 17 }, { vector, text: 'b word3', k: 5 }, { vector, k: 4, where: { n: { lt: 3 } } }]) {
      assert.deepEqual(await store.query(q), await fresh.query(q));
    }
    store.loadDir(one);  // the synchronous loads keep their rule: a finalized store is loaded once
    assert.equal(store.size(), 17);
  });

  test('a directory that cannot be listed rejects with the Error loadDir throws, and loads nothing', async (t) => {
    const dir = fixtureDir(t) + '/missing';
    let thrown;
    try {
      new VectorStore(3).loadDir(dir);
    } catch (error) {
      thrown = error;
    }
    const store = new VectorStore(3);
    await assert.rejects(store.load(dir), { name: 'Error', message: thrown.message });
    assert.equal(store.isFinalized(), false);
  });

  test('a signal already aborted rejects at once with an AbortError and loads nothing', async (t) => {
    const dir = fixtureDir(t, { 'a.json': JSON.stringify(docs('a', 10)) });
    const store = new VectorStore(3);
    const controller = new AbortController();
    controller.abort(new Error('stop'));
    await assert.rejects(store.load(dir, { signal: controller.signal }), (e) => e.name === 'AbortError' && e.cause.message === 'stop');
    assert.equal(store.size(), 0);
    store.addDocument(docs('z', 1)[0]); // no write is left in flight
  });

  test('an abort during the load rejects with an AbortError; what was added stays, not finalized', async (t) => {
    const files = {};
    for (let f = 0; f < 300; f++) files[`f${f}.json`] = JSON.stringify(docs(`f${f}-`, 20));
    const dir = fixtureDir(t, files);
    const store = new VectorStore(3);
    for (const d of docs('before', 7)) store.addDocument(d);
    const controller = new AbortController();
    const seen = [];
    const pending = store.load(dir, {
      quiet: true,
      signal: controller.signal,
      onProgress: (p) => seen.push(p),
    });
    controller.abort();
    const error = await pending.then(() => assert.fail('the load resolved'), (e) => e);
    assert.equal(error.name, 'AbortError');
    assert.equal(error.code, 'ABORT_ERR');
    assert.equal(store.isFinalized(), false);
    assert.ok(store.size() < 6000 + 7);
    // The error's report says what the load added before it stopped: its files' documents, all
    // of them in the store beside those it held before.
    const { report } = error;
    assert.deepEqual(Object.keys(report).sort(), ['documents', 'errors', 'files', 'rejected', 'seconds']);
    assert.equal(report.documents, store.size() - 7);
    assert.equal(report.documents, report.files * 20);
    assert.ok(report.files < 300);
    assert.deepEqual(report.errors, []);
    for (const p of seen) assert.ok(p.files <= p.filesTotal && p.documents <= store.size());
    const later = new VectorStore(3);
    await later.load(dir, { quiet: true });
    assert.equal(later.size(), 6000);
  });

  test('progress comes on the JavaScript thread with growing counts', async (t) => {
    const files = {};
    for (let f = 0; f < 200; f++) files[`f${f}.json`] = JSON.stringify(docs(`f${f}-`, 100, 64));
    const dir = fixtureDir(t, files);
    const store = new VectorStore(64);
    const seen = [];
    const report = await store.load(dir, { quiet: true, onProgress: (p) => seen.push({ ...p, size: store.size() }) });
    assert.equal(report.documents, 20000);
    for (let i = 0; i < seen.length; i++) {
      assert.deepEqual(Object.keys(seen[i]), ['files', 'filesTotal', 'documents', 'size']);
      assert.ok(seen[i].files <= seen[i].filesTotal);
      if (i > 0) assert.ok(seen[i].documents >= seen[i - 1].documents && seen[i].files >= seen[i - 1].files);
    }
  });

  test('while the load is in flight the synchronous methods are busy and queries wait for it', async (t) => {
    const dir = fixtureDir(t, { 'a.json': JSON.stringify(docs('a', 50)) });
    const store = new VectorStore(3);
    const loading = store.load(dir, { quiet: true });
    const query = store.query({ text: 'common', k: 100 });
    for (const call of [
      () => store.addDocument(docs('z', 1)[0]),
      () => store.searchBM25('common'),
      () => store.searchVector(new Float32Array(3), 1),
      () => store.finalize(),
      () => store.loadDir(dir),
      () => store.setBM25Parameters(1, 1),
    ]) {
      assert.throws(call, { name: 'Error', message: 'VectorStore is busy: load in progress' });
    }
    assert.equal(typeof store.size(), 'number');
    await loading;
    assert.equal((await query).length, 50);
    assert.equal(store.searchBM25('common').length, 50);
  });

  for (const [label, call, error] of [
    ['a path that is not a string', (s) => s.load(5), { name: 'TypeError', message: /path/ }],
    ['an unknown option', (s) => s.load('.', { recursive: true }), { name: 'TypeError', message: /unknown key 'recursive'/ }],
    ['an unknown mode', (s) => s.load('.', { mode: 'fast' }), { name: 'TypeError', message: /options\.mode/ }],
    ['a signal that is not an AbortSignal', (s) => s.load('.', { signal: {} }), { name: 'TypeError', message: /options\.signal/ }],
    ['a non-function onProgress', (s) => s.load('.', { onProgress: 1 }), { name: 'TypeError', message: /options\.onProgress/ }],
  ]) {
    test(`${label} rejects with a TypeError`, async () => {
      const store = new VectorStore(3);
      await assert.rejects(call(store), error);
      assert.equal(store.isFinalized(), false);
    });
  }
});

describe('paths with a NUL byte', () => {
  // The system reads a path up to its first NUL byte: 'victim\0.vecfuse' would name 'victim'.
  // Every path argument refuses one, as Node's fs does, and nothing is read or written.
  const refused = { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE', message: 'path must be a string without null bytes' };

  test('the directory loads refuse it, synchronous and asynchronous, and load nothing', async (t) => {
    const dir = fixtureDir(t, { 'a.json': JSON.stringify(docs('a', 5)) });
    for (const method of ['loadDir', 'loadDirMMap', 'loadDirAdaptive']) {
      const store = new VectorStore(3);
      assert.throws(() => store[method](`${dir}\0/elsewhere`), refused, method);
      assert.equal(store.size(), 0);
      assert.equal(store.isFinalized(), false);
    }
    const store = new VectorStore(3);
    await assert.rejects(store.load(`${dir}\0/elsewhere`, { quiet: true }), refused);
    assert.equal(store.size(), 0);
    await store.load(dir, { quiet: true });
    assert.equal(store.size(), 5);
  });

  test('save and open refuse it, and write or open no file', async (t) => {
    const dir = fixtureDir(t);
    const victim = `${dir}/victim`;
    const store = new VectorStore(3);
    store.addDocument(docs('a', 1)[0]);
    store.finalize();
    await assert.rejects(store.save(`${victim}\0.vecfuse`), refused);
    assert.equal(require('node:fs').existsSync(victim), false);
    await store.save(victim);
    await assert.rejects(VectorStore.open(`${victim}\0x`), refused);
    await assert.rejects(VectorStore.open(`${victim}\0x`, { mode: 'read', verify: false }), refused);
    assert.equal((await VectorStore.open(victim)).size(), 1);
  });
});
