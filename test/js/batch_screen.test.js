'use strict';

// Many vector queries at once are answered by one pass that screens the documents with an 8-bit
// copy of the embeddings before scoring the few that can still rank: the lists must be those of
// the full single-precision ranking, bit for bit, on data made to sit on the bounds.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { VectorStore, seeded } = require('./support');

const N = 6000;

// A Float32Array of dim normal-ish values.
function randomVector(rnd, dim) {
  const v = new Float32Array(dim);
  for (let j = 0; j < dim; j++) v[j] = rnd() + rnd() + rnd() - 1.5;
  return v;
}

// Documents that sit on the screen's bounds: groups of exact duplicates (equal scores across
// any k), near-duplicates a few ulps apart, zero vectors, and random ones. Ids run against slot
// order, so that ties ranked by id are visible. Returns the embeddings used as the hot spots.
function adversarialStore(dim, seed) {
  const rnd = seeded(seed);
  const store = new VectorStore(dim);
  const years = new Map();
  const hot = Array.from({ length: 12 }, () => randomVector(rnd, dim));
  const ulps = new Float32Array(1);
  const bits = new Uint32Array(ulps.buffer);
  for (let i = 0; i < N; i++) {
    let e;
    if (i % 5 === 0) {
      e = hot[(i / 5) % hot.length];  // exact duplicates of a hot spot
    } else if (i % 5 === 1) {
      e = Float32Array.from(hot[((i - 1) / 5) % hot.length]);  // the hot spot, moved a few ulps
      const j = (i * 31) % dim;
      ulps[0] = e[j];
      bits[0] += 1 + (i % 3);
      e[j] = ulps[0];
    } else if (i % 97 === 2) {
      e = new Float32Array(dim);  // zero
    } else {
      e = randomVector(rnd, dim);
    }
    const id = `d${String((i * 7919) % N).padStart(5, '0')}`;
    years.set(id, 1990 + (i % 40));
    store.addDocument({ id, text: `word${i % 13} common`, metadata: { embedding: Array.from(e), year: years.get(id) } });
  }
  store.finalize();
  return { store, hot, rnd, years };
}

// The store's full ranking of a vector by searchVector, ties ranked by id, with each document's
// year (years: id to year).
function fullRanking(store, years, vector) {
  return store.searchVector(vector, store.size())
    .map((r) => ({ id: r.id, score: r.score, year: years.get(r.id) }))
    .sort((a, b) => (a.score !== b.score ? b.score - a.score : Buffer.compare(Buffer.from(a.id), Buffer.from(b.id))));
}

// What a vector query must answer: the full ranking, filtered, cut at k.
function expected(ranking, k, keep = () => true) {
  return ranking.filter(keep).slice(0, k).map(({ id, score }) => ({ id, score }));
}

const brief = (hits) => hits.map(({ id, score }) => ({ id, score }));

// Queries at the hot spots (their duplicates tie at the top), a little off them, and random.
function queriesFor(hot, rnd, dim) {
  const qs = [];
  for (let i = 0; i < 24; i++) {
    if (i % 3 === 0) qs.push(Float32Array.from(hot[i % hot.length]));
    else if (i % 3 === 1) qs.push(Float32Array.from(hot[i % hot.length], (x) => x + 0.01 * (rnd() - 0.5)));
    else qs.push(randomVector(rnd, dim));
  }
  return qs;
}

describe('a batch of vector queries', () => {
  for (const dim of [45, 384]) {
    const { store, hot, rnd, years } = adversarialStore(dim, dim);
    const qs = queriesFor(hot, rnd, dim);
    const rankings = qs.map((vector) => fullRanking(store, years, vector));

    test(`dimension ${dim}: every list equals the full ranking, ties by id, for k from 1 to past n`, async () => {
      for (const k of [1, 5, 7, 64, 400, N + 3]) {
        const together = await Promise.all(qs.map((vector) => store.query({ vector, k })));
        together.forEach((hits, i) => assert.deepEqual(brief(hits), expected(rankings[i], k), `query ${i}, k ${k}`));
        // The smallest pass that is screened: two queries.
        const pair = await Promise.all(qs.slice(0, 2).map((vector) => store.query({ vector, k })));
        pair.forEach((hits, i) => assert.deepEqual(brief(hits), expected(rankings[i], k), `pair ${i}, k ${k}`));
      }
    });

    test(`dimension ${dim}: filters, unnormalized queries, a zero query and hybrids in the same batch`, async () => {
      const where = { year: { gte: 2015 } };
      const asked = [
        ...qs.map((vector) => ({ vector, k: 9, where })),
        ...qs.slice(0, 8).map((vector) => ({ vector: Float32Array.from(vector, (x) => x * 1e3), k: 6, normalize: false })),
        { vector: new Float32Array(dim), k: 4 },
        ...qs.slice(0, 8).map((vector) => ({ vector, text: 'word3 common', k: 10 })),
      ];
      const together = await Promise.all(asked.map((q) => store.query(q)));
      const alone = [];
      for (const q of asked) alone.push(await store.query(q));
      assert.deepEqual(together, alone);
      qs.forEach((vector, i) => assert.deepEqual(brief(together[i]), expected(rankings[i], 9, (r) => r.year >= 2015)));
      qs.slice(0, 8).forEach((vector, i) => {
        const unnormalized = store.searchVector(Float32Array.from(vector, (x) => x * 1e3), N, false);
        const best = Math.max(...unnormalized.map((r) => r.score));
        assert.equal(together[qs.length + i][0].score, best);
      });
      assert.ok(together.every((hits) => hits.length > 0));
    });
  }

  test('a store opened from a snapshot answers a batch as the store it was saved from', async (t) => {
    const { store, hot, rnd, years } = adversarialStore(40, 7);
    const qs = queriesFor(hot, rnd, 40);
    const rankings = qs.map((vector) => fullRanking(store, years, vector));
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vecfuse-screen-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const file = path.join(dir, 'store.vfs');
    await store.save(file);
    for (const mode of ['map', 'read']) {
      const opened = await VectorStore.open(file, { mode });
      const together = await Promise.all(qs.map((vector) => opened.query({ vector, k: 12 })));
      together.forEach((hits, i) => assert.deepEqual(brief(hits), expected(rankings[i], 12), `${mode}, query ${i}`));
    }
  });
});
