// The frameworks' adapters over a direct query(): what vecfuse/langchain's
// similaritySearchVectorWithScore and vecfuse/llamaindex's query (default mode) add to
// store.query({ vector, k: 10 }) on the same store (the adapter's conversions of the query and
// of the hits into the framework's documents or nodes). Each query vector is asked both ways,
// back to back, in alternating order; the figure is the median of the per-query differences.
//
//   node --expose-gc bench/frameworks.bench.mjs [--n 100000] [--queries 300] [--tiny]
// Needs the frameworks, installed by npm install as devDependencies.

import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { loadCorpus, median } from './common.mjs';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, '..');
const { VecfuseStore } = require(path.join(root, 'lib', 'langchain.js'));
const { VecfuseVectorStore } = require(path.join(root, 'lib', 'llamaindex.js'));
const { Document } = require('@langchain/core/documents');
const { FakeEmbeddings } = require('@langchain/core/utils/testing');
const { TextNode, VectorStoreQueryMode } = require('llamaindex');

const argv = process.argv.slice(2);
const option = (name, fallback) => (argv.includes(name) ? Number(argv[argv.indexOf(name) + 1]) : fallback);
const tiny = argv.includes('--tiny');
const n = tiny ? 2000 : option('--n', 100000);
const queries = tiny ? 20 : option('--queries', 300);
const dim = 384;
const k = 10;

console.log(`# frameworks: n=${n} dim=${dim} k=${k}, ${queries} queries, ${os.availableParallelism()} CPUs, node ${process.version}, load average ${os.loadavg()[0].toFixed(1)}`);
console.log(`# command: node --expose-gc bench/frameworks.bench.mjs --n ${n} --queries ${queries}${tiny ? ' --tiny' : ''}`);

const Corpus = await loadCorpus();
const corpus = new Corpus({ n, dim, seed: 42, vocab: 30000, zipfS: 1.0 });
const vectors = new Array(n);
const texts = new Array(n);
for (let i = 0; i < n; i++) {
  vectors[i] = Array.from(corpus.embeddingInto(i, new Float32Array(dim)));
  texts[i] = corpus.textOf(i);
}

// Query vectors: near documents, as numbers[] (what the frameworks hand a store).
const queryVectors = [];
for (let q = 0; q < queries; q++) {
  const v = corpus.embeddingInto((q * 7919) % n, new Float32Array(dim));
  for (let d = 0; d < dim; d++) v[d] += 0.05 * Math.sin(q + d);
  queryVectors.push(Array.from(v));
}

const CHUNK = 10000;
const lc = new VecfuseStore(new FakeEmbeddings());
for (let first = 0; first < n; first += CHUNK) {
  const last = Math.min(n, first + CHUNK);
  const docs = [];
  for (let i = first; i < last; i++) docs.push(new Document({ pageContent: texts[i], metadata: corpus.metadataOf(i), id: corpus.id(i) }));
  await lc.addVectors(vectors.slice(first, last), docs);
}
const li = new VecfuseVectorStore();
for (let first = 0; first < n; first += CHUNK) {
  const nodes = [];
  for (let i = first; i < Math.min(n, first + CHUNK); i++) {
    nodes.push(new TextNode({ id_: corpus.id(i), text: texts[i], metadata: corpus.metadataOf(i), embedding: vectors[i] }));
  }
  await li.add(nodes);
}
await lc.similaritySearchVectorWithScore(queryVectors[0], k); // finalizes
await li.query({ queryEmbedding: queryVectors[0], similarityTopK: k, mode: VectorStoreQueryMode.DEFAULT });

async function time(fn) {
  const t0 = performance.now();
  await fn();
  return performance.now() - t0;
}

async function compare(label, store, viaAdapter) {
  const direct = (q) => store.query({ vector: Float32Array.from(q), k });
  for (let w = 0; w < Math.min(20, queries); w++) {
    await direct(queryVectors[w]);
    await viaAdapter(queryVectors[w]);
  }
  const diffs = [];
  const directMs = [];
  const adapterMs = [];
  for (let q = 0; q < queries; q++) {
    const v = queryVectors[q];
    let a;
    let b;
    if (q % 2 === 0) {
      b = await time(() => direct(v));
      a = await time(() => viaAdapter(v));
    } else {
      a = await time(() => viaAdapter(v));
      b = await time(() => direct(v));
    }
    diffs.push(a - b);
    directMs.push(b);
    adapterMs.push(a);
  }
  const over = median(diffs);
  console.log(`${label}: ${median(adapterMs).toFixed(3)} ms, query() ${median(directMs).toFixed(3)} ms, the adapter's share ${over >= 0 ? '+' : ''}${over.toFixed(4)} ms `
    + `(median of ${queries} paired queries); goal at most 0.1 ms: ${over <= 0.1 ? 'met' : 'NOT met'}`);
}

await compare('langchain similaritySearchVectorWithScore(k 10)', lc.store, (q) => lc.similaritySearchVectorWithScore(q, k));
await compare('llamaindex query (default mode, k 10)', li.store,
  (q) => li.query({ queryEmbedding: q, similarityTopK: k, mode: VectorStoreQueryMode.DEFAULT }));
