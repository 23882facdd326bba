// Snapshots: open() of a saved store against loadDir of the same documents, the first query after
// an open against a warm one, save() throughput against dd writing the same bytes (both flushed to
// the disk), the file's size against the store's resident memory, and the memory of 4 worker
// threads and of 4 processes holding one opened store against 1.
//
//   node --expose-gc bench/snapshot.bench.mjs [--n 1000000] [--save-n 100000] [--share-n 100000]
//        [--reps 3] [--only open,save,share] [--json FILE] [--tiny]
//
// The corpora are the seeded ones of bench/corpus.mjs (dimension 384, 1,000 documents per file),
// written once into $TMPDIR/vecfuse-bench and reused; so is the snapshot, rewritten each run.
// Every measurement runs in a fresh child process. The page cache is warm (the file was just
// written): open and first-query figures are those of a file in memory, not of a cold disk.
// Memory is read from /proc/self/smaps_rollup: Rss counts a shared file page in every process
// (and in every mapping of it), Pss divides it among them; both are reported.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { corpusDir, median } from './common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const self = fileURLToPath(import.meta.url);
const require = createRequire(import.meta.url);
const packageRoot = path.join(here, '..');
const MiB = 1 << 20;
const argv = process.argv.slice(2);
const arg = (name, fallback) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : fallback);
const gc = global.gc || (() => {});
const now = () => performance.now();

// The process's memory from /proc/self/smaps_rollup, in bytes (Rss, Pss, Pss_Anon, Pss_File, ...).
function smapsRollup() {
  const out = {};
  try {
    for (const line of fs.readFileSync('/proc/self/smaps_rollup', 'utf8').split('\n')) {
      const m = /^(\w+):\s+(\d+) kB/.exec(line);
      if (m) out[m[1]] = Number(m[2]) * 1024;
    }
  } catch {}
  return out;
}

// ---- Children ---------------------------------------------------------------------------------

// A filtered keyword query names two fields of the corpus's metadata; the store that is saved has
// read them (its columns are in the file), so an opened store's first filtered query reads no
// metadata text.
const WHERE = { category: { in: ['c1', 'c6'] }, shard: { gte: 250 } };
const QUERY_KINDS = {
  vector: (q) => ({ vector: Float32Array.from(q.vector_queries[0].vec), k: 10 }),
  keyword: (q) => ({ text: q.text_queries[0].text, k: 10 }),
  hybrid: (q) => ({ vector: Float32Array.from(q.hybrid_queries[0].vec), text: q.hybrid_queries[0].text, k: 10 }),
  filtered: (q) => ({ text: q.text_queries[0].text, k: 10, where: WHERE }),
};
function queriesOf(q, kind, count) {
  const list = kind === 'vector' ? q.vector_queries : kind === 'hybrid' ? q.hybrid_queries : q.text_queries;
  return list.slice(1, 1 + count).map((x) => ({ ...(x.vec ? { vector: Float32Array.from(x.vec) } : {}), ...(x.text ? { text: x.text } : {}), k: 10,
    ...(kind === 'filtered' ? { where: WHERE } : {}) }));
}
// Median of the warm queries of a kind (after two rounds to warm up), in ms.
async function warm(store, q, kind) {
  const list = queriesOf(q, kind, 20);
  for (let r = 0; r < 2; r++) for (const x of list) await store.query(x);
  const times = [];
  for (const x of list) {
    const t = now();
    await store.query(x);
    times.push(now() - t);
  }
  return median(times);
}

async function child(role, args) {
  const { VectorStore } = require(packageRoot);
  const print = (x) => process.stdout.write(JSON.stringify(x) + '\n');
  if (role === 'load') {
    // loadDir of a corpus; with a file, saves the store there afterwards (reps times).
    const [dir, queriesFile, file, saves] = args;
    const q = JSON.parse(fs.readFileSync(queriesFile, 'utf8'));
    gc();
    const before = smapsRollup();
    const t0 = now();
    const store = new VectorStore(384);
    store.loadDir(dir);
    const seconds = (now() - t0) / 1000;
    gc();
    const after = smapsRollup();
    const out = { seconds, docs: store.size(), grownRss: after.Rss - before.Rss, grownAnon: after.Anonymous - before.Anonymous };
    out.warm = { vector: await warm(store, q, 'vector'), hybrid: await warm(store, q, 'hybrid') };
    // The first filtered query reads its fields from every document's metadata text (what a
    // store opened from a file without them pays); the file then holds their columns.
    const tf = now();
    await store.query(QUERY_KINDS.filtered(q));
    out.firstFilteredMs = now() - tf;
    out.warm.filtered = await warm(store, q, 'filtered');
    if (file) {
      out.saves = [];
      for (let r = 0; r < Number(saves || 1); r++) {
        const t = now();
        await store.save(file);
        out.saves.push((now() - t) / 1000);
      }
      out.bytes = fs.statSync(file).size;
    }
    print(out);
  } else if (role === 'open') {
    // open(); then the first query of a kind and warm ones.
    const [file, verify, mode, kind, queriesFile, warmUp] = args;
    const q = JSON.parse(fs.readFileSync(queriesFile, 'utf8'));
    const first = QUERY_KINDS[kind](q);
    // The process's own first query (its code compiled, the module's threads started) is paid
    // on a small store of its own, so that the first query of the opened store pays only for the
    // open; the first query of a fresh process is measured too.
    if (warmUp === 'true') {
      const small = new VectorStore(384);
      for (let i = 0; i < 50; i++) small.addDocument({ id: `w${i}`, text: q.text_queries[i % q.text_queries.length].text, metadata: { embedding: q.vector_queries[i % q.vector_queries.length].vec } });
      small.finalize();
      for (const k of Object.keys(QUERY_KINDS)) for (let r = 0; r < 3; r++) await small.query(QUERY_KINDS[k](q));
    }
    const t0 = now();
    const store = await VectorStore.open(file, { verify: verify === 'true', mode });
    const openMs = now() - t0;
    const t1 = now();
    await store.query(first);
    const firstMs = now() - t1;
    const warmMs = await warm(store, q, kind);
    const t2 = now();
    await store.query(first);
    const againMs = now() - t2;
    print({ openMs, firstMs, againMs, warmMs, docs: store.size() });
  } else if (role === 'hold') {
    // Opens the file (or not) in `workers` worker threads (0: on the main thread), queries every
    // kind so that the pages a query reads are in, reports the process's memory once all are
    // done, and waits for standard input to close.
    const [file, workers, withStore, queriesFile, mode] = args;
    const q = JSON.parse(fs.readFileSync(queriesFile, 'utf8'));
    const base = smapsRollup();
    const use = async (s) => { for (const kind of Object.keys(QUERY_KINDS)) await warm(s, q, kind); };
    let keep = null;
    const held = [];
    if (Number(workers) === 0) {
      if (withStore === 'true') {
        keep = await VectorStore.open(file, { mode });
        await use(keep);
      }
    } else {
      const { Worker } = await import('node:worker_threads');
      const source = `
        const { parentPort, workerData } = require('node:worker_threads');
        const { VectorStore } = require(${JSON.stringify(packageRoot)});
        const fs = require('node:fs');
        (async () => {
          if (workerData.withStore) {
            const q = JSON.parse(fs.readFileSync(workerData.queriesFile, 'utf8'));
            const s = await VectorStore.open(workerData.file, { mode: workerData.mode });
            globalThis.keep = s;
            for (const list of [q.vector_queries, q.text_queries, q.hybrid_queries]) {
              for (const x of list.slice(0, 20)) await s.query({ ...(x.vec ? { vector: Float32Array.from(x.vec) } : {}), ...(x.text ? { text: x.text } : {}), k: 10 });
            }
          }
          parentPort.postMessage('ready');
          setInterval(() => {}, 1 << 30); // stays, holding its store, until the process ends
        })();`;
      await Promise.all(Array.from({ length: Number(workers) }, () => new Promise((resolve, reject) => {
        const w = new Worker(source, { eval: true, workerData: { file, withStore: withStore === 'true', queriesFile, mode } });
        held.push(w);
        w.once('message', resolve);
        w.once('error', reject);
      })));
    }
    gc();
    print({ base, held: smapsRollup() });
    process.stdin.resume();
    process.stdin.on('end', () => process.exit(0));
  }
}

if (argv[0] === '--child') {
  await child(argv[1], argv.slice(2));
  if (argv[1] !== 'hold') process.exit(0);
} else {
  await main();
}

// ---- Parent -----------------------------------------------------------------------------------

function run(args) {
  const r = spawnSync(process.execPath, ['--expose-gc', self, '--child', ...args], { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`child ${args.join(' ')} ended with ${r.status ?? r.signal}:\n${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

// Starts count holders at once; once every one has reported, reads their figures and ends them.
async function holders(count, args) {
  const children = Array.from({ length: count }, () => spawn(process.execPath, ['--expose-gc', self, '--child', 'hold', ...args], { stdio: ['pipe', 'pipe', 'inherit'] }));
  const reports = await Promise.all(children.map((c) => new Promise((resolve, reject) => {
    let out = '';
    c.stdout.on('data', (b) => {
      out += b;
      if (out.includes('\n')) resolve(JSON.parse(out.split('\n')[0]));
    });
    c.on('close', (code) => reject(new Error(`holder ended with ${code}`)));
  })));
  for (const c of children) c.stdin.end();
  await Promise.all(children.map((c) => new Promise((resolve) => c.on('close', resolve))));
  return reports;
}

function dd(file, bytes) {
  const count = Math.max(1, Math.round(bytes / (4 * MiB)));
  const t = now();
  const r = spawnSync('dd', ['if=/dev/zero', `of=${file}`, 'bs=4M', `count=${count}`, 'conv=fdatasync'], { encoding: 'utf8' });
  const seconds = (now() - t) / 1000;
  fs.rmSync(file, { force: true });
  if (r.status !== 0) throw new Error(`dd: ${r.stderr}`);
  return { seconds, bytes: count * 4 * MiB };
}

async function main() {
  const tiny = argv.includes('--tiny');
  const n = Number(arg('--n', tiny ? 5000 : 1000000));
  const saveN = Number(arg('--save-n', tiny ? 5000 : 100000));
  const shareN = Number(arg('--share-n', tiny ? 5000 : 100000));
  const reps = Number(arg('--reps', tiny ? 1 : 3));
  const only = new Set(arg('--only', 'open,save,share').split(','));
  const jsonOut = arg('--json', null);
  const cpus = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  const root = path.join(os.tmpdir(), 'vecfuse-bench');
  fs.mkdirSync(root, { recursive: true });
  const corpus = (count) => {
    const dir = path.join(root, `corpus-n${count}-d384`);
    corpusDir(dir, { n: count, dim: 384 });
    return { dir, queriesFile: `${dir}.queries.json` };
  };
  const snapshotOf = (count) => path.join(root, `snapshot-n${count}-d384.vfs`);
  const result = { cpus, node: process.version, n, saveN, shareN, reps };
  const gb = (bytes, seconds) => bytes / seconds / 1e9;
  console.log(`# snapshot: ${cpus} CPUs (nproc), node ${process.version}; medians of ${reps}; page cache warm`);
  console.log(`# command: node --expose-gc bench/snapshot.bench.mjs ${argv.join(' ')}`);

  if (only.has('open')) {
    const { dir, queriesFile } = corpus(n);
    const file = snapshotOf(n);
    const loads = [];
    for (let r = 0; r < reps; r++) loads.push(run(['load', dir, queriesFile, ...(r === 0 ? [file, '1'] : [])]));
    const bytes = loads[0].bytes;
    const loadS = median(loads.map((l) => l.seconds));
    // Mode 'read' copies the whole file into memory: measured for files below 2 GiB (or with --read).
    const withRead = bytes < 2 * 1024 * MiB || argv.includes('--read');
    const configs = [[false, 'map'], [true, 'map'], ...(withRead ? [[false, 'read'], [true, 'read']] : [])];
    const open = {};
    for (const [verify, mode] of configs) {
      for (const kind of Object.keys(QUERY_KINDS)) {
        const xs = [];
        const fresh = [];
        for (let r = 0; r < reps; r++) {
          xs.push(run(['open', file, String(verify), mode, kind, queriesFile, 'true']));
          if (!verify && mode === 'map') fresh.push(run(['open', file, String(verify), mode, kind, queriesFile, 'false']));
        }
        open[`${mode} verify=${verify} ${kind}`] = {
          openMs: median(xs.map((x) => x.openMs)), firstMs: median(xs.map((x) => x.firstMs)), warmMs: median(xs.map((x) => x.warmMs)),
          ...(fresh.length ? { freshOpenMs: median(fresh.map((x) => x.openMs)), freshFirstMs: median(fresh.map((x) => x.firstMs)), freshWarmMs: median(fresh.map((x) => x.warmMs)) } : {}),
        };
      }
    }
    const o = (mode, verify) => median(Object.keys(QUERY_KINDS).map((k) => open[`${mode} verify=${verify} ${k}`].openMs));
    const rss = median(loads.map((l) => l.grownRss));
    Object.assign(result, { open, loadSeconds: loadS, snapshotBytes: bytes, storeRss: rss, loadWarm: loads[0].warm });
    console.log(`n=${n}: loadDir ${loadS.toFixed(2)} s; snapshot ${(bytes / MiB).toFixed(0)} MiB, written in ${loads[0].saves[0].toFixed(2)} s (${gb(bytes, loads[0].saves[0]).toFixed(2)} GB/s)`);
    for (const [verify, mode] of configs) {
      const ms = o(mode, verify);
      console.log(`open ${mode} verify=${verify}: ${ms.toFixed(1)} ms = ${(ms / 1000 / loadS).toFixed(4)} of loadDir (goal <= 0.1${mode === 'map' && !verify ? ', well under 500 ms' : ''})`);
    }
    console.log(`verify costs ${(o('map', true) - o('map', false)).toFixed(0)} ms on a mapped file (${gb(bytes, (o('map', true) - o('map', false)) / 1000).toFixed(1)} GB/s of checksums)`);
    for (const kind of Object.keys(QUERY_KINDS)) {
      for (const [verify, mode] of configs) {
        const x = open[`${mode} verify=${verify} ${kind}`];
        console.log(`first ${kind} query after open (${mode}, verify=${verify}): ${x.firstMs.toFixed(2)} ms, warm ${x.warmMs.toFixed(2)} ms: ${(x.firstMs / x.warmMs).toFixed(2)}x (goal <= 3x)`);
      }
      const x = open[`map verify=false ${kind}`];
      console.log(`  ... in a fresh process (its first query of all, the module's threads not started): open ${x.freshOpenMs.toFixed(1)} ms, ` +
        `first ${kind} query ${x.freshFirstMs.toFixed(2)} ms, warm ${x.freshWarmMs.toFixed(2)} ms: ${(x.freshFirstMs / x.freshWarmMs).toFixed(2)}x`);
    }
    console.log(`first filtered query of the loaded store (its two fields read from the metadata texts): ${median(loads.map((l) => l.firstFilteredMs)).toFixed(1)} ms, warm ${loads[0].warm.filtered.toFixed(2)} ms; ` +
      `after open (mapped, no verify; the fields' columns from the file): ${open['map verify=false filtered'].firstMs.toFixed(2)} ms`);
    console.log(`warm queries of the loaded store: vector ${loads[0].warm.vector.toFixed(2)} ms, hybrid ${loads[0].warm.hybrid.toFixed(2)} ms ` +
      `(opened, mapped: ${open['map verify=false vector'].warmMs.toFixed(2)} and ${open['map verify=false hybrid'].warmMs.toFixed(2)} ms)`);
    console.log(`snapshot size ${(bytes / MiB).toFixed(0)} MiB = ${(bytes / rss).toFixed(3)}x the store's resident growth on loadDir (${(rss / MiB).toFixed(0)} MiB; goal <= 1.1x)`);
  }

  if (only.has('save')) {
    const { dir, queriesFile } = corpus(saveN);
    const file = path.join(root, `save-n${saveN}.vfs`);
    const l = run(['load', dir, queriesFile, file, String(reps + 1)]);
    const saveS = median(l.saves.slice(1));
    const dds = [];
    for (let r = 0; r < reps; r++) dds.push(dd(path.join(root, 'dd.tmp'), l.bytes));
    const ddS = median(dds.map((d) => d.seconds));
    const ddBytes = dds[0].bytes;
    fs.rmSync(file, { force: true });
    Object.assign(result, { save: { bytes: l.bytes, seconds: saveS, all: l.saves, ddSeconds: ddS, ddBytes, storeRss: l.grownRss } });
    console.log(`save n=${saveN}: ${(l.bytes / MiB).toFixed(0)} MiB in ${saveS.toFixed(3)} s = ${gb(l.bytes, saveS).toFixed(2)} GB/s (goal >= 1 GB/s, or the disk's rate); ` +
      `dd conv=fdatasync of ${(ddBytes / MiB).toFixed(0)} MiB: ${ddS.toFixed(3)} s = ${gb(ddBytes, ddS).toFixed(2)} GB/s; save/dd rate ${(gb(l.bytes, saveS) / gb(ddBytes, ddS)).toFixed(2)}`);
    console.log(`snapshot size ${(l.bytes / MiB).toFixed(0)} MiB = ${(l.bytes / l.grownRss).toFixed(3)}x the store's resident growth on loadDir (${(l.grownRss / MiB).toFixed(0)} MiB; goal <= 1.1x)`);
  }

  if (only.has('share')) {
    const { dir, queriesFile } = corpus(shareN);
    const file = snapshotOf(shareN);
    if (!(only.has('open') && shareN === n)) run(['load', dir, queriesFile, file, '1']);
    const share = {};
    const mem = (r) => ({ rss: r.held.Rss, pss: r.held.Pss, pssAnon: r.held.Pss_Anon, pssFile: r.held.Pss_File, privateDirty: r.held.Private_Dirty });
    const sum = (rs, key) => rs.reduce((s, r) => s + mem(r)[key], 0);
    for (const mode of ['map', 'read']) {
      // Threads: one process whose 1 or 4 workers hold a store, against the same without stores.
      const w = {};
      for (const k of [1, 4]) {
        for (const withStore of [true, false]) {
          const xs = [];
          for (let r = 0; r < reps; r++) xs.push(mem((await holders(1, [file, String(k), String(withStore), queriesFile, mode]))[0]));
          w[`${k} ${withStore}`] = { rss: median(xs.map((x) => x.rss)), pss: median(xs.map((x) => x.pss)), pssAnon: median(xs.map((x) => x.pssAnon)) };
        }
      }
      // Processes: 1 or 4 at once, each holding the store, against the same number holding none.
      const p = {};
      for (const k of [1, 4]) {
        for (const withStore of [true, false]) {
          const xs = [];
          for (let r = 0; r < reps; r++) {
            const rs = await holders(k, [file, '0', String(withStore), queriesFile, mode]);
            xs.push({ rss: sum(rs, 'rss'), pss: sum(rs, 'pss'), pssAnon: sum(rs, 'pssAnon') });
          }
          p[`${k} ${withStore}`] = { rss: median(xs.map((x) => x.rss)), pss: median(xs.map((x) => x.pss)), pssAnon: median(xs.map((x) => x.pssAnon)) };
        }
      }
      share[mode] = { workers: w, processes: p };
      // The goal compares the process (or the processes together) holding 4 with 1; the stores'
      // part is the same less the same number of workers or processes that hold none.
      const line = (label, t) => {
        const f = (key) => {
          const one = t['1 true'][key];
          const four = t['4 true'][key];
          const storeOne = one - t['1 false'][key];
          const storeFour = four - t['4 false'][key];
          return `${key} ${(one / MiB).toFixed(0)} -> ${(four / MiB).toFixed(0)} MiB (${(four / one).toFixed(2)}x; the stores' part ` +
            `${(storeOne / MiB).toFixed(0)} -> ${(storeFour / MiB).toFixed(0)} MiB, ${(storeFour / storeOne).toFixed(2)}x)`;
        };
        console.log(`${label}, mode ${mode}, 1 -> 4 holding the store (goal <= 1.3x): ${f('rss')}; ${f('pss')}; of it anonymous: ${f('pssAnon')}`);
      };
      line(`n=${shareN} worker threads of one process`, w);
      line(`n=${shareN} processes, summed`, p);
    }
    result.share = share;
  }
  if (jsonOut) fs.writeFileSync(jsonOut, JSON.stringify(result, null, 1));
}
