'use strict';

// Stores opened for writing: VectorStore.open(path, { writable: true }), the change log beside
// the snapshot (docs/format.md, "Change log file"), its lock, its replay and what a damaged log
// does. Every writable open but the first of a test runs in a child process, since a store holds
// its path's lock until it is collected. The crash trials are in crash.test.js.

const { describe, test } = require('node:test');
const { spawnSync } = require('node:child_process');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { VectorStore, doc, fixtureDir, runNode } = require('./support');
const { LiveModel, assertSameAnswers } = require('./changes_oracle');

const childEnv = { ...process.env, ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':') };
const run = (script) => runNode(script, { env: childEnv });

const DOCS = [
  doc('a', 'red apple pie', [1, 0, 0], { group: 1 }),
  doc('b', 'green apple', [0, 1, 0], { group: 2 }),
  doc('c', 'blue sky over the river', [0, 0, 1], { group: 1 }),
  doc('d', 'red river stones', [1, 1, 0], { group: 3 }),
  doc('e', 'apple and pear', [0, 1, 1], { group: 2 }),
];

async function seeded(t) {
  const dir = fixtureDir(t);
  const file = path.join(dir, 'store.vfs');
  const store = new VectorStore(3);
  for (const d of DOCS) store.addDocument(d);
  store.finalize();
  await store.save(file);
  return { dir, file };
}

// Runs body (source using `store`, opened for writing at file) in a child; its JSON output.
function inChild(file, body, options = '{ writable: true }') {
  const r = run(`(async () => {
    const store = await VectorStore.open(${JSON.stringify(file)}, ${options});
    const out = {};
    ${body}
    console.log(JSON.stringify(out));
  })().catch((e) => { console.log(JSON.stringify({ error: e.message, code: e.code })); });`);
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

// The stretches of the log file: per commit where it starts and ends, up to the zeros written
// ahead of the commits.
function commitsOf(file) {
  const bytes = fs.readFileSync(file);
  const commits = [];
  let at = 64;
  while (at + 40 <= bytes.length) {
    const length = bytes.readUInt32LE(at + 16);
    const size = bytes.readUInt32LE(at + 24);
    if (size === 0) break;  // zeros: no record
    const index = bytes.readUInt32LE(at + 28);
    if (index === 0) commits.push({ start: at });
    at += 40 + Math.ceil(length / 8) * 8;
    if (index + 1 === size) commits[commits.length - 1].end = at;
  }
  return { bytes, commits };
}

describe('VectorStore.open(path, { writable: true })', () => {
  test('a path with no snapshot is refused, or starts empty with a dimension and analyzer', async (t) => {
    const dir = fixtureDir(t);
    const file = path.join(dir, 'new.vfs');
    await assert.rejects(VectorStore.open(file, { writable: true }), (e) => e.code === 'ENOENT' && /^Cannot open snapshot /.test(e.message));
    assert.deepEqual(fs.readdirSync(dir), []);
    assert.deepEqual(inChild(file, 'out.size = store.size(); out.report = store.openReport;', "{ writable: true, dimension: 3, analyzer: 'english' }"),
                     { size: 0, report: { recordsReplayed: 0, bytesDropped: 0 } });
    assert.deepEqual(fs.readdirSync(dir).sort(), ['new.vfs', 'new.vfs.log']);
    assert.equal(fs.statSync(`${file}.log`).size, 64);
    // What it made is a snapshot of its own, which a read-only open reads as an empty store.
    const reader = await VectorStore.open(file);
    assert.equal(reader.size(), 0);
    assert.equal(reader.openReport, undefined);
    // Another dimension or analyzer for the path is refused.
    assert.match(inChild(file, '', '{ writable: true, dimension: 4 }').error, /: the snapshot has dimension 3, not 4$/);
    assert.match(inChild(file, '', "{ writable: true, dimension: 3, analyzer: 'simple' }").error, /analyzer is 'english', not 'simple'/);
  });

  test('one writer per path: a second one is refused in this process and in another, readers go on', async (t) => {
    const { file } = await seeded(t);
    const writer = await VectorStore.open(file, { writable: true });
    await assert.rejects(VectorStore.open(file, { writable: true }),
                         (e) => e.code === 'ERR_VECFUSE_SNAPSHOT' && /change log .*store\.vfs\.log is locked by another writer$/.test(e.message));
    assert.match(inChild(file, '').error, /locked by another writer/);
    assert.deepEqual(inChild(file, 'out.size = store.size();', '{}'), { size: DOCS.length });
    assert.equal(writer.size(), DOCS.length);
  });

  test('the lock goes with the process that held it, and with a store that is collected', async (t) => {
    const { file } = await seeded(t);
    assert.deepEqual(inChild(file, 'out.size = store.size();'), { size: DOCS.length });
    const collected = spawnSync(process.execPath, ['--expose-gc', '-e', `
      const { VectorStore } = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
      (async () => {
        let store = await VectorStore.open(${JSON.stringify(file)}, { writable: true });
        store = null;
        for (let i = 0; i < 5; i++) { global.gc(); await new Promise((done) => setImmediate(done)); }
        const again = await VectorStore.open(${JSON.stringify(file)}, { writable: true });
        console.log(again.size());
      })().catch((e) => console.log(e.message));`], { encoding: 'utf8', env: childEnv });
    assert.equal(collected.stdout.trim(), String(DOCS.length), collected.stderr);
  });

  test('its changes are in the log when their promises resolve, and the next open replays them', async (t) => {
    const { file } = await seeded(t);
    const out = inChild(file, `
      out.deleted = [(await store.delete('b')).deleted, (await store.delete({ where: { group: 3 } })).deleted];
      await Promise.all([store.delete(['zz']), store.delete('c')]);
      out.size = store.size();`);
    assert.deepEqual(out, { deleted: [1, 1], size: 2 });
    const store = await VectorStore.open(file, { writable: true });
    assert.deepEqual(store.openReport, { recordsReplayed: 4, bytesDropped: 0 });
    const model = new LiveModel();
    model.add(DOCS);
    model.remove((d) => ['b', 'c'].includes(d.id) || d.metadata.group === 3);
    await assertSameAnswers(store, model.fresh(3), {
      vectors: [new Float32Array([1, 0.5, 0]), new Float32Array([0, 0, 1])],
      texts: ['apple', 'red river'],
      wheres: [{ group: 1 }],
      ids: ['a', 'b', 'c', 'e'],
      k: 3,
    });
    // A read-only open sees the snapshot as it was.
    assert.equal((await VectorStore.open(file)).size(), DOCS.length);
  });

  test('writes waiting together are applied as one write, each with its own report, as if made one by one', async (t) => {
    // A seeded run of adds, upserts (ids repeated within and across calls) and deletes, asked
    // for at once: they wait together (behind the store's move into memory ahead of its first
    // add, or behind the first call) and share one commit, at most two.
    let seed = 7;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const pick = (list) => list[Math.floor(random() * list.length)];
    const ids = ['a', 'b', 'c', 'd', 'e', 'f'];
    const words = ['red', 'apple', 'river', 'stone', 'green', 'sky', 'pear'];
    let version = 0;
    const document = () => doc(pick(ids), `${pick(words)} ${pick(words)} ${pick(words)}`,
                               [random(), random(), random()], { group: 1 + Math.floor(random() * 3), v: version++ });
    const calls = [];
    for (let i = 0; i < 60; i++) {
      const r = random();
      if (r < 0.45) calls.push(['upsert', Array.from({ length: 1 + Math.floor(random() * 3) }, document)]);
      else if (r < 0.7) calls.push(['add', Array.from({ length: 1 + Math.floor(random() * 2) }, document)]);
      else if (r < 0.85) calls.push(['delete', [pick(ids), pick(ids)]]);
      else if (r < 0.95) calls.push(['delete', { where: { group: 1 + Math.floor(random() * 3) } }]);
      else calls.push(['upsert', [doc(pick(ids), 'wrong dimension', [1, 2])]]);  // refused, reported
    }
    const dir = fixtureDir(t);
    const file = path.join(dir, 'store.vfs');
    const out = inChild(file, `
      const calls = ${JSON.stringify(calls)};
      out.reports = await Promise.all(calls.map(([method, arg]) => store[method](arg)));`, '{ writable: true, dimension: 3 }');
    assert.ok(commitsOf(`${file}.log`).commits.length <= 2);
    // What the same calls give one after another on a store in memory, and the model's documents.
    const sequential = new VectorStore(3);
    sequential.finalize();
    const model = new LiveModel();
    const expected = [];
    for (const [method, arg] of calls) {
      expected.push(await sequential[method](arg));
      if (method === 'add') model.add(arg);
      else if (method === 'upsert') model.upsert(arg.filter((d) => d.metadata.embedding.length === 3));
      else if (Array.isArray(arg)) model.remove((d) => arg.includes(d.id));
      else model.remove((d) => d.metadata.group === arg.where.group);
    }
    assert.deepEqual(out.reports, expected);
    // The open replays the log's records as one write too: the same store.
    const store = await VectorStore.open(file, { writable: true });
    assert.deepEqual(store.openReport, { recordsReplayed: calls.length, bytesDropped: 0 });
    assert.equal(store.size(), model.docs.length);
    await assertSameAnswers(store, model.fresh(3), {
      vectors: [new Float32Array([1, 0.5, 0]), new Float32Array([0.2, 0.1, 0.9])],
      texts: ['apple', 'red river', 'sky pear stone'],
      wheres: [{ group: 1 }, { group: 3 }],
      ids,
      k: 4,
    });
  });

  test('setBM25Parameters on a writable store is logged in its place among the writes, and replayed', async (t) => {
    const { file } = await seeded(t);
    const bm25 = { k1: 1.7, b: 0.3, delta: 0.5 };
    const out = inChild(file, `
      store.setBM25Parameters(0.9, 0.9, 0);
      await store.upsert([${JSON.stringify(doc('f', 'red apple river', [1, 1, 1], { group: 1 }))}]);
      store.setBM25Parameters(${bm25.k1}, ${bm25.b}, ${bm25.delta});
      await store.delete('b');
      out.hits = store.searchBM25('red apple', 3).map((h) => [h.id, h.score]);`);
    const model = new LiveModel();
    model.add(DOCS);
    model.upsert([doc('f', 'red apple river', [1, 1, 1], { group: 1 })]);
    model.remove((d) => d.id === 'b');
    const fresh = model.fresh(3, { bm25 });
    assert.deepEqual(out.hits, fresh.searchBM25('red apple', 3).map((h) => [h.id, h.score]));
    const store = await VectorStore.open(file, { writable: true });
    assert.deepEqual(store.openReport, { recordsReplayed: 4, bytesDropped: 0 });
    await assertSameAnswers(store, fresh, { vectors: [new Float32Array([1, 0.5, 0])], texts: ['apple', 'red river'], wheres: [{ group: 1 }], ids: ['a', 'f'], k: 3 });
    // A checkpoint keeps them in the snapshot, which a read-only open then reads.
    await store.checkpoint();
    await assertSameAnswers(await VectorStore.open(file), fresh, { vectors: [new Float32Array([0, 1, 1])], texts: ['apple', 'red river'], wheres: [{ group: 2 }], ids: ['e'], k: 3 });
  });

  test('a torn last commit is cut off and reported; damage before it, or to the header, is refused', async (t) => {
    const { file } = await seeded(t);
    // Commits: [a], then [b, c] (they waited together while the first was synced), then [d].
    inChild(file, `await Promise.all([store.delete('a'), store.delete('b'), store.delete('c')]); await store.delete('d');`);
    const log = `${file}.log`;
    const { bytes, commits } = commitsOf(log);
    assert.deepEqual(commits.map((c) => c.end > c.start), [true, true, true]);
    assert.equal(commits.length, 3);
    const last = commits[2];
    const middle = commits[1];
    const cases = [
      { name: 'cut inside the last record header', bytes: bytes.subarray(0, last.start + 20), replayed: 3 },
      { name: 'cut inside the last payload', bytes: bytes.subarray(0, last.end - 3), replayed: 3 },
      { name: 'cut at a commit boundary', bytes: bytes.subarray(0, last.start), replayed: 3 },
      { name: 'a byte of the last commit flipped', flip: last.end - 9, replayed: 3 },
      { name: 'zeros where the last commit was', zero: [last.start, last.end], replayed: 3 },
      // A commit is kept whole or not at all: its first record alone is not replayed.
      { name: 'cut inside the second record of a commit', bytes: bytes.subarray(0, middle.end - 5), replayed: 1, end: middle.start },
      { name: 'a byte of the first commit flipped', flip: commits[0].start + 45, refused: /damaged at byte 64, before the record at byte \d+$/ },
      { name: 'a length of the second commit flipped', flip: commits[1].start + 17, refused: /damaged at byte \d+, before the record/ },
      { name: 'the header', flip: 30, refused: /checksum mismatch in header$/ },
      { name: 'a header cut short', bytes: bytes.subarray(0, 40), refused: /file is truncated \(40 bytes, the header alone is 64\)$/ },
    ];
    for (const c of cases) {
      let damaged = Buffer.from(c.bytes ?? bytes);
      if (c.flip !== undefined) damaged[c.flip] ^= 0x10;
      if (c.zero) damaged.fill(0, c.zero[0], c.zero[1]);
      fs.writeFileSync(log, damaged);
      const out = inChild(file, 'out.report = store.openReport; out.size = store.size();');
      if (c.refused) {
        assert.equal(out.code, 'ERR_VECFUSE_SNAPSHOT', c.name);
        assert.match(out.error, new RegExp(`^Cannot open snapshot ${file.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}: change log `), c.name);
        assert.match(out.error, c.refused, c.name);
        assert.deepEqual(fs.readFileSync(log), damaged, `${c.name}: the log is left as it was`);
      } else {
        // Dropped: the torn commit's bytes, up to the last that is not zero (zeros are the
        // space written ahead of the commits).
        let torn = damaged.length;
        while (torn > (c.end ?? last.start) && damaged[torn - 1] === 0) torn--;
        assert.deepEqual(out.report, { recordsReplayed: c.replayed, bytesDropped: torn - (c.end ?? last.start) }, c.name);
        assert.equal(out.size, DOCS.length - c.replayed, c.name);
        // Cut at the last whole commit: what followed it is zeros now.
        const after = fs.readFileSync(log);
        const end = c.end ?? last.start;
        assert.deepEqual(after.subarray(0, end), damaged.subarray(0, end), c.name);
        assert.ok(after.subarray(end).every((b) => b === 0), `${c.name}: zeros after the last whole commit`);
      }
    }
  });

  test('a log beside another snapshot is refused', async (t) => {
    const first = await seeded(t);
    const second = await seeded(t);
    inChild(second.file, "await store.delete('e');");
    // The same documents saved again make another file: another snapshot.
    const other = storeOf(DOCS.slice(1));
    await other.save(first.file);
    fs.copyFileSync(`${second.file}.log`, `${first.file}.log`);
    const out = inChild(first.file, '');
    assert.equal(out.code, 'ERR_VECFUSE_SNAPSHOT');
    assert.match(out.error, /change log .*: the log continues another snapshot$/);
  });

  test('checkpoint is refused for a store not opened for writing; load for one that is', async (t) => {
    const { file } = await seeded(t);
    const reader = await VectorStore.open(file);
    await assert.rejects(reader.checkpoint(), /^Error: checkpoint: the store was not opened for writing/);
    await assert.rejects(new VectorStore(2).checkpoint(), /not opened for writing/);
    const writer = await VectorStore.open(file, { writable: true });
    await assert.rejects(writer.load(path.dirname(file)), /^Error: load: a store opened for writing takes documents through add\(\) and upsert\(\)/);
  });

  test('options are checked before anything is opened', async (t) => {
    const dir = fixtureDir(t);
    const file = path.join(dir, 'x.vfs');
    for (const [options, error, message] of [
      [{ writable: 1 }, TypeError, 'options.writable must be a boolean'],
      [{ dimension: 3 }, TypeError, 'options.dimension applies to a store opened for writing (writable: true)'],
      [{ writable: true, dimension: -1 }, RangeError, 'options.dimension must be an integer from 0 to 4294967295'],
      [{ writable: true, dimension: '3' }, TypeError, 'options.dimension must be a number'],
      [{ writable: true, analyzer: 'english' }, TypeError, 'options.analyzer needs options.dimension (the store a new path starts as)'],
      [{ writable: true, dimension: 3, analyzer: 'klingon' }, TypeError, "options.analyzer must be 'simple', 'unicode' or 'english'"],
      [{ writable: true, checkpointBytes: 0 }, RangeError, 'options.checkpointBytes must be a positive integer'],
      [{ checkpointBytes: 10 }, TypeError, 'options.checkpointBytes applies to a store opened for writing (writable: true)'],
    ]) {
      await assert.rejects(VectorStore.open(file, options), (e) => e instanceof error && e.message === message, message);
    }
    assert.deepEqual(fs.readdirSync(dir), []);
  });
});

function storeOf(docs) {
  const store = new VectorStore(3);
  for (const d of docs) store.addDocument(d);
  store.finalize();
  return store;
}
