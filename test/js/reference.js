'use strict';

// Plain JavaScript models of the store's three rankings, to check its results against.

const { seeded } = require('./support');

const f = Math.fround;

// Unit length in single precision, squares summed in element order; a sum at or below the
// float nearest to 1e-10, or one that overflowed, gives way to the length in double precision.
function normalized(values) {
  let sum = 0;
  for (const x of values) sum = f(sum + f(x * x));
  if (!(sum > f(1e-10)) || sum === Infinity) {
    const length = Math.sqrt(values.reduce((s, x) => s + x * x, 0));
    return length > 0 ? Float32Array.from(values, (x) => f(x / length)) : Float32Array.from(values);
  }
  const r = f(1 / f(Math.sqrt(sum)));
  return Float32Array.from(values, (x) => f(x * r));
}

function dot(a, b) {
  let s = 0;
  for (let i = 0; i < a.length; i++) s += a[i] * b[i];
  return s;
}

const byScore = (a, b) => b.score - a.score;

// [{ id, score }] of the k documents with the largest dot product with the normalized query.
function vectorRanking(docs, query, k) {
  const q = normalized(query);
  return docs
    .map((d) => ({ id: d.id, score: dot(normalized(d.metadata.embedding), q) }))
    .sort(byScore)
    .slice(0, k);
}

// BM25+ score of every document holding a query term, in the store's order of operations.
function bm25Scores(docs, queryTerms, { k1 = 1.2, b = 0.75, delta = 1 } = {}) {
  const termLists = docs.map((d) => d.text.toLowerCase().split(/\s+/).filter(Boolean));
  const avgdl = termLists.reduce((n, t) => n + t.length, 0) / docs.length;
  const scores = new Map();
  for (const term of queryTerms) {
    const df = termLists.filter((t) => t.includes(term)).length;
    const idf = Math.log((docs.length - df + 0.5) / (df + 0.5) + 1.0);
    termLists.forEach((t, i) => {
      const tf = t.filter((x) => x === term).length;
      if (tf === 0) return;
      const r = (t.length / avgdl) * b + (1 - b);
      const s = (((k1 + 1) * tf) / (r * k1 + tf) + delta) * idf;
      scores.set(docs[i].id, s + (scores.get(docs[i].id) ?? 0));
    });
  }
  return scores;
}

function bm25Ranking(docs, queryTerms, params) {
  return [...bm25Scores(docs, queryTerms, params)].map(([id, score]) => ({ id, score })).sort(byScore);
}

// Weighted reciprocal-rank fusion of the top k of both rankings. Only meaningful when at least
// k documents hold a query term (the store fills the keyword list up with arbitrary others).
function hybridRanking(docs, query, queryTerms, k, vectorWeight = 0.5, keywordWeight = 0.5, params) {
  const top = Math.min(k, docs.length);
  const keyword = bm25Ranking(docs, queryTerms, params)
    .map(({ id, score }) => ({ id, score: f(score) }))
    .slice(0, top);
  const fused = new Map();
  const add = (list, weight) =>
    list.forEach(({ id }, p) => fused.set(id, (1.0 / (p + 60.0 + 1.0)) * weight + (fused.get(id) ?? 0)));
  add(vectorRanking(docs, query, top), vectorWeight);
  add(keyword, keywordWeight);
  return [...fused].map(([id, score]) => ({ id, score })).sort(byScore).slice(0, top);
}

// Seeded documents of dimension dim whose bodies are lowercase words of a small vocabulary;
// document i has 4 + i words, so no two bodies have the same length (no BM25 ties).
const WORDS = ['apple', 'river', 'stone', 'cloud', 'maple', 'ember', 'frost', 'delta', 'lumen', 'quill'];
function randomDocs(seed, count, dim) {
  const rnd = seeded(seed);
  return Array.from({ length: count }, (_, i) => ({
    id: `d${i}`,
    text: Array.from({ length: 4 + i }, () => WORDS[Math.floor(rnd() * rnd() * WORDS.length)]).join(' '),
    metadata: { embedding: Array.from({ length: dim }, () => rnd() * 2 - 1) },
  }));
}

function randomQuery(rnd, dim) {
  return Float32Array.from({ length: dim }, () => rnd() * 2 - 1);
}

// Same ids in the same order, scores within tolerance.
function assertRanking(assert, actual, expected, tolerance) {
  assert.deepEqual(actual.map((r) => r.id), expected.map((r) => r.id));
  actual.forEach((r, i) => {
    assert.ok(Math.abs(r.score - expected[i].score) <= tolerance, `${r.id}: ${r.score} vs ${expected[i].score}`);
  });
}

module.exports = {
  normalized, vectorRanking, bm25Scores, bm25Ranking, hybridRanking, randomDocs, randomQuery, assertRanking, WORDS,
};
