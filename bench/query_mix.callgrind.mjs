#!/usr/bin/env node
// Instructions that the benchmarks' query mix costs, counted by callgrind: a figure that does not
// move with the machine's load, for telling whether a change of the code made queries dearer.
//
//   node bench/query_mix.callgrind.mjs                      this build (build/Release)
//   node bench/query_mix.callgrind.mjs --addon other.node   another build of the addon
//   node bench/query_mix.callgrind.mjs --root DIR           the package in DIR (a checkout of
//                                                           another revision, built there)
//   Options: --n 2000 (documents)  --dim 384  --tmp DIR (scratch; default the system's)
//
// The seeded corpus of bench/corpus.mjs is written once (outside callgrind); then, under
// `valgrind --tool=callgrind` with VECFUSE_THREADS=0 (every job on the JavaScript thread, so the
// count does not depend on how threads meet), one Node process adds it, document by document in
// file order, and runs the mix of bench/search.bench.js (searchVector, searchHybrid, searchBM25)
// and of query() (vector, keyword, hybrid, with a where of each size, candidates and explain).
// Only the calls of the mix are counted (callgrind's --toggle-collect on the addon's entry points
// of a search and of a query's settling), inclusive of what they call. Prints the count (Ir), the part of it spent in the
// addon's own code (the figure to compare: the rest is the engine's, which moves with its
// garbage collector by a percent or so from run to run) and the mix's result checksum; two
// builds that answer alike print the same checksum.
//
// Valgrind must be able to run the build: a build tuned for a processor with AVX-512 is not
// (valgrind 3.19 does not decode it), so count a portable build (VECFUSE_PORTABLE=1, whose
// kernels pick AVX2 at run time under valgrind). Compare two revisions by building each so, in
// a checkout of its own, and passing --root.

import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { corpusDir } from './common.mjs';

const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : fallback;
};
const n = Number(option('--n', 2000));
const dim = Number(option('--dim', 384));
const scratch = option('--tmp', path.join(os.tmpdir(), 'vecfuse-bench'));
const dir = path.join(scratch, `query-mix-${n}-${dim}`);
const counts = { vq: 20, tq: 40, hq: 20 };

// The functions whose calls are counted (inclusive): the synchronous searches, and the query()
// path from its call through its settling.
const COUNTED = [
  '*VectorStoreWrapper::SearchVector*', '*VectorStoreWrapper::SearchBM25*', '*VectorStoreWrapper::SearchHybrid*',
  'QueryAsync*', 'DispatchQueries*', '*SettleOperation*', 'SettleNext*',
];

async function runMix() {
  const { createRequire } = await import('node:module');
  const root = option('--root', null);
  const { VectorStore } = createRequire(import.meta.url)(root ? path.resolve(root) : '..');
  const queries = JSON.parse(fs.readFileSync(`${dir}.queries.json`, 'utf8'));
  // The documents in file order, one by one: a load's parse threads would add them in an order
  // that varies from run to run, and with it the ties and the work of every ranking.
  const store = new VectorStore(dim);
  for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort()) {
    for (const d of JSON.parse(fs.readFileSync(path.join(dir, file), 'utf8'))) store.addDocument(d);
  }
  store.finalize();
  const hash = createHash('sha256');
  const keep = (hits) => hash.update(JSON.stringify(hits.map((h) => [h.id, h.score])));
  const vectors = queries.vector_queries.map((q) => Float32Array.from(q.vec));
  const texts = queries.text_queries.map((q) => q.text);
  const hybrids = queries.hybrid_queries.map((q) => ({ vector: Float32Array.from(q.vec), text: q.text }));
  for (const v of vectors) keep(store.searchVector(v, 10));
  for (const h of hybrids) keep(store.searchHybrid(h.vector, h.text, 10));
  for (const t of texts) keep(store.searchBM25(t).slice(0, 10));
  for (const vector of vectors) keep(await store.query({ vector, k: 10 }));
  for (const text of texts) keep(await store.query({ text, k: 10 }));
  for (const { vector, text } of hybrids) keep(await store.query({ vector, text, k: 10, candidates: 50 }));
  // A where that keeps a few documents (scored on their own) and one that keeps half (scanned).
  const few = { n: { lt: 3 } };
  const half = { category: { in: ["c0", "c1", "c2", "c3"] } };
  for (const where of [few, half]) {
    for (const vector of vectors.slice(0, 5)) keep(await store.query({ vector, k: 10, where }));
    for (const { vector, text } of hybrids.slice(0, 5)) keep(await store.query({ vector, text, k: 10, where, explain: true }));
    for (const text of texts.slice(0, 5)) keep(await store.query({ text, k: 10, where }));
  }
  keep(await Promise.all(vectors.slice(0, 8).map((vector) => store.query({ vector, k: 10 }))));
  console.log(`checksum ${hash.digest('hex').slice(0, 16)}`);
}

// The instructions spent in the addon's own code (self cost of its functions), from callgrind's
// output: the engine's share of the counted calls moves with when its collector runs, the
// addon's does not.
function addonCost(text) {
  const objects = new Map();
  let inAddon = false;
  let skipCall = false;
  let total = 0;
  for (const line of text.split('\n')) {
    // An object is named where it is first mentioned, as the object of a function (ob=) or of a
    // callee (cob=), and by its number after that.
    const ob = /^(c?)ob=\((\d+)\)(?: (.*))?$/.exec(line);
    if (ob) {
      if (ob[3] !== undefined) objects.set(ob[2], ob[3]);
      if (!ob[1]) inAddon = /vecfuse\.node$/.test(objects.get(ob[2]) ?? '');
      continue;
    }
    if (line.startsWith('calls=')) {
      skipCall = true;  // the next cost line is the call's inclusive cost
      continue;
    }
    if (!/^[+\-*0-9]/.test(line)) continue;
    if (skipCall) {
      skipCall = false;
      continue;
    }
    if (inAddon) total += Number(line.trim().split(/\s+/)[1] ?? 0);
  }
  return total;
}

if (argv.includes('--run')) {
  await runMix();
} else {
  corpusDir(dir, { n, dim, ...counts });
  const out = path.join(scratch, `query-mix.${process.pid}.callgrind`);
  const env = { ...process.env, VECFUSE_THREADS: '0' };
  const root = option('--root', null);
  const addon = option('--addon', root ? path.join(root, 'build', 'Release', 'vecfuse.node') : null);
  if (addon) env.VECFUSE_ADDON = path.resolve(addon);
  const args = ['--tool=callgrind', `--callgrind-out-file=${out}`, '--collect-atstart=no',
    ...COUNTED.map((f) => `--toggle-collect=${f}`),
    process.execPath, fileURLToPath(import.meta.url), '--run', '--n', String(n), '--dim', String(dim), '--tmp', scratch,
    ...(root ? ['--root', path.resolve(root)] : [])];
  const run = spawnSync('valgrind', args, { env, encoding: 'utf8', maxBuffer: 1 << 26 });
  if (run.error) throw run.error;
  if (run.status !== 0) {
    process.stderr.write(run.stderr);
    process.exit(1);
  }
  const text = fs.readFileSync(out, 'utf8');
  fs.rmSync(out, { force: true });
  const totals = /^(?:summary|totals):\s+(\d+)/m.exec(text);
  console.log(`documents ${n}, dimension ${dim}, ${os.cpus().length} cores (pool of 0 workers: all on one thread)`);
  console.log(run.stdout.trim());
  console.log(`Ir ${totals ? totals[1] : 'unknown'} (everything the counted calls ran, the engine and its collector included)`);
  console.log(`Ir of the addon ${addonCost(text)} (the instructions of vecfuse.node itself: the figure to compare)`);
}
