'use strict';

// Stores and queries that sit on the bounds of the 8-bit screen of vector passes, and the lists
// they must answer, for the tests of screened passes (batch_screen, lone_screen).

const { VectorStore, seeded } = require('./support');

// Documents of an adversarial store: above the size from which passes are screened.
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

module.exports = { N, randomVector, adversarialStore, fullRanking, expected, brief, queriesFor };
