// Ingestion from JavaScript: addDocument throughput against hnswlib-node's
// BruteforceSearch.addPoint for the same vectors as plain arrays, with each document's id, text
// and metadata kept in a JavaScript Map beside it (what a user of hnswlib-node keeps to answer
// with documents), resident memory growth against the same documents written as JSON, and
// memory of a loop of dropped stores.
//
//   node --expose-gc bench/add_document.bench.mjs [--n 100000] [--busy 5] [--tiny]
// --busy k keeps k other processes spinning for the whole run (a shared machine), both sides
// timed under it. hnswlib-node: npm_config_nodedir=/usr npm install --prefix bench.

import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadCorpus, median, peer } from './common.mjs';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const { VectorStore } = require(path.join(here, '..'));

const argv = process.argv.slice(2);
const tiny = argv.includes('--tiny');
const loopOnly = argv.includes('--loop');
const n = tiny || loopOnly ? 2000 : Number(argv[argv.indexOf('--n') + 1] || 100000) || 100000;
const dim = 384;
const reps = tiny ? 1 : Number(argv.includes('--reps') ? argv[argv.indexOf('--reps') + 1] : 5);
const busy = argv.includes('--busy') ? Number(argv[argv.indexOf('--busy') + 1]) : 0;
const MiB = 1 << 20;
const gc = global.gc || (() => {});

if (!loopOnly) {
  console.log(`# addDocument: n=${n} dim=${dim}, ${os.availableParallelism()} CPUs, node ${process.version}, `
    + `${busy} spinning processes, load average ${os.loadavg()[0].toFixed(1)}`);
  console.log(`# command: node --expose-gc bench/add_document.bench.mjs --n ${n}${busy ? ` --busy ${busy}` : ''}${tiny ? ' --tiny' : ''}`);
}

const Corpus = await loadCorpus();
const corpus = new Corpus({ n, dim, seed: 42, vocab: 30000, zipfS: 1.0 });
const docs = new Array(n);
const vec = new Float32Array(dim);
let jsonBytes = 0;
for (let i = 0; i < n; i++) {
  corpus.embeddingInto(i, vec, 0);
  docs[i] = { id: corpus.id(i), text: corpus.textOf(i), metadata: { embedding: Array.from(vec) } };
  jsonBytes += Buffer.byteLength(JSON.stringify(docs[i])) + 1;
}

function timeOurs() {
  gc();
  // Made before the clock starts: making a store frees the memory of those dropped before it.
  const store = new VectorStore(dim);
  const before = process.memoryUsage.rss();
  const t0 = process.hrtime.bigint();
  for (const d of docs) store.addDocument(d);
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  gc();
  const grown = process.memoryUsage.rss() - before;
  if (store.size() !== n) throw new Error(`stored ${store.size()} of ${n}`);
  return { seconds, grown };
}

function timeHnsw(hnswlib) {
  gc();
  const t0 = process.hrtime.bigint();
  const ix = new hnswlib.BruteforceSearch('ip', dim);
  ix.initIndex(n);
  const kept = new Map();
  for (let i = 0; i < n; i++) {
    const d = docs[i];
    ix.addPoint(d.metadata.embedding, i);
    kept.set(d.id, { label: i, text: d.text, metadata: d.metadata });
  }
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  if (kept.size !== n) throw new Error(`kept ${kept.size} of ${n}`);
  return seconds;
}

if (!loopOnly) {
const spinners = [];
for (let i = 0; i < busy; i++) spinners.push(spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
process.on('exit', () => spinners.forEach((p) => p.kill()));
const hnswlib = peer('hnswlib-node');
const ours = [], theirs = [], growth = [];
// The two take turns to go first, so that neither always runs on what the other left.
for (let r = 0; r < reps; r++) {
  if (hnswlib && r % 2 === 1) theirs.push(timeHnsw(hnswlib));
  const o = timeOurs();
  ours.push(o.seconds);
  growth.push(o.grown);
  if (hnswlib && r % 2 === 0) theirs.push(timeHnsw(hnswlib));
}
const oursRate = n / median(ours);
console.log(`vecfuse addDocument: ${Math.round(oursRate)} docs/s (median of ${reps})`);
if (hnswlib) {
  const theirRate = n / median(theirs);
  console.log(`hnswlib-node BruteforceSearch.addPoint + Map of documents: ${Math.round(theirRate)} docs/s`);
  console.log(`ratio ours/hnswlib: ${(oursRate / theirRate).toFixed(2)} (goal >= 1)`);
} else {
  console.log('hnswlib-node not installed (cd bench && npm install): no peer figure');
}
for (const p of spinners) p.kill();
// The first round's growth: in later rounds the store of the round before is still being freed
// (its finalizer hands it to the pool) while the next one fills, so their growth says nothing.
const ratio = growth[0] / jsonBytes;
console.log(`resident growth: ${(growth[0] / MiB).toFixed(1)} MiB for ${(jsonBytes / MiB).toFixed(1)} MiB of JSON: ${ratio.toFixed(2)}x (goal <= 1.75; first round)`);

  // The loop of stores runs in a process of its own that holds only its 2,000 documents.
  const child = spawnSync(process.execPath, [fileURLToPath(import.meta.url), '--loop', ...(tiny ? ['--tiny'] : [])], { stdio: 'inherit' });
  if (child.status !== 0) throw new Error(`loop process exited with ${child.status}`);
  process.exit(0);
}

// 100 stores of 2,000 documents each, dropped one after the other, no explicit gc. Node-API
// modules of version 8 have their finalizers run from the event loop after a collection, so the
// loop lets the event loop turn once per store, as a server does between requests; a loop that
// never yields keeps every store until it ends, whatever the collector knows.
const loops = tiny ? 10 : 100;
const perStore = Math.min(2000, n);
const startRss = process.memoryUsage.rss();
let peak = 0;
for (let s = 0; s < loops; s++) {
  const store = new VectorStore(dim);
  for (let i = 0; i < perStore; i++) store.addDocument(docs[(s * perStore + i) % n]);
  peak = Math.max(peak, process.memoryUsage.rss());
  await new Promise(setImmediate);
}
console.log(`${loops} stores x ${perStore} docs without gc(), one event-loop turn per store: peak resident ${(peak / MiB).toFixed(0)} MiB, ${(startRss / MiB).toFixed(0)} MiB before the first store (goal < 1024 MiB)`);
