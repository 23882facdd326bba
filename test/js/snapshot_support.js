'use strict';

// Seeded stores and the answers they give, shared by the snapshot tests that damage files and
// that kill, fill and share them across processes and threads.


const { VectorStore, seeded } = require('./support');

const VOCABULARY = ['river', 'stone', 'cloud', 'maple', 'ember', 'frost', 'delta', 'lumen', 'quill', 'harbor',
  'running', 'runs', 'the', 'of', 'Straße', 'café', 'naïve', '東京', 'graph', 'vector', 'index', 'search'];
const CATEGORIES = ['news', 'paper', 'note', 'mail'];

// count documents of dimension dim drawn from seed: texts from a small vocabulary (so keyword
// queries match many), metadata with a category, a year, tags and a nested object.
function seededDocs(seed, count, dim) {
  const rnd = seeded(seed);
  const pick = (xs) => xs[Math.floor(rnd() * xs.length)];
  return Array.from({ length: count }, (_, i) => ({
    id: `s${seed}-${String(i).padStart(6, '0')}`,
    text: Array.from({ length: 3 + Math.floor(rnd() * 25) }, () => pick(VOCABULARY)).join(' '),
    metadata: {
      embedding: Array.from({ length: dim }, () => rnd() * 2 - 1),
      category: pick(CATEGORIES),
      year: 1990 + Math.floor(rnd() * 35),
      tags: Array.from({ length: Math.floor(rnd() * 3) }, () => pick(CATEGORIES)),
      source: { name: pick(VOCABULARY), page: Math.floor(rnd() * 100) },
    },
  }));
}

const WHERE = { category: { in: ['news', 'note'] }, year: { gte: 2000 } };

// A finalized store of the seeded documents, with BM25 parameters of its own and (after a first
// filtered query) the filter columns of WHERE built, so that a snapshot holds every part.
async function seededStore({ seed = 1, count = 300, dim = 16, analyzer = 'english' } = {}) {
  // One document at a time, so that the entry order, and with it the file, is the same every run.
  const store = new VectorStore(dim, { analyzer });
  for (const d of seededDocs(seed, count, dim)) store.addDocument(d);
  store.finalize();
  store.setBM25Parameters(1.4, 0.6, 0.8);
  await store.query({ vector: queryVectors(seed, 1, dim)[0], k: 1, where: WHERE });
  return store;
}

function queryVectors(seed, count, dim) {
  const rnd = seeded(seed * 7919 + 17);
  return Array.from({ length: count }, () => Float32Array.from({ length: dim }, () => rnd() * 2 - 1));
}

// What a store answers to every kind of query, synchronous and asynchronous, as plain data
// (embeddings as arrays), so that answers compare across threads and processes.
// Without sync, the synchronous keyword and hybrid searches are left out (a keyword search
// returns every document that holds a term, costly on a large store).
async function answersOf(store, dim, { queries = 3, sync = true } = {}) {
  const vectors = queryVectors(3, queries, dim);
  const texts = ['river stone', 'running frost the', 'café naïve', '東京 graph', 'lumen'];
  const out = { size: store.size(), finalized: store.isFinalized(), sync: [], async: [] };
  for (let i = 0; i < queries; i++) {
    const v = vectors[i];
    const t = texts[i % texts.length];
    if (!sync) {
      out.sync.push(store.searchVector(v, 7));
      continue;
    }
    // (The first 50 of a keyword search: it returns every document that holds a term.)
    out.sync.push(store.searchVector(v, 7), store.searchVector(v, 5, false), store.searchBM25(t).slice(0, 50),
      store.searchBM25([t.split(' ')[0]]).slice(0, 50), store.searchHybrid(v, t, 6, 0.3, 0.7), store.search(v, 4, t));
  }
  const hits = await Promise.all(vectors.flatMap((v, i) => [
    store.query({ vector: v, k: 6 }),
    store.query({ text: texts[i % texts.length], k: 6, where: WHERE }),
    store.query({ vector: v, text: texts[(i + 1) % texts.length], k: 5, candidates: 9, explain: true, where: { 'source.page': { lt: 50 } } }),
    store.query({ vector: v, k: 3, fields: ['metadata_json', 'embedding'], where: { tags: 'news' } }),
  ]));
  out.async = hits.map((list) => list.map((h) => (h.embedding ? { ...h, embedding: Array.from(h.embedding) } : h)));
  return out;
}

// XXH3-64 (seed 0) of bytes as 16 hex digits, worked out in the test (xxh3.js), independently of
// the addon's own xxHash.
const { xxh3 } = require('./xxh3');

module.exports = { seededDocs, seededStore, answersOf, queryVectors, WHERE, xxh3 };
