// What the analyzers cost: loadDir wall time of the seeded benchmark corpus with 'simple',
// 'unicode' and 'english', and the median time of a 2-3 word keyword query({ text, k: 10 }) on
// each loaded store, as ratios against 'simple' measured in the same run.
//
//   node bench/analyzers.bench.mjs [--n 100000] [--reps 3] [--corpus DIR] [--tiny]
//
// The corpus and its 200 text queries come from bench/corpus.mjs (80-120-word Zipfian bodies,
// dimension 384, 1,000 documents a file), written once into DIR and reused. Each load runs in a
// fresh child process, the analyzers interleaved so that drift of a shared machine hits all
// alike (the order rotating from round to round); the queries run in one more child that holds a
// store per analyzer and asks each query of each store in turn, the first store rotating (--reps
// rounds of the 200 queries after a warm-up round).

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { corpusDir as writeOnce, median } from './common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const self = fileURLToPath(import.meta.url);
const require = createRequire(import.meta.url);
const ANALYZERS = ['simple', 'unicode', 'english'];

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

// Child, load: one loadDir with one analyzer, timed from an empty heap.
if (process.argv[2] === '--load') {
  const [, , , analyzer, dir] = process.argv;
  const { VectorStore } = require(path.join(here, '..'));
  const store = new VectorStore(384, { analyzer });
  const t0 = process.hrtime.bigint();
  store.loadDir(dir);
  const loadSeconds = Number(process.hrtime.bigint() - t0) / 1e9;
  process.stdout.write(JSON.stringify({ analyzer, docs: store.size(), loadSeconds }) + '\n');
  process.exit(0);
}

// Child, queries: a store per analyzer, then every query on each store in turn, so that drift
// of the machine hits all alike; a warm-up pass first.
if (process.argv[2] === '--queries') {
  const [, , , dir, queriesFile, rounds] = process.argv;
  const { VectorStore } = require(path.join(here, '..'));
  const queries = JSON.parse(fs.readFileSync(queriesFile, 'utf8')).text_queries.map((q) => q.text);
  const stores = ANALYZERS.map((analyzer) => {
    const store = new VectorStore(384, { analyzer });
    store.loadDir(dir);
    return store;
  });
  for (const text of queries) for (const store of stores) await store.query({ text, k: 10 });
  const ms = ANALYZERS.map(() => []);
  const hits = ANALYZERS.map(() => 0);
  for (let r = 0; r < Number(rounds); r++) {
    for (const [j, text] of queries.entries()) {
      // The store asked first changes from query to query, so no analyzer always follows another.
      for (let step = 0; step < stores.length; step++) {
        const i = (j + r + step) % stores.length;
        const start = process.hrtime.bigint();
        const found = await stores[i].query({ text, k: 10 });
        ms[i].push(Number(process.hrtime.bigint() - start) / 1e6);
        hits[i] += found.length;
      }
    }
  }
  process.stdout.write(JSON.stringify(ANALYZERS.map((analyzer, i) => ({ analyzer, queryMs: median(ms[i]), hits: hits[i] }))) + '\n');
  process.exit(0);
}

const tiny = process.argv.includes('--tiny');
const n = Number(option('--n', tiny ? 5000 : 100000));
const reps = Number(option('--reps', tiny ? 1 : 3));
const dir = path.resolve(option('--corpus', path.join(os.tmpdir(), 'vecfuse-bench', `corpus-n${n}-d384`)));
fs.mkdirSync(path.dirname(dir), { recursive: true });
writeOnce(dir, { n, dim: 384 });
const queriesFile = `${dir}.queries.json`;
const cpus = os.availableParallelism ? os.availableParallelism() : os.cpus().length;

function child(args) {
  const r = spawnSync(process.execPath, ['--expose-gc', self, ...args], { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`${args.join(' ')} ended with ${r.status ?? r.signal}:\n${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

console.log(`# analyzers: n=${n} dim=384 (bench/corpus.mjs), ${cpus} CPUs, node ${process.version}; medians of ${reps}`);
console.log(`# command: node bench/analyzers.bench.mjs --n ${n} --reps ${reps}`);
const loads = Object.fromEntries(ANALYZERS.map((a) => [a, []]));
for (let r = 0; r < reps; r++) {
  for (let step = 0; step < ANALYZERS.length; step++) {
    const a = ANALYZERS[(r + step) % ANALYZERS.length];  // each analyzer in each place of the order
    const m = child(['--load', a, dir]);
    if (m.docs !== n) throw new Error(`${a} loaded ${m.docs} of ${n} documents`);
    loads[a].push(m.loadSeconds);
  }
}
const queries = Object.fromEntries(child(['--queries', dir, queriesFile, String(reps)]).map((q) => [q.analyzer, q]));
const load = (a) => median(loads[a]);
const query = (a) => queries[a].queryMs;
for (const a of ANALYZERS) {
  console.log(`${a.padEnd(8)} loadDir ${load(a).toFixed(3)} s (${(load(a) / load('simple')).toFixed(2)}x simple)  ` +
    `query({ text, k: 10 }) median ${query(a).toFixed(3)} ms (${(query(a) / query('simple')).toFixed(2)}x simple)  hits ${queries[a].hits}`);
}
console.log(`english loadDir ${(load('english') / load('simple')).toFixed(2)}x simple (goal <= 1.3); ` +
  `english keyword query ${(query('english') / query('simple')).toFixed(2)}x simple (goal <= 1.0)`);
