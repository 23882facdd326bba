// Two builds of the addon on the same corpus and queries in the same run: each round runs both,
// one child process each, in alternating order; a child times one load() of the corpus (the
// asynchronous directory load) and then the searchVector queries, the figure of a round being
// the median time of its queries; the results are the medians over the rounds of each build's
// figures and of the ratios within a round.
//
//   node bench/portable_build.bench.mjs [--pair prebuilt|posix] [--candidate <addon>] [--n 100000] [--rounds 7]
//                                       [--threads 0,all] [--tiny]
//
// --pair prebuilt (the default): the portable prebuilt addon of the linux-x64-gnu platform
// package (build-packages/, made by npm run build:prebuilt: -march=x86-64-v2, the dot product's
// clones chosen at run time) against this clone's build from source (build/Release, -march=native
// unless VECFUSE_PORTABLE=1). --pair posix: the build with VECFUSE_POSIX_ONLY=1 (build-posix/,
// made by npm run test:posix: every platform call through its POSIX fallback, the path of a macOS
// or BSD build) against build/Release, both for this processor.
//
// --threads: the sizes of the module's thread pool to compare at (VECFUSE_THREADS of the
// children; 0 runs each scan on the calling thread alone, "all" is the default pool, one worker
// per core). One thread shows the instruction set alone; all threads, what a user sees.

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { corpusDir, median } from './common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.join(here, '..');
const option = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
};

// ---- Child: loads one addon, times the vector queries, prints one JSON line ----
if (process.argv[2] === '--child') {
  const [, , , addonPath, dir, queriesFile] = process.argv;
  process.env.VECFUSE_ADDON = addonPath;
  const { VectorStore } = (await import('node:module')).createRequire(import.meta.url)(path.join(root, 'index.js'));
  const queries = JSON.parse(fs.readFileSync(queriesFile, 'utf8')).vector_queries.map((q) => Float32Array.from(q.vec));
  const store = new VectorStore(queries[0].length);
  const loadStart = process.hrtime.bigint();
  await store.load(dir);
  const loadMs = Number(process.hrtime.bigint() - loadStart) / 1e6;
  // The memory of the process in large pages, where the system says (Linux): what the scans
  // walk their embeddings on.
  let largePagesMiB = null;
  try {
    const kb = /AnonHugePages:\s+(\d+) kB/.exec(fs.readFileSync('/proc/self/smaps_rollup', 'utf8'));
    if (kb) largePagesMiB = Number(kb[1]) / 1024;
  } catch {}
  for (let i = 0; i < Math.min(3, queries.length); i++) store.searchVector(queries[i], 10);
  const ms = [];
  const ids = [];
  for (const q of queries) {
    const start = process.hrtime.bigint();
    const hits = store.searchVector(q, 10);
    ms.push(Number(process.hrtime.bigint() - start) / 1e6);
    ids.push(hits.map((h) => h.id).join(','));
  }
  console.log(JSON.stringify({ ms: median(ms), loadMs, largePagesMiB, ids }));
  process.exit(0);
}

const tiny = process.argv.includes('--tiny');
const n = Number(option('--n', tiny ? 2000 : 100000));
const rounds = Number(option('--rounds', tiny ? 1 : 7));
const dim = 384;
const vq = tiny ? 5 : 50;
const teams = option('--threads', tiny ? 'all' : '0,all').split(',');

const pair = option('--pair', 'prebuilt');
const native = path.join(root, 'build', 'Release', 'vecfuse.node');
const candidate = pair === 'posix'
  ? { label: 'POSIX-only', file: path.join(root, 'build-posix', 'Release', 'vecfuse.node'), make: 'npm run test:posix' }
  : { label: 'prebuilt', file: path.join(root, 'build-packages', `${os.platform()}-${os.arch()}-gnu`, 'prebuilds', `${os.platform()}-${os.arch()}`, 'vecfuse.napi.glibc.node'), make: 'npm run build:prebuilt' };
// --candidate <addon>: another build of the same pair's kind in its place (a variant under study).
if (option('--candidate', null)) candidate.file = path.resolve(option('--candidate', null));
const prebuilt = fs.existsSync(candidate.file) ? candidate.file : null;
const goals = pair === 'posix' ? { search: 1.1, load: 1.2 } : { search: 1.05, load: null };
console.log(`# load() and searchVector(q, 10): ${candidate.label} addon against the build from source; n=${n}, dim ${dim}, ` +
  `${vq} queries, ${rounds} rounds, ${os.availableParallelism()} CPUs, node ${process.version}; medians`);
if (!prebuilt || !fs.existsSync(native)) {
  console.log(`not measured: ${!prebuilt ? `no ${path.relative(root, candidate.file)} (${candidate.make} makes it)` : ''}` +
    `${!prebuilt && !fs.existsSync(native) ? '; ' : ''}${!fs.existsSync(native) ? 'no build/Release/vecfuse.node (npm run build)' : ''}`);
  process.exit(0);
}

const dir = path.join(os.tmpdir(), 'vecfuse-bench', `corpus-n${n}-d${dim}-q${vq}`);
fs.mkdirSync(path.dirname(dir), { recursive: true });
corpusDir(dir, { n, dim, vq, tq: 1, hq: 1 });

function measure(addon, team) {
  const env = { ...process.env };
  if (team === 'all') delete env.VECFUSE_THREADS;
  else env.VECFUSE_THREADS = team;
  const out = spawnSync(process.execPath, [fileURLToPath(import.meta.url), '--child', addon, dir, `${dir}.queries.json`],
    { encoding: 'utf8', maxBuffer: 64 << 20, env });
  if (out.status !== 0) throw new Error(`${addon}: ${out.stderr.slice(-800)}`);
  return JSON.parse(out.stdout.trim().split('\n').pop());
}

let same = true;
for (const team of teams) {
  const times = { native: [], prebuilt: [], ratio: [], loadNative: [], loadPrebuilt: [], loadRatio: [], pagesNative: [], pagesPrebuilt: [] };
  for (let r = 0; r < rounds; r++) {
    const order = r % 2 ? ['prebuilt', 'native'] : ['native', 'prebuilt'];
    const got = {};
    for (const which of order) got[which] = measure(which === 'native' ? native : prebuilt, team);
    times.native.push(got.native.ms);
    times.prebuilt.push(got.prebuilt.ms);
    times.ratio.push(got.prebuilt.ms / got.native.ms);
    times.loadNative.push(got.native.loadMs);
    times.loadPrebuilt.push(got.prebuilt.loadMs);
    times.loadRatio.push(got.prebuilt.loadMs / got.native.loadMs);
    times.pagesNative.push(got.native.largePagesMiB);
    times.pagesPrebuilt.push(got.prebuilt.largePagesMiB);
    same &&= got.native.ids.every((ids, i) => ids === got.prebuilt.ids[i]);
  }
  const a = median(times.native);
  const b = median(times.prebuilt);
  const pool = team === 'all' ? `of ${os.availableParallelism()} (all)` : `VECFUSE_THREADS=${team}`;
  console.log(`thread pool ${pool}: searchVector ` +
    `from source (${path.relative(root, native)}) ${a.toFixed(3)} ms, ${candidate.label} (${path.relative(root, prebuilt)}) ${b.toFixed(3)} ms per query; ` +
    `${candidate.label} / from source ${(b / a).toFixed(3)}, median ratio within a round ${median(times.ratio).toFixed(3)} (goal <= ${goals.search})`);
  const la = median(times.loadNative);
  const lb = median(times.loadPrebuilt);
  console.log(`thread pool ${pool}: load() from source ${la.toFixed(1)} ms, ${candidate.label} ${lb.toFixed(1)} ms; ` +
    `${candidate.label} / from source ${(lb / la).toFixed(3)}, median ratio within a round ${median(times.loadRatio).toFixed(3)}` +
    `${goals.load ? ` (goal <= ${goals.load})` : ''}`);
  if (times.pagesNative[0] !== null) {
    console.log(`thread pool ${pool}: memory in large pages after the load, from source ${median(times.pagesNative).toFixed(0)} MiB, ` +
      `${candidate.label} ${median(times.pagesPrebuilt).toFixed(0)} MiB`);
  }
}
console.log(`same top-10 ids for every query in both builds: ${same}`);
if (!same) process.exitCode = 1;
