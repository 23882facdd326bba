// What the analyzers cost: loadDir wall time of the seeded benchmark corpus with 'simple',
// 'unicode' and 'english', and the median time of a 2-3 word keyword query({ text, k: 10 }) on
// each loaded store, as ratios against 'simple' measured in the same run.
//
//   node bench/analyzers.bench.mjs [--n 100000] [--reps 3] [--rounds 20] [--queries-only] [--corpus DIR] [--tiny]
//
// The corpus and its 200 text queries come from bench/corpus.mjs (80-120-word Zipfian bodies,
// dimension 384, 1,000 documents a file), written once into DIR and reused. Each load runs in a
// fresh child process, the analyzers interleaved so that drift of a shared machine hits all
// alike (the order rotating from round to round); the queries run in one more child that holds a
// store per analyzer and asks each query of each store in turn, in orders where each store comes
// after each other store equally often (--rounds rounds of the 200 queries after a warm-up
// round). The query figure of an analyzer is
// the median over all (round, query) pairs of its time over 'simple''s for the same query in the
// same round; beside it stand the documents each query matches (the postings its ranking walks)
// and the time of the same queries on a one-document store (the path without postings). A second
// 'simple' store is measured the same way as a control: its ratio is what the method gives two
// equal stores on this machine.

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

// Child, queries: a store per analyzer, and beside each a store of one document with the same
// analyzer, where a query's words match nothing: its time is the query's path without any
// posting to score (cutting the text, the terms' lookups, the hop to the pool and back). Each
// round asks every query of every store back to back, the store asked first rotating, and each
// query's time on an analyzer is set against its time on 'simple' in the same round: the median
// of those ratios is robust to the drift of a shared machine, which moves both times of a pair.
if (process.argv[2] === '--queries') {
  const [, , , dir, queriesFile, rounds] = process.argv;
  const { VectorStore } = require(path.join(here, '..'));
  const queries = JSON.parse(fs.readFileSync(queriesFile, 'utf8')).text_queries.map((q) => q.text);
  // A second 'simple' store, measured as the others: what the method gives two equal stores.
  const kinds = [...ANALYZERS, 'simple'];
  const labels = [...ANALYZERS, 'control'];
  const stores = kinds.map((analyzer) => {
    const store = new VectorStore(384, { analyzer });
    store.loadDir(dir);
    return store;
  });
  const empties = kinds.map((analyzer) => {
    const store = new VectorStore(384, { analyzer });
    store.addDocument({ id: 'x', text: 'x', metadata: { embedding: new Array(384).fill(1) } });
    store.finalize();
    return store;
  });
  // The documents each query matches: the postings a query of that analyzer walks.
  const matches = stores.map((store) => queries.map((text) => store.searchBM25(text).length));
  const time = async (store, text) => {
    const start = process.hrtime.bigint();
    const found = await store.query({ text, k: 10 });
    return [Number(process.hrtime.bigint() - start) / 1e6, found.length];
  };
  for (const text of queries) for (const store of [...stores, ...empties]) await store.query({ text, k: 10 });
  // The orders of the four stores within a query: each store comes in each place once and
  // after each other store once (a Williams square). A query runs faster after one of the same
  // analyzer (its code and tables still in cache); a plain rotation put 'simple' always after
  // the control, 'simple' too, and so favoured it.
  const BALANCED = [[0, 1, 3, 2], [1, 2, 0, 3], [2, 3, 1, 0], [3, 0, 2, 1]];
  const ms = kinds.map(() => []);
  const emptyMs = kinds.map(() => []);
  const ratios = kinds.map(() => []);
  const perMatchRatios = kinds.map(() => []);
  const hits = kinds.map(() => 0);
  for (let r = 0; r < Number(rounds); r++) {
    for (const [j, text] of queries.entries()) {
      const t = [];
      for (let step = 0; step < stores.length; step++) {
        const i = BALANCED[(j + r) % stores.length][step];
        const [spent, found] = await time(stores[i], text);
        t[i] = spent;
        ms[i].push(spent);
        hits[i] += found;
        emptyMs[i].push((await time(empties[i], text))[0]);
      }
      for (let i = 0; i < stores.length; i++) {
        ratios[i].push(t[i] / t[0]);
        perMatchRatios[i].push(t[i] / matches[i][j] / (t[0] / matches[0][j]));
      }
    }
  }
  process.stdout.write(JSON.stringify(labels.map((analyzer, i) => ({
    analyzer,
    queryMs: median(ms[i]),
    ratio: median(ratios[i]),
    emptyMs: median(emptyMs[i]),
    matches: median(matches[i]),
    matchRatio: median(matches[i].map((m, j) => m / matches[0][j])),
    perMatchRatio: median(perMatchRatios[i]),
    hits: hits[i],
    queries: queries.length,
  }))) + '\n');
  process.exit(0);
}

const tiny = process.argv.includes('--tiny');
const n = Number(option('--n', tiny ? 5000 : 100000));
const reps = Number(option('--reps', tiny ? 1 : 3));
const rounds = Number(option('--rounds', tiny ? 2 : 20));
const skipLoads = process.argv.includes('--queries-only');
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

console.log(`# analyzers: n=${n} dim=384 (bench/corpus.mjs), ${cpus} CPUs (os.availableParallelism), ` +
  `load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}, node ${process.version}`);
console.log(`# command: node bench/analyzers.bench.mjs --n ${n} --reps ${reps} --rounds ${rounds}${skipLoads ? ' --queries-only' : ''}`);
const loads = Object.fromEntries(ANALYZERS.map((a) => [a, []]));
for (let r = 0; r < (skipLoads ? 0 : reps); r++) {
  for (let step = 0; step < ANALYZERS.length; step++) {
    const a = ANALYZERS[(r + step) % ANALYZERS.length];  // each analyzer in each place of the order
    const m = child(['--load', a, dir]);
    if (m.docs !== n) throw new Error(`${a} loaded ${m.docs} of ${n} documents`);
    loads[a].push(m.loadSeconds);
  }
}
const queries = Object.fromEntries(child(['--queries', dir, queriesFile, String(rounds)]).map((q) => [q.analyzer, q]));
const load = (a) => median(loads[a]);
const fixed = (x, digits) => (Number.isFinite(x) ? x.toFixed(digits) : '-');
if (!skipLoads) {
  console.log(`loadDir, median of ${reps} loads each (fresh processes, interleaved):`);
  for (const a of ANALYZERS) console.log(`  ${a.padEnd(8)} ${fixed(load(a), 3)} s  ${fixed(load(a) / load('simple'), 2)}x simple`);
}
console.log(`query({ text, k: 10 }) of 2-3 words, ${rounds} rounds of the ${queries.simple.queries} queries, interleaved per query:`);
for (const a of ANALYZERS) {
  const q = queries[a];
  console.log(`  ${a.padEnd(8)} median ${q.queryMs.toFixed(3)} ms; per-query ratio to simple, median ${q.ratio.toFixed(3)}; ` +
    `without postings (one-document store) ${(q.emptyMs * 1000).toFixed(1)} us; ` +
    `documents matched, median ${q.matches} (${q.matchRatio.toFixed(3)}x simple's per query), ` +
    `time per document matched ${q.perMatchRatio.toFixed(3)}x simple's; hits ${q.hits}`);
}
{
  const c = queries.control;
  console.log(`  control  a second 'simple' store: median ${c.queryMs.toFixed(3)} ms; per-query ratio to simple, median ${c.ratio.toFixed(3)} ` +
    '(what this measure gives two equal stores)');
}
const headline = [];
if (!skipLoads) headline.push(`english loadDir ${fixed(load('english') / load('simple'), 2)}x simple (goal <= 1.3)`);
headline.push(`english keyword query ${queries.english.ratio.toFixed(3)}x simple, median of per-query ratios (goal <= 1.0; ` +
  `a second simple store ${queries.control.ratio.toFixed(3)}x)`);
console.log(headline.join('; '));
