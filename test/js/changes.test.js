'use strict';

// Documents that change after finalize: add, upsert, delete and get, each step checked against
// a fresh store of the live documents in their order of arrival (changes_oracle.js).

const { test } = require('node:test');
const assert = require('node:assert/strict');

const path = require('node:path');

const { VectorStore, doc, seeded, fixtureDir } = require('./support');
const { LiveModel, assertSameAnswers } = require('./changes_oracle');
const { storeStats } = require('../../lib/addon');

const DIM = 8;
// A Zipf-like vocabulary: the first words are in most documents, the last in few.
const WORDS = Array.from({ length: 40 }, (_, i) => `w${i}`);

function randomText(rnd) {
  const length = 1 + Math.floor(rnd() * 12);
  const words = [];
  for (let i = 0; i < length; i++) words.push(WORDS[Math.floor(WORDS.length * rnd() * rnd())]);
  return words.join(' ');
}

function randomVector(rnd) {
  return Array.from({ length: DIM }, () => Math.round((rnd() * 2 - 1) * 1000) / 1000);
}

function randomDoc(rnd, id) {
  return doc(id, randomText(rnd), randomVector(rnd), { n: Math.floor(rnd() * 10), tag: rnd() < 0.5 ? 'a' : 'b' });
}

function probes(rnd) {
  return {
    vectors: [0, 1, 2].map(() => new Float32Array(randomVector(rnd))),
    texts: ['w0', 'w1 w5', 'w3 w3 w17', 'w30 w2', 'w39', 'nothing'],
    wheres: [{ n: { lt: 5 } }, { tag: 'b', n: { gte: 7 } }],
  };
}

test('seeded random sequences of add, upsert, delete, compact, save and open answer as a fresh store of the live documents', async (t) => {
  const dir = fixtureDir(t);
  for (const seed of [1, 2, 3]) {
    const rnd = seeded(seed);
    let store = new VectorStore(DIM);
    const model = new LiveModel();
    let nextId = 0;
    const first = Array.from({ length: 30 }, () => randomDoc(rnd, `d${nextId++}`));
    await store.add(first);
    model.add(first);
    store.finalize();
    const known = () => Array.from({ length: nextId }, (_, i) => `d${i}`);
    const pickIds = (count) => Array.from({ length: count }, () => `d${Math.floor(rnd() * (nextId + 3))}`);
    for (let step = 0; step < 30; step++) {
      const action = rnd();
      let what;
      if (action < 0.25) {
        // New ids, or a deleted one again (re-adding a deleted id).
        const docs = Array.from({ length: 1 + Math.floor(rnd() * 4) }, () => {
          const dead = known().filter((id) => !model.docs.some((d) => d.id === id));
          const id = dead.length && rnd() < 0.4 ? dead[Math.floor(rnd() * dead.length)] : `d${nextId++}`;
          return randomDoc(rnd, id);
        });
        const unique = docs.filter((d, i) => docs.findIndex((x) => x.id === d.id) === i);
        const report = await store.add(unique);
        assert.equal(report.added, unique.length);
        model.add(unique);
        what = `add ${unique.map((d) => d.id)}`;
      } else if (action < 0.3) {
        await store.compact();
        what = 'compact';
      } else if (action < 0.36) {
        // Saved with its dead documents left out, and opened (mapped or read) in its place; the
        // next changes go over the opened file.
        const file = path.join(dir, `seed-${seed}.vecfuse`);
        await store.save(file);
        store = await VectorStore.open(file, { mode: rnd() < 0.5 ? 'map' : 'read' });
        what = 'save and open';
      } else if (action < 0.55) {
        // Existing ids, new ones and one id twice in the array: the later one wins.
        const ids = [...pickIds(3), `d${nextId++}`];
        ids.push(ids[0]);
        const docs = ids.map((id) => randomDoc(rnd, id));
        const liveBefore = new Set(model.docs.map((d) => d.id));
        const report = await store.upsert(docs);
        const seen = new Set();
        let replaced = 0;
        for (const d of docs) {
          if (liveBefore.has(d.id) || seen.has(d.id)) replaced++;
          seen.add(d.id);
        }
        assert.deepEqual([report.added, report.replaced, report.rejected], [docs.length - replaced, replaced, 0]);
        model.upsert(docs);
        what = `upsert ${ids}`;
      } else if (action < 0.8) {
        const ids = pickIds(1 + Math.floor(rnd() * 5));
        const { deleted } = await store.delete(ids);
        assert.equal(deleted, model.remove((d) => ids.includes(d.id)));
        what = `delete ${ids}`;
      } else {
        const n = Math.floor(rnd() * 10);
        const { deleted } = await store.delete({ where: { n, tag: 'a' } });
        assert.equal(deleted, model.remove((d) => d.metadata.n === n && d.metadata.tag === 'a'));
        what = `delete where n ${n}`;
      }
      const fresh = model.fresh(DIM);
      await assertSameAnswers(store, fresh, { ...probes(rnd), ids: pickIds(6), step: `seed ${seed} step ${step} (${what})` });
    }
  }
});

// A store where one term's best contributions sit in a few short documents, so that its bound
// (and the blocks' bounds) come from them.
function boundStore() {
  const docs = [];
  for (let i = 0; i < 300; i++) {
    const text = i < 3 ? 'rare' : `rare ${'filler '.repeat(5 + (i % 20))}common`;
    docs.push(doc(`b${String(i).padStart(3, '0')}`, text, randomVector(seeded(100 + i)), { n: i }));
  }
  return docs;
}

test('deleting what held a term\'s bound, every holder of a term, and every document', async () => {
  const docs = boundStore();
  const store = new VectorStore(DIM);
  await store.add(docs);
  store.finalize();
  const model = new LiveModel();
  model.add(docs);
  const probe = { vectors: [new Float32Array(randomVector(seeded(9)))], texts: ['rare', 'rare common', 'common'],
                  wheres: [{ n: { gte: 100 } }] };
  // Learn the bounds first: the ranking keeps them from its first query.
  await assertSameAnswers(store, model.fresh(DIM), { ...probe, ids: ['b000', 'b150'], step: 'before' });
  const steps = [
    ['the three documents of the best score', ['b000', 'b001', 'b002']],
    ['every holder of "common"', docs.slice(3).filter((d, i) => i % 2 === 0).map((d) => d.id)],
    ['the rest', docs.map((d) => d.id)],
  ];
  for (const [what, ids] of steps) {
    const { deleted } = await store.delete(ids);
    assert.equal(deleted, model.remove((d) => ids.includes(d.id)), what);
    await assertSameAnswers(store, model.fresh(DIM), { ...probe, ids: ['b000', 'b150', 'b299'], step: what });
  }
  assert.equal(store.size(), 0);
  assert.deepEqual(await store.query({ text: 'rare', k: 3 }), []);
  assert.deepEqual(store.searchVector(probe.vectors[0], 3), []);
  // Re-adding a deleted id into the emptied store.
  const again = [doc('b001', 'rare again', randomVector(seeded(5))), doc('b002', 'common rare rare', randomVector(seeded(6)))];
  await store.add(again);
  model.add(again);
  await assertSameAnswers(store, model.fresh(DIM), { ...probe, ids: ['b001', 'b002', 'b003'], step: 're-added' });
});

test('equal scores across the cut rank by id before and after deletes', async () => {
  // Twenty documents with the same text and embedding: every query ties them all.
  const docs = Array.from({ length: 20 }, (_, i) => doc(`t${String(19 - i).padStart(2, '0')}`, 'same words here', [1, 0, 0, 0, 0, 0, 0, 0], { n: i }));
  const store = new VectorStore(DIM);
  await store.add(docs.slice(0, 10));
  store.finalize();
  await store.add(docs.slice(10));
  const model = new LiveModel();
  model.add(docs);
  const probe = { vectors: [new Float32Array([1, 0, 0, 0, 0, 0, 0, 0])], texts: ['same', 'words here'], wheres: [{ n: { lt: 15 } }] };
  await assertSameAnswers(store, model.fresh(DIM), { ...probe, ids: ['t00'], step: 'tied' });
  for (const ids of [['t00', 't01', 't05'], ['t02', 't03', 't04', 't06']]) {
    await store.delete(ids);
    model.remove((d) => ids.includes(d.id));
    await assertSameAnswers(store, model.fresh(DIM), { ...probe, ids: ['t00', 't07'], step: `deleted ${ids}` });
  }
});

test('a store large enough for the pruned ranking\'s blocks and the screen of batched passes', async () => {
  const rnd = seeded(77);
  const docs = Array.from({ length: 6000 }, (_, i) => randomDoc(rnd, `p${i}`));
  const store = new VectorStore(DIM);
  await store.add(docs);
  store.finalize();
  const model = new LiveModel();
  model.add(docs);
  const probe = () => ({ ...probes(rnd), ids: [`p${Math.floor(rnd() * 6000)}`, 'p1', 'none'], k: 10 });
  await assertSameAnswers(store, model.fresh(DIM), { ...probe(), step: 'loaded' });
  // A tenth deleted at random, then new and replaced documents.
  const gone = docs.filter(() => rnd() < 0.1).map((d) => d.id);
  await store.delete(gone);
  model.remove((d) => gone.includes(d.id));
  await assertSameAnswers(store, model.fresh(DIM), { ...probe(), step: 'a tenth deleted' });
  const changed = Array.from({ length: 300 }, (_, i) => randomDoc(rnd, `p${i * 7}`));
  await store.upsert(changed);
  model.upsert(changed);
  await assertSameAnswers(store, model.fresh(DIM), { ...probe(), step: 'upserted' });
});

test('add into a finalized store: normalized as finalize would, searchable when it resolves', async () => {
  const before = new VectorStore(3);
  before.addDocument(doc('a', 'x y', [3, 4, 0]));
  before.finalize();
  await before.add([doc('b', 'y z', [0, 3, 4]), { id: 'c', text: 'z', metadata: { embedding: new Float32Array([1e-6, 0, 0]) } }]);
  const fresh = new VectorStore(3);
  for (const d of [doc('a', 'x y', [3, 4, 0]), doc('b', 'y z', [0, 3, 4]), doc('c', 'z', [1e-6, 0, 0])]) fresh.addDocument(d);
  fresh.finalize();
  const all = ['a', 'b', 'c'];
  assert.deepStrictEqual(await before.get(all, { fields: ['embedding'] }), await fresh.get(all, { fields: ['embedding'] }));
  assert.deepStrictEqual(await before.query({ text: 'z', k: 3 }), await fresh.query({ text: 'z', k: 3 }));
  // add keeps duplicate ids; upsert keeps one.
  await before.add([doc('a', 'again', [1, 0, 0])]);
  assert.equal(before.size(), 4);
  assert.equal((await before.get('a')).text, 'x y', 'get gives the first of the live documents of an id');
  const report = await before.upsert([doc('a', 'once', [1, 0, 0])]);
  assert.deepEqual([report.added, report.replaced], [0, 1]);
  assert.equal(before.size(), 3);
  assert.equal((await before.get('a')).text, 'once');
  // The synchronous method keeps its designed refusal.
  assert.throws(() => before.addDocument(doc('d', 'w', [1, 0, 0])), /Store already finalized, cannot add more documents/);
});

test('upsert reports refused documents and applies the others', async () => {
  const store = new VectorStore(2);
  await store.add([doc('a', 'one', [1, 0]), doc('b', 'two', [0, 1])]);
  store.finalize();
  const report = await store.upsert([
    doc('a', 'one again', [1, 1]),
    doc('b', 'wrong length', [1, 2, 3]),
    { id: 'c', text: 5, metadata: { embedding: [1, 0] } },
    doc('a', 'refused later copy', [Number.NaN, 0]),
  ]);
  assert.equal(report.added, 0);
  assert.equal(report.replaced, 1);
  assert.equal(report.rejected, 3);
  assert.deepEqual(report.errors.map((e) => e.index), [1, 2, 3]);
  assert.deepEqual((await store.get(['a', 'b', 'c'])).map((d) => d && d.text), ['one again', 'two', undefined]);
});

test('bad input to delete, upsert and get is refused with nothing changed', async () => {
  const store = new VectorStore(2);
  await store.add([doc('a', 'one', [1, 0], { n: 1 }), doc('b', 'two', [0, 1], { n: 2 })]);
  store.finalize();
  const cases = [
    [() => store.delete([]), TypeError, /delete: ids must not be an empty array/],
    [() => store.delete(['a', 3]), TypeError, /delete: ids\[1\] must be a string, got a number/],
    [() => store.delete(7), TypeError, /delete: expected an id, an array of ids or \{ where \}, got a number/],
    [() => store.delete(null), TypeError, /got null/],
    [() => store.delete({ ids: ['a'] }), TypeError, /got an object/],
    [() => store.delete({ where: { n: { gtt: 1 } } }), TypeError, /where.n: unknown operator "gtt"/],
    [() => store.delete({ where: 'n' }), TypeError, /delete: where must be an object, got a string/],
    [() => store.delete({ where: { n: 1 }, also: 1 }), TypeError, /delete: unknown key 'also'/],
    [() => store.upsert({ id: 'a' }), TypeError, /docs must be an array of documents/],
    [() => store.get(5), TypeError, /get: expected an id or an array of ids, got a number/],
    [() => store.get(['a', null]), TypeError, /get: ids\[1\] must be a string, got null/],
    [() => store.get(['a'], { fields: ['score'] }), TypeError, /options.fields: unknown field 'score'/],
    [() => store.get(['a'], { field: [] }), TypeError, /get options: unknown key 'field'/],
  ];
  for (const [call, type, message] of cases) await assert.rejects(call(), (e) => e instanceof type && message.test(e.message));
  assert.equal(store.size(), 2);
  assert.deepEqual((await store.get(['a', 'b'])).map((d) => d.id), ['a', 'b']);
  assert.deepEqual(await store.get([]), []);
  assert.deepEqual(await store.delete(['x', 'y']), { deleted: 0 });
});

test('while a change is in flight the synchronous methods are busy, and queries see before or after it', async () => {
  const store = new VectorStore(2);
  await store.add(Array.from({ length: 50 }, (_, i) => doc(`q${i}`, `word${i % 5}`, [1, i / 50])));
  store.finalize();
  const before = await store.query({ text: 'word1', k: 20 });
  const beforeQuery = store.query({ text: 'word1', k: 20 });
  const deleting = store.delete(['q1', 'q6', 'q11']);
  assert.throws(() => store.searchBM25('word1'), /VectorStore is busy: delete in progress/);
  assert.throws(() => store.finalize(), /VectorStore is busy: delete in progress/);
  assert.equal(store.size() >= 47, true);
  const afterQuery = store.query({ text: 'word1', k: 20 });
  const upserting = store.upsert([doc('q16', 'word1 word1', [0, 1])]);
  assert.throws(() => store.searchVector(new Float32Array([1, 0]), 1), /VectorStore is busy: (delete|upsert) in progress/);
  const afterUpsert = store.query({ text: 'word1', k: 20 });
  assert.deepEqual(await beforeQuery, before);
  await deleting;
  const expected = before.filter((h) => !['q1', 'q6', 'q11'].includes(h.id));
  assert.deepEqual((await afterQuery).map((h) => h.id), expected.map((h) => h.id));
  await upserting;
  assert.equal((await afterUpsert)[0].id, 'q16');
  assert.equal(store.size(), 47);
});

test('compact runs beside queries, and the store compacts by itself past a fifth dead, the synchronous methods never busy for it', async () => {
  const rnd = seeded(31);
  const docs = Array.from({ length: 3000 }, (_, i) => randomDoc(rnd, `c${i}`));
  const store = new VectorStore(DIM);
  await store.add(docs);
  store.finalize();
  const model = new LiveModel();
  model.add(docs);
  const gone = docs.filter((d, i) => i % 10 < 4).map((d) => d.id);  // 40%: 500, then 700 of 2500
  const vector = new Float32Array(randomVector(rnd));
  await store.delete(gone.slice(0, 500));  // under a fifth: no compaction
  model.remove((d) => gone.slice(0, 500).includes(d.id));
  const racing = [];
  const compacting = store.compact();
  // Queries asked while the compaction builds answer from the store as it is, which answers as
  // the compacted one does.
  for (let i = 0; i < 8; i++) racing.push(store.query({ vector, text: 'w1 w2', k: 10 }));
  const answers = await Promise.all(racing);
  const report = await compacting;
  assert.equal(report.removed, 500);
  const fresh = model.fresh(DIM);
  for (const a of answers) assert.deepStrictEqual(a, await fresh.query({ vector, text: 'w1 w2', k: 10 }));
  await assertSameAnswers(store, fresh, { ...probes(rnd), ids: ['c0', 'c3', 'c4'], step: 'compacted' });
  assert.deepEqual(storeStats(store).dead, 0);
  // Past a fifth dead, the store compacts in the background: its slots and memory fall.
  const before = storeStats(store);
  await store.delete(gone.slice(500));
  model.remove((d) => gone.includes(d.id));
  assert.deepEqual([storeStats(store).slots, storeStats(store).dead], [2500, 700]);
  const deadline = Date.now() + 10000;
  while (storeStats(store).dead !== 0 && Date.now() < deadline) {
    store.searchVector(vector, 3);  // never busy for a compaction
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  const after = storeStats(store);
  assert.deepEqual([after.documents, after.slots, after.dead], [1800, 1800, 0], 'the store compacted by itself');
  assert.ok(after.memory < before.memory * 0.9, `memory ${after.memory} after, ${before.memory} before`);
  await assertSameAnswers(store, model.fresh(DIM), { ...probes(rnd), ids: ['c0', 'c5', 'c9'], step: 'compacted by itself' });
  assert.deepEqual(await store.compact(), { removed: 0 });
  await assert.rejects(new VectorStore(2).compact(), /Store must be finalized before searching/);
});

test('a store opened from a snapshot takes changes in memory and saves over the file it maps', async (t) => {
  const dir = fixtureDir(t);
  const file = path.join(dir, 'store.vecfuse');
  const rnd = seeded(5);
  const docs = Array.from({ length: 400 }, (_, i) => randomDoc(rnd, `s${i}`));
  const built = new VectorStore(DIM);
  await built.add(docs);
  built.finalize();
  await built.save(file);
  const model = new LiveModel();
  model.add(docs);
  const opened = await VectorStore.open(file);
  const probe = { ...probes(rnd), ids: ['s0', 's1', 's399', 'new1'] };
  // Deletes go over the mapping; the file stays as it was.
  const gone = docs.filter((d, i) => i % 7 === 0).map((d) => d.id);
  await opened.delete(gone);
  model.remove((d) => gone.includes(d.id));
  await assertSameAnswers(opened, model.fresh(DIM), { ...probe, step: 'deleted over the mapping' });
  const untouched = await VectorStore.open(file);
  assert.equal(untouched.size(), 400);
  // Saved over the path it was opened from, while it answers: the old mapping stays valid.
  const before = await opened.query({ vector: probe.vectors[0], text: 'w1', k: 5 });
  const [, during] = await Promise.all([opened.save(file), opened.query({ vector: probe.vectors[0], text: 'w1', k: 5 })]);
  assert.deepStrictEqual(during, before);
  assert.deepStrictEqual(await untouched.query({ text: 'w2', k: 5 }), await built.query({ text: 'w2', k: 5 }),
                         'a store that mapped the old file answers from it after the save');
  await assertSameAnswers(opened, model.fresh(DIM), { ...probe, step: 'after the save' });
  const reopened = await VectorStore.open(file);
  await assertSameAnswers(reopened, model.fresh(DIM), { ...probe, step: 'reopened' });
  // Adds and upserts: the store moves into memory first, then takes them.
  const added = [randomDoc(rnd, 'new1'), randomDoc(rnd, 'new2')];
  assert.equal((await reopened.add(added)).added, 2);
  model.add(added);
  const replaced = [randomDoc(rnd, 's1'), randomDoc(rnd, 'new1')];
  const report = await reopened.upsert(replaced);
  assert.deepEqual([report.added, report.replaced], [0, 2]);
  model.upsert(replaced);
  await assertSameAnswers(reopened, model.fresh(DIM), { ...probe, step: 'added to an opened store' });
  await reopened.save(file);
  await assertSameAnswers(await VectorStore.open(file, { mode: 'read' }), model.fresh(DIM), { ...probe, step: 'saved again' });
  await assertSameAnswers(untouched, built, { ...probe, step: 'the first mapping, still' });
});
