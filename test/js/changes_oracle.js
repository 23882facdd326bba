'use strict';

// The oracle of documents that change: a model of the live documents in their order of arrival,
// a fresh store built from them, and the comparison of every kind of query between the changed
// store and the fresh one.

const assert = require('node:assert/strict');

const { VectorStore } = require('./support');

// The live documents of a store as add, upsert and delete leave them, in order of arrival.
class LiveModel {
  constructor() {
    this.docs = [];
  }
  add(docs) {
    for (const d of docs) this.docs.push(d);
  }
  upsert(docs) {
    for (const d of docs) {
      this.docs = this.docs.filter((x) => x.id !== d.id);
      this.docs.push(d);
    }
  }
  // Removes those keep(doc) picks; the number removed.
  remove(picked) {
    const before = this.docs.length;
    this.docs = this.docs.filter((d) => !picked(d));
    return before - this.docs.length;
  }
  fresh(dimension, options) {
    const store = new VectorStore(dimension, options);
    for (const d of this.docs) store.addDocument(d);
    store.finalize();
    return store;
  }
}

// Synchronous results compared where their order is defined: the same scores, bit for bit, and
// per score the same documents, but for the last score of a list cut at k (which of several
// tied documents enter is not defined there).
function sameSyncResults(actual, expected, k, what) {
  assert.deepEqual(actual.map((r) => r.score), expected.map((r) => r.score), `${what}: scores`);
  const groups = (list) => {
    const map = new Map();
    for (const r of list) {
      const key = Object.is(r.score, -0) ? '-0' : String(r.score);
      if (!map.has(key)) map.set(key, []);
      map.get(key).push(`${r.id}\u0000${r.text}\u0000${r.metadata_json}`);
    }
    return map;
  };
  const a = groups(actual);
  const e = groups(expected);
  const cut = k !== undefined && expected.length === k ? String(expected[expected.length - 1].score) : null;
  for (const [score, ids] of e) {
    if (score === cut) continue;
    assert.deepEqual(a.get(score).sort(), ids.sort(), `${what}: documents of score ${score}`);
  }
}

// Every kind of query on store and on fresh: query() results equal (ids, order, scores, fields,
// explain), the synchronous searches as sameSyncResults says, size() and get() equal.
async function assertSameAnswers(store, fresh, { vectors, texts, wheres, ids, k = 5, step = '' }) {
  assert.equal(store.size(), fresh.size(), `${step}: size`);
  const asked = [];
  for (const vector of vectors) {
    asked.push({ vector, k });
    for (const where of wheres) asked.push({ vector, k, where });
  }
  for (const text of texts) {
    asked.push({ text, k });
    asked.push({ text, k: 1 });
    for (const where of wheres) asked.push({ text, k, where });
    for (const vector of vectors.slice(0, 2)) {
      asked.push({ vector, text, k, explain: true, fields: ['text', 'metadata', 'metadata_json'] });
      asked.push({ vector, text, k, candidates: k + 3, explain: true, weights: { vector: 0.3, keyword: 0.7 } });
      for (const where of wheres) asked.push({ vector, text, k, where, explain: true });
    }
  }
  asked.push({ vector: vectors[0], k, fields: ['embedding', 'metadata_json'] });
  // Together, so that vector queries share passes (and the screen, on a store large enough).
  const [got, want] = await Promise.all([
    Promise.all(asked.map((q) => store.query(q))),
    Promise.all(asked.map((q) => fresh.query(q))),
  ]);
  for (let i = 0; i < asked.length; i++) {
    assert.deepStrictEqual(got[i], want[i], `${step}: query ${JSON.stringify(asked[i], (key, v) => (v instanceof Float32Array ? '<vector>' : v))}`);
  }
  for (const vector of vectors) {
    sameSyncResults(store.searchVector(vector, k), fresh.searchVector(vector, k), k, `${step}: searchVector`);
  }
  for (const text of texts) {
    sameSyncResults(store.searchBM25(text), fresh.searchBM25(text), undefined, `${step}: searchBM25 ${text}`);
    // The synchronous hybrid search's keyword list orders equal scores in no defined order
    // (and fills up with documents of score 0 when fewer than k match), which moves the fused
    // scores: compared only when its top k + 1 keyword scores are distinct and positive.
    const keyword = fresh.searchBM25(text).slice(0, k + 1);
    if (keyword.length > k && keyword.every((r, i) => i === 0 || r.score !== keyword[i - 1].score)) {
      sameSyncResults(store.searchHybrid(vectors[0], text, k), fresh.searchHybrid(vectors[0], text, k), k,
                      `${step}: searchHybrid ${text}`);
    }
  }
  assert.deepStrictEqual(await store.get(ids), await fresh.get(ids), `${step}: get`);
  assert.deepStrictEqual(await store.get(ids, { fields: ['embedding', 'metadata_json', 'text'] }),
                         await fresh.get(ids, { fields: ['embedding', 'metadata_json', 'text'] }), `${step}: get embeddings`);
}

module.exports = { LiveModel, assertSameAnswers, sameSyncResults };
