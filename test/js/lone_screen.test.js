'use strict';

// A lone vector or hybrid query on a store of a few thousand documents or more (4,096, and half a
// million floats of embeddings) reads the 8-bit copy of the embeddings and scores exactly only the documents that can still rank. Every answer
// must be the float pass's, bit for bit: each is compared with the same call while the screen is
// turned off (useScreen(false)), and query()'s with the full ranking, ties by id.

const { describe, test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { VectorStore, seeded } = require('./support');
const { storeStats, useScreen } = require('../../lib/addon');
const { N, randomVector, adversarialStore, fullRanking, expected, brief, queriesFor } = require('./screen_support');
const { readLayout, asVersion11, resealHeader } = require('./snapshot_files');

after(() => useScreen(true));

// What fn gives with the screen and without it, and how many queries the screen answered.
async function bothWays(fn) {
  const before = useScreen(true).answered;
  const screened = await fn();
  const answered = useScreen(false).answered - before;
  try {
    return { screened, exact: await fn(), answered };
  } finally {
    useScreen(true);
  }
}

// Every kind of lone vector pass over store, one at a time, with and without the screen: they
// must agree, and the screen must have answered some (returns how many).
async function expectLonePassesExact(store, qs, ks, label) {
  const { screened, exact, answered } = await bothWays(async () => {
    const out = [];
    for (const vector of qs) {
      for (const k of ks) {
        out.push(await store.query({ vector, k }));
        out.push(await store.query({ vector, k, where: { year: { gte: 2000 } } }));
        out.push(await store.query({ vector, text: 'word3 common', k, candidates: 2 * k }));
        out.push(store.searchVector(vector, k));
        out.push(store.searchVector(Float32Array.from(vector, (x) => x * 1e3), k, false));
        out.push(store.searchHybrid(vector, 'word5', k));
      }
    }
    return out;
  });
  assert.deepEqual(screened, exact, label);
  assert.ok(answered > 0, `${label}: the screen answered none`);
  return answered;
}

describe('a lone vector query', () => {
  for (const dim of [97, 384]) {
    test(`dimension ${dim}: each answer is the float pass's, ties at the cut and k past n included`, async () => {
      const { store, hot, rnd, years } = adversarialStore(dim, dim + 1);
      assert.equal(storeStats(store).screened, N, 'the copy is made at finalize');
      const qs = queriesFor(hot, rnd, dim);
      const ks = [1, 5, 7, 64, 400, N + 3];
      // query() ranks ties by id: its lists are the full ranking's, cut at k.
      const rankings = qs.map((vector) => fullRanking(store, years, vector));
      for (const k of ks) {
        for (let i = 0; i < qs.length; i++) {
          assert.deepEqual(brief(await store.query({ vector: qs[i], k })), expected(rankings[i], k), `query ${i}, k ${k}`);
        }
      }
      await expectLonePassesExact(store, qs.slice(0, 12), ks, `dimension ${dim}`);
    });
  }

  test('queries the screen cannot bound are answered exactly: zero, tiny, huge and one-hot vectors', async () => {
    const dim = 96;
    const { store, hot, rnd } = adversarialStore(dim, 3);
    const odd = [new Float32Array(dim), Float32Array.from(hot[0], (x) => x * 1e-30), Float32Array.from(hot[1], (x) => x * 1e30)];
    const oneHot = new Float32Array(dim);
    oneHot[5] = 1;
    odd.push(oneHot);
    const { screened, exact } = await bothWays(async () => {
      const out = [];
      for (const vector of odd) {
        out.push(await store.query({ vector, k: 10, normalize: false }));
        out.push(store.searchVector(vector, 10, false));
      }
      return out;
    });
    assert.deepEqual(screened, exact);
    await expectLonePassesExact(store, [oneHot, randomVector(rnd, dim)], [1, 10], 'one-hot');
  });

  test('searchHybrid screens its vector list and ranks its keyword list as the float pass does, zero scores included', async () => {
    const dim = 128;
    const { store, hot, rnd } = adversarialStore(dim, 13);
    const qs = queriesFor(hot, rnd, dim).slice(0, 6);
    const texts = ['word3 common', 'word7', 'nothing matches this', ''];
    const before = useScreen().answered;
    const { screened, exact } = await bothWays(async () => {
      const out = [];
      for (const vector of qs) {
        for (const text of texts) {
          for (const k of [1, 10, 200]) out.push(store.searchHybrid(vector, text, k, 0.7, 0.3), store.searchHybrid(vector, text, k));
        }
      }
      return out;
    });
    assert.deepEqual(screened, exact);
    assert.ok(useScreen().answered - before >= qs.length * texts.length, 'searchHybrid was not screened');
  });

  test('a store below the size that is screened makes no copy and answers as before', async () => {
    const rnd = seeded(11);
    const store = new VectorStore(64);
    for (let i = 0; i < 1500; i++) {
      store.addDocument({ id: `s${i}`, text: 'word3 common', metadata: { embedding: Array.from(randomVector(rnd, 64)), year: 2000 + (i % 20) } });
    }
    store.finalize();
    assert.equal(storeStats(store).screened, 0);
    const qs = [randomVector(rnd, 64), randomVector(rnd, 64)];
    const { screened, exact, answered } = await bothWays(async () => Promise.all(qs.map((vector) => store.query({ vector, k: 10 }))));
    assert.deepEqual(screened, exact);
    assert.equal(answered, 0);
  });
});

describe('the copy through changes', () => {
  test('adds, upserts, deletes and compactions keep it whole and every answer exact', async (t) => {
    const dim = 100;
    const { store, hot, rnd } = adversarialStore(dim, 5);
    const qs = queriesFor(hot, rnd, dim).slice(0, 9);
    const ks = [1, 10, 64];
    const doc = (id, e, i) => ({ id, text: `word${i % 13} common`, metadata: { embedding: Array.from(e), year: 1990 + (i % 40) } });
    await expectLonePassesExact(store, qs, ks, 'finalized');

    // Added after finalize: the copy grows with the slots (hot spots again, so ties stay).
    await store.add(Array.from({ length: 700 }, (_, i) => doc(`new${i}`, i % 4 === 0 ? hot[i % hot.length] : randomVector(rnd, dim), i)));
    assert.equal(storeStats(store).screened, N + 700);
    await expectLonePassesExact(store, qs, ks, 'after add');

    // Upserts leave dead documents under the ids of live ones until a compaction; the screen
    // still answers (it used to be turned off for the whole store by them).
    const ids = Array.from({ length: 400 }, (_, i) => `d${String((i * 13) % N).padStart(5, '0')}`);
    await store.upsert(ids.map((id, i) => doc(id, i % 3 === 0 ? hot[(i + 1) % hot.length] : randomVector(rnd, dim), i)));
    const stats = storeStats(store);
    assert.equal(stats.screened, stats.slots);
    assert.ok(stats.dead > 0);
    await expectLonePassesExact(store, qs, ks, 'after upsert');

    await store.delete(ids.slice(0, 150).concat([`new1`, `new2`]));
    await expectLonePassesExact(store, qs, ks, 'after delete');

    await store.compact();
    const compacted = storeStats(store);
    assert.equal(compacted.dead, 0);
    assert.equal(compacted.screened, compacted.documents);
    await expectLonePassesExact(store, qs, ks, 'after compact');

    // An opened snapshot has its copy at once, and answers as the store it was saved from.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vecfuse-lone-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const file = path.join(dir, 'store.vfs');
    await store.save(file);
    const before = [];
    for (const vector of qs) before.push(await store.query({ vector, k: 10, text: 'word4' }));
    for (const mode of ['map', 'read']) {
      const opened = await VectorStore.open(file, { mode });
      assert.equal(storeStats(opened).screened, compacted.documents, mode);
      const got = [];
      for (const vector of qs) got.push(await opened.query({ vector, k: 10, text: 'word4' }));
      assert.deepEqual(got, before, mode);
      await expectLonePassesExact(opened, qs, ks, `opened, ${mode}`);
    }
  });
});

describe('the copy in a snapshot', () => {
  const dim = 100;
  let dir, file, store, qs, answers;
  const ask = async (s) => {
    const out = [];
    for (const vector of qs) {
      out.push(await s.query({ vector, k: 10 }));
      out.push(await s.query({ vector, k: 5, text: 'word4 common' }));
      out.push(s.searchVector(vector, 7));
    }
    return out;
  };

  test('the file holds the copy, laid out as docs/format.md says, and every open uses it', async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vecfuse-screen-file-'));
    file = path.join(dir, 'store.vfs');
    const made = adversarialStore(dim, 9);
    store = made.store;
    qs = queriesFor(made.hot, made.rnd, dim).slice(0, 8);
    await store.save(file);
    answers = await ask(store);
    const { header, byName } = readLayout(fs.readFileSync(file));
    assert.equal(header.minor, 2);
    const rows = Math.ceil(dim / 4);
    assert.equal(byName.screen.itemCount, N);
    assert.equal(byName.screen.length, Math.ceil(N / 16) * rows * 64 + N * 20);
    for (const options of [{}, { mode: 'read' }, { resident: 'screen' }, { resident: 'screen', verify: false }]) {
      const opened = await VectorStore.open(file, options);
      assert.equal(storeStats(opened).screened, N, JSON.stringify(options));
      const before = useScreen().answered;
      assert.deepEqual(await ask(opened), answers, JSON.stringify(options));
      assert.ok(useScreen().answered > before, `${JSON.stringify(options)}: the screen answered none`);
    }
  });

  test('resident: \'screen\' answers as a store in memory after changes too, and takes mode \'map\' only', async () => {
    const opened = await VectorStore.open(file, { resident: 'screen' });
    await expectLonePassesExact(opened, qs, [1, 10], 'resident screen');
    // A write moves the store into memory (its compacted self): the same answers as the saved
    // store given the same write.
    const extra = Array.from({ length: 300 }, (_, i) => ({ id: `x${i}`, text: 'word4', metadata: { embedding: Array.from(qs[i % qs.length], (x) => x + i * 1e-3), year: 2001 } }));
    await opened.add(extra);
    await store.add(extra);
    assert.deepEqual(await ask(opened), await ask(store));
    assert.equal(storeStats(opened).screened, N + 300);
    await assert.rejects(VectorStore.open(file, { resident: 'screen', mode: 'read' }), { name: 'TypeError', message: /resident 'screen' needs mode 'map'/ });
    await assert.rejects(VectorStore.open(file, { resident: 'embeddings' }), { name: 'TypeError', message: /options.resident must be 'all' or 'screen'/ });
  });

  test('a file without the copy (version 1.1) opens, makes it and answers alike; a damaged copy is refused', async (t) => {
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const bytes = fs.readFileSync(file);
    const older = path.join(dir, 'older.vfs');
    fs.writeFileSync(older, asVersion11(bytes));
    const saved = await VectorStore.open(file);
    const expectedAnswers = await ask(saved);
    for (const options of [{}, { resident: 'screen' }]) {
      const opened = await VectorStore.open(older, options);
      assert.equal(storeStats(opened).screened, N);
      assert.deepEqual(await ask(opened), expectedAnswers);
    }
    // A residual that is not a number, and a length that does not fit the documents.
    const { byName } = readLayout(bytes);
    const residuals = byName.screen.offset + Math.ceil(N / 16) * Math.ceil(dim / 4) * 64;
    const nan = Buffer.from(bytes);
    nan.writeDoubleLE(NaN, residuals + 8 * 17);
    const damaged = path.join(dir, 'damaged.vfs');
    fs.writeFileSync(damaged, nan);
    await assert.rejects(VectorStore.open(damaged), { message: /: checksum mismatch in section screen$/ });
    await assert.rejects(VectorStore.open(damaged, { verify: false }), { message: /: section screen holds a bound that is not a number of at least 0 at document 17$/ });
    const short = Buffer.from(bytes);
    short.writeBigUInt64LE(BigInt(N - 1), byName.screen.entry + 48);
    fs.writeFileSync(damaged, resealHeader(short));
    await assert.rejects(VectorStore.open(damaged, { verify: false }), { message: new RegExp(`: section screen has ${byName.screen.length} bytes for ${N - 1} documents, which does not fit ${N} documents of dimension ${dim}$`) });
  });
});
