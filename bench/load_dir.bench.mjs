// Bulk loading from a directory: loadDir and loadDirMMap wall time against Node reading and
// JSON.parse-ing the same files on its main thread, documents per second against the ingestion
// of hnswlib-node and LanceDB measured in the same run (bench/peers.mjs, and
// hnswlib-node's addPoint alone from arrays made beforehand, its fastest form), throughput on 1, 2, 4, 8 and all CPUs
// (taskset), and resident memory growth after a load against the corpus's JSON bytes.
//
//   node bench/load_dir.bench.mjs [--n 100000] [--reps 3] [--corpus DIR] [--no-peers] [--json FILE] [--tiny]
//
// The corpus is the seeded one of bench/corpus.mjs (1,000 documents of dimension 384 per file,
// about 5 MiB), written once into DIR (default: the system's temporary folder) and reused. Every measurement runs in a fresh child process, so that each load starts
// from an empty heap and its resident growth is its own. Peers come from bench/node_modules.

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const self = fileURLToPath(import.meta.url);
const require = createRequire(import.meta.url);
const MiB = 1 << 20;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

// ---- Child: one measurement, printed as one JSON line ------------------------------------------

if (process.argv[2] === '--child') {
  const [, , , what, dir] = process.argv;
  const files = fs.readdirSync(dir).filter((f) => f.endsWith('.json')).map((f) => path.join(dir, f));
  const gc = global.gc || (() => {});
  // The module loads before the clock starts, as hnswlib-node's does in its measurement.
  const { VectorStore } = what === 'json-parse' || what === 'hnswlib-addpoint' ? {} : require(path.join(here, '..'));
  gc();
  const before = process.memoryUsage.rss();
  const t0 = process.hrtime.bigint();
  let docs = 0;
  let keep = null;
  if (what === 'json-parse') {
    for (const f of files) docs += JSON.parse(fs.readFileSync(f, 'utf8')).length;
  } else if (what === 'hnswlib-addpoint') {
    // hnswlib-node's ingestion alone: the vectors are read into plain arrays before the clock
    // starts, so only BruteforceSearch.addPoint is timed.
    const { peer } = await import('./common.mjs');
    const hnswlib = peer('hnswlib-node');
    if (!hnswlib) {
      process.stdout.write(JSON.stringify({ what, skipped: 'hnswlib-node not installed' }) + '\n');
      process.exit(0);
    }
    const vectors = [];
    for (const f of files) for (const d of JSON.parse(fs.readFileSync(f, 'utf8'))) vectors.push(d.metadata.embedding);
    const index = new hnswlib.BruteforceSearch('ip', vectors[0].length);
    index.initIndex(vectors.length);
    const start = process.hrtime.bigint();
    for (let i = 0; i < vectors.length; i++) index.addPoint(vectors[i], i);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    process.stdout.write(JSON.stringify({ what, seconds, docs: vectors.length }) + '\n');
    process.exit(0);
  } else {
    keep = new VectorStore(384);
    keep[what](dir);
    docs = keep.size();
  }
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  gc();
  const grown = process.memoryUsage.rss() - before;
  process.stdout.write(JSON.stringify({ what, seconds, docs, grown, finalized: keep ? keep.isFinalized() : null }) + '\n');
  process.exit(0);
}

// ---- Parent ---------------------------------------------------------------------------------

const tiny = process.argv.includes('--tiny');
const n = Number(option('--n', tiny ? 5000 : 100000));
const reps = Number(option('--reps', tiny ? 1 : 3));
const withPeers = !process.argv.includes('--no-peers') && !tiny;
const jsonOut = option('--json', null);
const corpusDir = path.resolve(option('--corpus', process.env.VECFUSE_BENCH_CORPUS || path.join(os.tmpdir(), 'vecfuse-bench', `corpus-n${n}-d384`)));
const cpus = os.availableParallelism ? os.availableParallelism() : os.cpus().length;

function run(cmd, args, options = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 256 << 20, ...options });
  if (r.error) throw r.error;
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} ended with ${r.status ?? r.signal}:\n${r.stderr}`);
  return r;
}

// The corpus, written once; its queries file beside it marks it complete.
{
  const { corpusDir: writeOnce } = await import('./common.mjs');
  fs.mkdirSync(path.dirname(corpusDir), { recursive: true });
  writeOnce(corpusDir, { n, dim: 384 });
}
const files = fs.readdirSync(corpusDir).filter((f) => f.endsWith('.json'));
const corpusBytes = files.reduce((s, f) => s + fs.statSync(path.join(corpusDir, f)).size, 0);

const hasTaskset = spawnSync('taskset', ['-c', '0', 'true']).status === 0;
function measure(what, { cores = null } = {}) {
  const args = ['--expose-gc', self, '--child', what, corpusDir];
  const r = cores && hasTaskset
    ? run('taskset', ['-c', `0-${cores - 1}`, process.execPath, ...args])
    : run(process.execPath, args);
  const m = JSON.parse(r.stdout.trim().split('\n').pop());
  if (m.docs !== n) throw new Error(`${what} saw ${m.docs} of ${n} documents`);
  return m;
}

console.log(`# loadDir: n=${n} dim=384 in ${files.length} files, ${(corpusBytes / MiB).toFixed(1)} MiB of JSON; ` +
  `${cpus} CPUs (nproc), node ${process.version}; medians of ${reps}`);

// Same run, interleaved, so that drift of a shared machine hits all alike.
const samples = { 'json-parse': [], loadDir: [], loadDirMMap: [] };
for (let r = 0; r < reps; r++) for (const what of Object.keys(samples)) samples[what].push(measure(what));
const med = (what, key) => median(samples[what].map((m) => m[key]));
const nodeSeconds = med('json-parse', 'seconds');
const rows = [];
for (const what of ['loadDir', 'loadDirMMap']) {
  const seconds = med(what, 'seconds');
  const grown = med(what, 'grown');
  rows.push({ what, seconds, docsPerSecond: n / seconds, vsNode: seconds / nodeSeconds, growth: grown / corpusBytes });
}
console.log(`Node readFileSync + JSON.parse, main thread: ${nodeSeconds.toFixed(3)} s (${Math.round(n / nodeSeconds)} docs/s)`);
for (const r of rows) {
  console.log(`${r.what}: ${r.seconds.toFixed(3)} s, ${Math.round(r.docsPerSecond)} docs/s, ` +
    `${r.vsNode.toFixed(2)} of Node's time (goal <= 0.25), resident growth ${r.growth.toFixed(2)}x the JSON bytes (goal <= 1.75)`);
}

// Throughput by CPUs: the loader starts one parse thread per logical processor of the machine
// whatever the affinity, so on k CPUs its threads share them.
const scaling = [];
if (hasTaskset) {
  const counts = [...new Set([1, 2, 4, 8, cpus].filter((k) => k <= cpus))];
  for (const k of counts) {
    const s = [];
    for (let r = 0; r < reps; r++) s.push(measure('loadDir', { cores: k }).seconds);
    scaling.push({ cpus: k, seconds: median(s), docsPerSecond: n / median(s) });
  }
  console.log('loadDir by CPUs (taskset): ' + scaling.map((s) => `${s.cpus}: ${Math.round(s.docsPerSecond)} docs/s`).join(', '));
} else {
  console.log('taskset not available: no per-CPU figures');
}

// Peers, once, through bench/peers.mjs (in-memory ingestion of the same corpus).
let peers = null;
if (withPeers) {
  const { measurePeers } = await import('./peers.mjs');
  peers = measurePeers(corpusDir, ['hnswlib-bf', 'lancedb'], { ingestOnly: true })
    .map((r) => ({ peer: r.peer, docsPerSecond: r.docs_per_s, error: r.error }));
}
if (withPeers) {
  // The fastest ingestion hnswlib-node has: addPoint alone, from arrays made beforehand; median
  // of as many runs as ours.
  const ms = [];
  for (let r = 0; r < reps; r++) {
    ms.push(JSON.parse(run(process.execPath, ['--expose-gc', self, '--child', 'hnswlib-addpoint', corpusDir]).stdout.trim().split('\n').pop()));
  }
  if (ms[0].skipped) console.log(`hnswlib-node addPoint: ${ms[0].skipped}`);
  else (peers || (peers = [])).push({ peer: 'hnswlib-node addPoint from ready arrays', docsPerSecond: n / median(ms.map((m) => m.seconds)) });
}
if (peers) {
  const ours = rows[0].docsPerSecond;
  for (const p of peers) {
    if (p.error || !p.docsPerSecond) { console.log(`${p.peer}: ${p.error || 'no figure'}`); continue; }
    console.log(`${p.peer} ingestion: ${Math.round(p.docsPerSecond)} docs/s; loadDir is ${(ours / p.docsPerSecond).toFixed(1)}x (goal >= 10x the fastest)`);
  }
  const fastest = peers.filter((p) => !p.error && p.docsPerSecond).sort((a, b) => b.docsPerSecond - a.docsPerSecond)[0];
  if (fastest) console.log(`fastest peer: ${fastest.peer}; loadDir is ${(ours / fastest.docsPerSecond).toFixed(1)}x its rate (goal >= 10x)`);
}

if (jsonOut) {
  fs.writeFileSync(jsonOut, JSON.stringify({ n, files: files.length, corpusBytes, cpus, reps, nodeSeconds, rows, scaling, peers, samples }, null, 1));
}
