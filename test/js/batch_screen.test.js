'use strict';

// Many vector queries at once are answered by one pass that screens the documents with an 8-bit
// copy of the embeddings before scoring the few that can still rank: the lists must be those of
// the full single-precision ranking, bit for bit, on data made to sit on the bounds.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { VectorStore } = require('./support');
const { N, adversarialStore, fullRanking, expected, brief, queriesFor } = require('./screen_support');

describe('a batch of vector queries', () => {
  for (const dim of [45, 384]) {
    const { store, hot, rnd, years } = adversarialStore(dim, dim);
    const qs = queriesFor(hot, rnd, dim);
    const rankings = qs.map((vector) => fullRanking(store, years, vector));

    test(`dimension ${dim}: every list equals the full ranking, ties by id, for k from 1 to past n`, async () => {
      for (const k of [1, 5, 7, 64, 400, N + 3]) {
        const together = await Promise.all(qs.map((vector) => store.query({ vector, k })));
        together.forEach((hits, i) => assert.deepEqual(brief(hits), expected(rankings[i], k), `query ${i}, k ${k}`));
        // A pass of two queries.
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
