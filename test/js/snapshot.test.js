'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { VectorStore } = require('../..');
const { doc, storeWith, fixtureDir, seeded } = require('./support');

// The header fields that docs/format.md places at fixed offsets.
function readHeader(file) {
  const b = fs.readFileSync(file);
  return {
    magic: b.subarray(0, 8).toString('latin1'),
    major: b.readUInt16LE(8),
    minor: b.readUInt16LE(10),
    fileSize: Number(b.readBigUInt64LE(16)),
    dimension: Number(b.readBigUInt64LE(24)),
    documents: Number(b.readBigUInt64LE(32)),
    k1: b.readDoubleLE(56),
    b: b.readDoubleLE(64),
    delta: b.readDoubleLE(72),
    analyzer: b.subarray(80, 96).toString('latin1').replace(/\0+$/, ''),
    sections: b.readUInt32LE(100),
    capacity: Number(b.readBigUInt64LE(112)),
    length: b.length,
  };
}

const SMALL = [
  doc('a', 'Red apples and green pears', [1, 0, 0]),
  doc('b', 'A blue sky over the sea', [0, 1, 0]),
  doc('c', 'Green sea, blue apples', [0.5, 0.5, 0.1]),
];

test('save writes one file with the store\'s header, and nothing beside it', async (t) => {
  const dir = fixtureDir(t);
  const store = storeWith(SMALL);
  store.setBM25Parameters(0.9, 0.4, 0.5);
  const file = path.join(dir, 'small.vecfuse');
  assert.equal(await store.save(file), undefined);
  assert.deepEqual(fs.readdirSync(dir), ['small.vecfuse']);
  const h = readHeader(file);
  assert.deepEqual(
    { ...h },
    { magic: 'VECFUSE\0', major: 1, minor: 2, fileSize: h.length, dimension: 3, documents: 3, k1: 0.9, b: 0.4, delta: 0.5,
      analyzer: 'simple', sections: 11, capacity: 1000000, length: h.length },
  );
  // Saving again replaces the file whole.
  await store.save(file);
  assert.deepEqual(fs.readdirSync(dir), ['small.vecfuse']);
});

test('save refuses a store whose BM25 parameters are not finite numbers, which open would refuse, and keeps the old file', async (t) => {
  const dir = fixtureDir(t);
  const file = path.join(dir, 'x');
  const store = storeWith(SMALL);
  await store.save(file);
  const before = fs.readFileSync(file);
  for (const parameters of [[NaN, 0.75], [1.2, Infinity], [1.2, 0.75, -Infinity]]) {
    store.setBM25Parameters(...parameters);
    await assert.rejects(store.save(file), { message: `Cannot save snapshot ${file}: the BM25 parameters are not finite numbers (setBM25Parameters)` });
    assert.deepEqual(fs.readFileSync(file), before);
    assert.deepEqual(fs.readdirSync(dir), ['x']);
  }
  store.setBM25Parameters(1.2, 0.75);
  await store.save(file);
  assert.equal((await VectorStore.open(file)).size(), store.size());
});

test('save refuses an unfinalized store and reports system failures with their code', async (t) => {
  const dir = fixtureDir(t);
  const open = storeWith(SMALL, { finalize: false });
  await assert.rejects(open.save(path.join(dir, 'x')), { message: 'Store must be finalized before searching' });
  assert.deepEqual(fs.readdirSync(dir), []);

  const store = storeWith(SMALL);
  const missing = path.join(dir, 'no', 'such', 'x');
  await assert.rejects(store.save(missing), (e) => {
    assert.equal(e.code, 'ENOENT');
    assert.match(e.message, new RegExp(`^Cannot save snapshot ${missing}: No such file or directory$`));
    return true;
  });
  await assert.rejects(store.save(42), { name: 'TypeError', message: 'path must be a string' });
  // A receiver that is not a store throws at once, as with every other method.
  assert.throws(() => VectorStore.prototype.save.call({}, 'x'));
});

test('a save that the system refuses midway leaves the old file as it was', (t) => {
  const dir = fixtureDir(t);
  const file = path.join(dir, 'kept.vecfuse');
  // A child under a file size limit of 64 KiB (RLIMIT_FSIZE), which fails the larger save with
  // EFBIG as a full disk fails it with ENOSPC: it saves a small store, then a larger one over it.
  const script = `
    const fs = require('node:fs');
    const { VectorStore } = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
    process.on('SIGXFSZ', () => {});
    const small = new VectorStore(4);
    small.addDocument({ id: 'old', text: 'old', metadata: { embedding: [1, 0, 0, 0] } });
    small.finalize();
    const big = new VectorStore(4);
    for (let i = 0; i < 5000; i++) big.addDocument({ id: 'n' + i, text: 'new text ' + i, metadata: { embedding: [1, i, 0, 0] } });
    big.finalize();
    (async () => {
      const file = ${JSON.stringify(file)};
      await small.save(file);
      const before = fs.readFileSync(file);
      try {
        await big.save(file);
        console.log('{}');
      } catch (e) {
        console.log(JSON.stringify({ code: e.code, message: e.message, same: before.equals(fs.readFileSync(file)) }));
      }
    })();`;
  // prlimit sets the limit and runs node itself: no shell, so nothing of a shell's start-up
  // files runs in the child (under the sanitizer run, with its preload, that could hang).
  const r = spawnSync('prlimit', [`--fsize=${64 * 1024}`, process.execPath, '-e', script], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout.trim());
  assert.equal(out.code, 'EFBIG');
  assert.equal(out.message, `Cannot save snapshot ${file}: File too large`);
  assert.equal(out.same, true);
  assert.deepEqual(fs.readdirSync(dir), ['kept.vecfuse']);
});

// ---- Round trip: an opened store answers as the saved one, bit for bit -----------------------

const DIM = 8;
const VOCABULARY = ['apple', 'Apples', 'river', 'rivers', 'stone', 'the', 'and', 'Über', 'straße', '東京', 'naïve',
  "cat's", 'running', 'runs', 'cloud', 'e-mail', 'x1', 'maple'];
const CATS = ['c0', 'c1', 'c2'];

function seededDocs(seed, count) {
  const rnd = seeded(seed);
  const pick = (xs) => xs[Math.floor(rnd() * xs.length)];
  const docs = [];
  for (let i = 0; i < count; i++) {
    const metadata = { embedding: Array.from({ length: DIM }, () => rnd() * 2 - 1) };
    metadata.cat = rnd() < 0.1 ? [pick(CATS), pick(CATS)] : pick(CATS);
    if (rnd() < 0.8) metadata.year = 1990 + Math.floor(rnd() * 35);
    if (rnd() < 0.5) metadata.source = { name: pick(VOCABULARY), rank: Math.floor(rnd() * 5) };
    // Repeated bodies and embeddings give equal scores, whose order must survive too.
    if (i % 9 === 8) metadata.embedding = docs[i - 3].metadata.embedding;
    const text = i % 7 === 6 ? docs[i - 1].text
      : Array.from({ length: Math.floor(rnd() * 14) }, () => pick(VOCABULARY)).join(rnd() < 0.2 ? ', ' : ' ');
    docs.push({ id: `d${i}`, text, metadata });
  }
  return docs;
}

function queryVector(seed) {
  const rnd = seeded(seed);
  return new Float32Array(Array.from({ length: DIM }, () => rnd() * 2 - 1));
}

const TEXTS = ['apple river', 'the and the', 'Über straße', '東京', 'running cats', 'nothing-here', ''];

// Every answer of the store that a snapshot must reproduce.
async function answers(store) {
  const out = { size: store.size(), finalized: store.isFinalized(), sync: [], async: [] };
  for (let s = 1; s <= 3; s++) {
    const q = queryVector(s * 101);
    out.sync.push(store.searchVector(q, 7), store.searchVector(q, 500, false), store.search(q, 5));
    for (const text of TEXTS) {
      out.sync.push(store.searchBM25(text), store.searchHybrid(q, text, 6, 0.3, 0.7), text ? store.search(q, 4, text) : store.search(q, 4));
    }
    out.sync.push(store.searchBM25(['apple', 'ÜBER', 'x1', 'absent']));
    out.async.push(
      await store.query({ vector: q, k: 9, fields: ['text', 'metadata', 'metadata_json', 'embedding'] }),
      await store.query({ vector: q, k: 5, normalize: false, where: { cat: 'c1' }, explain: true }),
      await store.query({ text: 'apple river stone', k: 8, where: { year: { gte: 2000 } } }),
      await store.query({ vector: q, text: 'rivers running', k: 6, weights: { vector: 0.8, keyword: 0.2 }, candidates: 40, explain: true }),
      await store.query({ vector: q, text: 'the', k: 10, where: { or: [{ 'source.rank': { lt: 2 } }, { not: { cat: { in: ['c0', 'c2'] } } }] } }),
      await store.query({ text: '東京 naïve', k: 3, fields: [] }),
    );
  }
  return out;
}

async function seededStore(analyzer, { k1, b, delta } = {}) {
  const store = new VectorStore(DIM, { analyzer });
  await store.add(seededDocs(analyzer.length * 7 + 1, 400));
  store.finalize();
  if (k1 !== undefined) store.setBM25Parameters(k1, b, delta);
  return store;
}

describe('a store opened from its snapshot', () => {
  const cases = [
    { analyzer: 'simple' },
    { analyzer: 'unicode', bm25: { k1: 0.7, b: 0.2, delta: 0 } },
    { analyzer: 'english', bm25: { k1: 2.5, b: 1, delta: 0.4 } },
  ];
  for (const { analyzer, bm25 } of cases) {
    test(`answers every query as the saved store did (${analyzer} analyzer${bm25 ? ', own BM25 parameters' : ''}), mapped and read`, async (t) => {
      const dir = fixtureDir(t);
      const saved = await seededStore(analyzer, bm25);
      // Filtered queries build filter columns on the saved store before the save.
      const expected = await answers(saved);
      const file = path.join(dir, `${analyzer}.vecfuse`);
      await saved.save(file);
      for (const options of [undefined, { mode: 'read' }, { verify: false, mode: 'map' }]) {
        const opened = await VectorStore.open(file, options);
        assert.ok(opened instanceof VectorStore);
        assert.deepStrictEqual(await answers(opened), expected, JSON.stringify(options));
      }
      // The same parameters set on both stores give the same scores again.
      const opened = await VectorStore.open(file);
      saved.setBM25Parameters(1.1, 0.6);
      opened.setBM25Parameters(1.1, 0.6);
      assert.deepStrictEqual(opened.searchBM25('apple river the'), saved.searchBM25('apple river the'));
      // Saved again, the opened store writes the same bytes as the store it came from.
      const again = path.join(dir, 'again.vecfuse');
      await opened.save(again);
      const original = path.join(dir, 'original.vecfuse');
      await saved.save(original);
      assert.ok(fs.readFileSync(again).equals(fs.readFileSync(original)));
    });
  }

  test('is finalized: addDocument refuses documents as on any finalized store, add takes them', async (t) => {
    const dir = fixtureDir(t);
    const file = path.join(dir, 's.vecfuse');
    await storeWith(SMALL).save(file);
    const opened = await VectorStore.open(file);
    assert.equal(opened.isFinalized(), true);
    assert.equal(opened.size(), 3);
    const refused = 'Document add error: Store already finalized, cannot add more documents';
    assert.throws(() => opened.addDocument(doc('z', 'new', [1, 1, 1])), { message: refused });
    opened.finalize();
    assert.equal(opened.size(), 3);
    assert.deepEqual(opened.searchBM25('green').map((r) => r.id).sort(), ['a', 'c']);
    const report = await opened.add([doc('z', 'new green', [1, 1, 1])]);
    assert.deepEqual(report, { added: 1, rejected: 0, errors: [] });
    assert.deepEqual(opened.searchBM25('green').map((r) => r.id).sort(), ['a', 'c', 'z']);
  });

  test('of an empty store is an empty finalized store', async (t) => {
    const dir = fixtureDir(t);
    const file = path.join(dir, 'empty.vecfuse');
    const empty = new VectorStore(5);
    empty.finalize();
    await empty.save(file);
    const opened = await VectorStore.open(file, { mode: 'read' });
    assert.equal(opened.size(), 0);
    assert.equal(opened.isFinalized(), true);
    assert.deepEqual(opened.searchVector(new Float32Array(5), 3), []);
    assert.deepEqual(await opened.query({ text: 'x', k: 2 }), []);

    // Dimension 0: no embedding bytes at all, the keyword index as ever.
    const flat = new VectorStore(0);
    flat.addDocument({ id: 'a', text: 'hello world', metadata: { embedding: [] } });
    flat.addDocument({ id: 'b', text: 'hello', metadata: { embedding: [] } });
    flat.finalize();
    const flatFile = path.join(dir, 'flat.vecfuse');
    await flat.save(flatFile);
    const reopened = await VectorStore.open(flatFile);
    assert.deepStrictEqual(reopened.searchBM25('hello'), flat.searchBM25('hello'));
    assert.deepStrictEqual(reopened.searchVector(new Float32Array(0), 2), flat.searchVector(new Float32Array(0), 2));
    assert.deepStrictEqual(await reopened.query({ vector: new Float32Array(0), text: 'hello', k: 2 }),
      await flat.query({ vector: new Float32Array(0), text: 'hello', k: 2 }));
  });
});

test('open refuses missing paths, directories and bad options with their reasons', async (t) => {
  const dir = fixtureDir(t);
  const missing = path.join(dir, 'missing.vecfuse');
  await assert.rejects(VectorStore.open(missing), (e) => {
    assert.equal(e.code, 'ENOENT');
    assert.equal(e.message, `Cannot open snapshot ${missing}: No such file or directory`);
    return true;
  });
  await assert.rejects(VectorStore.open(dir), { code: 'EISDIR' });
  const foreign = path.join(dir, 'foreign');
  fs.writeFileSync(foreign, 'just some text, long enough to be read as a header of a snapshot ......'.repeat(3));
  await assert.rejects(VectorStore.open(foreign), {
    code: 'ERR_VECFUSE_SNAPSHOT',
    message: `Cannot open snapshot ${foreign}: not a vecfuse snapshot (bad magic)`,
  });
  const empty = path.join(dir, 'empty');
  fs.writeFileSync(empty, '');
  await assert.rejects(VectorStore.open(empty), { code: 'ERR_VECFUSE_SNAPSHOT' });
  await assert.rejects(VectorStore.open(1), { name: 'TypeError', message: 'path must be a string' });
  await assert.rejects(VectorStore.open(missing, { mode: 'mmap' }), { name: 'TypeError', message: "options.mode must be 'map' or 'read'" });
  await assert.rejects(VectorStore.open(missing, { verify: 1 }), { name: 'TypeError', message: 'options.verify must be a boolean' });
  await assert.rejects(VectorStore.open(missing, { lazy: true }), { name: 'TypeError', message: "open options: unknown key 'lazy'" });
  await assert.rejects(VectorStore.open(missing, null), { name: 'TypeError', message: 'open options must be an object' });
});

test('save runs beside queries, and a write asked for meanwhile waits for it', async (t) => {
  const dir = fixtureDir(t);
  const store = await seededStore('simple');
  const file = path.join(dir, 'busy.vecfuse');
  const q = queryVector(7);
  const alone = await store.query({ vector: q, text: 'apple', k: 5 });
  const [hits, saved, more, added] = await Promise.all([
    store.query({ vector: q, text: 'apple', k: 5 }),
    store.save(file),
    store.query({ text: 'river', k: 3 }),
    store.add([doc('late', 'x', Array(DIM).fill(1))]),
  ]);
  assert.deepStrictEqual(hits, alone);
  assert.equal(saved, undefined);
  assert.equal(more.length, 3);
  assert.equal(added.added, 1);  // into the finalized store, once the save is done
  const opened = await VectorStore.open(file);
  assert.equal(opened.size(), store.size() - 1);
  assert.deepStrictEqual(await opened.query({ vector: q, text: 'apple', k: 5 }), alone);
});
