#!/usr/bin/env node
'use strict';

// Prints a SHA-256 digest of the answers of one addon (the file given) over a seeded store:
// 5,000 documents of 100 dimensions and texts from a 400-word vocabulary, every searchVector and
// searchHybrid at k = 25 and searchBM25 (all matches) of 60 seeded queries, and the same vectors
// asked of query() 20 at a time (one pass for the batch, screened by the 8-bit copy where the
// processor has an integer kernel for it), each result's id and the bits of its score. Two builds that do the same single-precision operations in the same order (the x86-64
// and arm64 addons) print the same digest; scripts/arm64.js compares them.
//
//   node scripts/search_digest.js <addon.node>

const crypto = require('node:crypto');
const path = require('node:path');

// Through the package's JavaScript, which hands the addon what it needs when it loads.
process.env.VECFUSE_ADDON = path.resolve(process.argv[2]);
const { VectorStore } = require(path.join(__dirname, '..'));

// xorshift32: the same numbers on every platform.
let state = 0x9e3779b9;
const next = () => {
  state ^= state << 13;
  state >>>= 0;
  state ^= state >>> 17;
  state ^= state << 5;
  state >>>= 0;
  return state / 0x100000000;
};
const DIM = 100;
const N = 5000;
const words = Array.from({ length: 400 }, (_, i) => `w${i.toString(36)}${'aeiou'[i % 5]}`);
const text = (n) => Array.from({ length: n }, () => words[Math.floor(next() ** 2 * words.length)]).join(' ');
const vector = () => Array.from({ length: DIM }, () => next() * 2 - 1);

const store = new VectorStore(DIM);
for (let i = 0; i < N; i++) store.addDocument({ id: `d${i}`, text: text(5 + Math.floor(next() * 40)), metadata: { embedding: vector(), n: i } });
store.finalize();

const hash = crypto.createHash('sha256');
const score = new DataView(new ArrayBuffer(8));
// Equal scores come out in no defined order: each list is hashed in order of score, then id.
const add = (results) => {
  const sorted = [...results].sort((a, b) => b.score - a.score || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  for (const r of sorted) {
    score.setFloat64(0, r.score);
    hash.update(`${r.id}:${Buffer.from(score.buffer).toString('hex')};`);
  }
  hash.update('\n');
};
let answers = 0;
const vectors = [];
for (let q = 0; q < 60; q++) {
  const v = Float32Array.from(vector());
  const t = text(1 + (q % 4));
  add(store.searchVector(v, 25));
  add(store.searchBM25(t));
  add(store.searchHybrid(v, t, 25));
  vectors.push(v);
  answers += 3;
}

(async () => {
  for (let b = 0; b < vectors.length; b += 20) {
    const batch = await Promise.all(vectors.slice(b, b + 20).map((v) => store.query({ vector: v, k: 25 })));
    for (const hits of batch) add(hits);
    answers += batch.length;
  }
  console.log(`${hash.digest('hex')} (${answers} searches of ${N} documents)`);
})();
