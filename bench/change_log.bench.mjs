// Stores opened for writing: what a durable write costs. One-document upserts awaited one after
// another (each its own commit: a write and an fdatasync of the log) and from 64 writers at once
// (their writes share commits: group commit), each beside `dd oflag=dsync` writing blocks of the
// same size to the same disk, as many times, in the same run; the open of a snapshot with a log
// of changed documents to replay, against the read-only open of the same snapshot; checkpoint
// against save of the same store.
//
//   node --expose-gc bench/change_log.bench.mjs [--writes 1000] [--writers 64] [--per-writer 40]
//        [--open-n 1000000] [--changed 100000] [--reps 3] [--only single,writers,open] [--tiny]
//
// Documents are the seeded ones of bench/corpus.mjs (dimension 384). The log lives in $TMPDIR
// (VECFUSE_BENCH_DIR to put it elsewhere): the figures are those of that file system's disk.

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Corpus } from './corpus.mjs';
import { median } from './common.mjs';

const self = fileURLToPath(import.meta.url);
const require = createRequire(import.meta.url);
const { VectorStore } = require('..');
const argv = process.argv.slice(2);
const arg = (name, fallback) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : fallback);
const tiny = argv.includes('--tiny');
const only = arg('--only', 'single,writers,open').split(',');
const reps = Number(arg('--reps', tiny ? 1 : 3));
const now = () => performance.now();
const DIM = 384;
const base = process.env.VECFUSE_BENCH_DIR || os.tmpdir();

const corpus = new Corpus({ n: 2_000_000, dim: DIM });
function documentOf(i, salt = 0) {
  const embedding = new Float32Array(DIM);
  corpus.embeddingInto(i, embedding);
  if (salt) embedding[0] += salt * 1e-3;
  return { id: corpus.id(i), text: corpus.textOf(i), metadata: { ...corpus.metadataOf(i), embedding } };
}

// dd writing count blocks of bytes each, every one synced (oflag=dsync), into dir: writes/s.
// Appending to a new file, as `dd oflag=dsync` does, and over a file of zeros of that length
// written first (conv=notrunc), as the log writes its commits into zeros it wrote ahead.
function ddRate(dir, bytes, count, { over = false } = {}) {
  const file = path.join(dir, 'dd.bin');
  if (over) spawnSync('dd', ['if=/dev/zero', `of=${file}`, `bs=${bytes}`, `count=${count}`, 'conv=fsync'], { encoding: 'utf8' });
  const r = spawnSync('dd', ['if=/dev/zero', `of=${file}`, `bs=${bytes}`, `count=${count}`, 'oflag=dsync', ...(over ? ['conv=notrunc'] : [])], { encoding: 'utf8' });
  fs.rmSync(file, { force: true });
  const m = /copied, ([\d.]+) s/.exec(r.stderr);
  return m ? count / Number(m[1]) : NaN;
}

// Where the last commit of the log ends (the file holds zeros past it): its header, then
// records of a 40-byte header and a payload padded to 8 bytes.
function logEnd(file) {
  const bytes = fs.readFileSync(file);
  let at = 64;
  while (at + 40 <= bytes.length && bytes.readUInt32LE(at + 24) !== 0) at += 40 + Math.ceil(bytes.readUInt32LE(at + 16) / 8) * 8;
  return at;
}

function freshDir() {
  return fs.mkdtempSync(path.join(base, 'vecfuse-log-bench-'));
}

async function writerStore(dir) {
  return VectorStore.open(path.join(dir, 'store.vfs'), { writable: true, dimension: DIM, checkpointBytes: 1 << 30 });
}

// One writer, writes upserts of one document each, awaited one after another: upserts/s and the
// log's bytes per write.
async function single(writes) {
  const dir = freshDir();
  try {
    const store = await writerStore(dir);
    for (let i = 0; i < 20; i++) await store.upsert([documentOf(i)]);  // warm-up
    const log = path.join(dir, 'store.vfs.log');
    const before = logEnd(log);
    const t = now();
    for (let i = 0; i < writes; i++) await store.upsert([documentOf(100 + i)]);
    const seconds = (now() - t) / 1000;
    const recordBytes = Math.round((logEnd(log) - before) / writes);
    return { rate: writes / seconds, recordBytes, dd: ddRate(dir, recordBytes, writes), ddOver: ddRate(dir, recordBytes, writes, { over: true }) };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// writers writers at once, each perWriter upserts of one document awaited one after another:
// documents/s, the commits' mean size.
async function concurrent(writers, perWriter) {
  const dir = freshDir();
  try {
    const store = await writerStore(dir);
    for (let i = 0; i < 20; i++) await store.upsert([documentOf(i)]);
    const log = path.join(dir, 'store.vfs.log');
    const before = logEnd(log);
    const t = now();
    await Promise.all(Array.from({ length: writers }, async (_, w) => {
      for (let i = 0; i < perWriter; i++) await store.upsert([documentOf(1000 + w * perWriter + i)]);
    }));
    const seconds = (now() - t) / 1000;
    const docs = writers * perWriter;
    const recordBytes = Math.round((logEnd(log) - before) / docs);
    const groups = Math.max(20, Math.round(docs / writers));
    return { rate: docs / seconds, recordBytes, dd: ddRate(dir, recordBytes, Math.min(docs, 2000)),
             ddGroup: ddRate(dir, recordBytes * writers, groups), ddGroupOver: ddRate(dir, recordBytes * writers, groups, { over: true }) };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Child: the timings of one store at dir: the open for writing (the log replayed), the read-only
// open, checkpoint and save.
async function openChild(dir) {
  const file = path.join(dir, 'store.vfs');
  let t = now();
  const reader = await VectorStore.open(file);
  const readOnly = now() - t;
  void reader;
  t = now();
  const store = await VectorStore.open(file, { writable: true });
  const writable = now() - t;
  const report = store.openReport;
  // save before and after the checkpoint, so that neither side has the page cache's help alone.
  const saves = [];
  const saveCopy = async () => {
    const start = now();
    await store.save(path.join(dir, 'copy.vfs'));
    saves.push(now() - start);
    fs.rmSync(path.join(dir, 'copy.vfs'), { force: true });
  };
  await saveCopy();
  t = now();
  await store.checkpoint();
  const checkpoint = now() - t;
  await saveCopy();
  console.log(JSON.stringify({ readOnly, writable, report, save: (saves[0] + saves[1]) / 2, saves, checkpoint, size: store.size() }));
}

// A snapshot of n documents with a log of changed upserted documents (in calls of 1,000), then
// each rep in a child: opened for writing (a checkpoint at its end makes the next rep's log
// empty, so the log is written again before each).
async function openBench(n, changed) {
  const dir = freshDir();
  try {
    // Each step in a child of its own, so that no process holds more than one store at a time.
    const made = spawnSync(process.execPath, ['--expose-gc', self, '--make-snapshot', dir, String(n)], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
    if (made.status !== 0) throw new Error(`snapshot writer failed: ${made.stdout}`);
    const runs = [];
    for (let r = 0; r < reps; r++) {
      const writer = spawnSync(process.execPath, ['--expose-gc', self, '--make-log', dir, String(n), String(changed), String(r + 1)], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
      if (writer.status !== 0) throw new Error(`log writer failed: ${writer.stdout}`);
      const child = spawnSync(process.execPath, ['--expose-gc', self, '--open-child', dir], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
      if (child.status !== 0) throw new Error(`open child failed: ${child.stdout}`);
      runs.push(JSON.parse(child.stdout.trim().split('\n').pop()));
    }
    return { runs, logBytes: null };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Child: the snapshot of n documents at dir.
async function makeSnapshot(dir, n) {
  const store = new VectorStore(DIM);
  const BATCH = 10000;
  for (let i = 0; i < n; i += BATCH) {
    const docs = [];
    for (let j = i; j < Math.min(n, i + BATCH); j++) docs.push(documentOf(j));
    await store.add(docs);
  }
  store.finalize();
  await store.save(path.join(dir, 'store.vfs'));
}

// Child: changed upserts (of documents of the snapshot, changed by salt) logged beside dir's store.
async function makeLog(dir, n, changed, salt) {
  const store = await VectorStore.open(path.join(dir, 'store.vfs'), { writable: true, checkpointBytes: Number.MAX_SAFE_INTEGER });
  for (let i = 0; i < changed; i += 1000) {
    const docs = [];
    for (let j = i; j < Math.min(changed, i + 1000); j++) docs.push(documentOf((j * 7919) % n, salt));
    await store.upsert(docs);
  }
  console.log(fs.statSync(path.join(dir, 'store.vfs.log')).size);
}

if (argv[0] === '--make-snapshot') {
  await makeSnapshot(argv[1], Number(argv[2]));
} else if (argv[0] === '--open-child') {
  await openChild(argv[1]);
} else if (argv[0] === '--make-log') {
  await makeLog(argv[1], Number(argv[2]), Number(argv[3]), Number(argv[4]));
} else {
  const command = `node --expose-gc bench/change_log.bench.mjs ${argv.join(' ')}`.trim();
  console.log(`# ${command}  (${os.availableParallelism()} cores, log in ${base})`);
  if (only.includes('single')) {
    const writes = Number(arg('--writes', tiny ? 50 : 1000));
    const rounds = [];
    for (let r = 0; r < reps; r++) rounds.push(await single(writes));
    const rate = median(rounds.map((x) => x.rate));
    const dd = median(rounds.map((x) => x.dd));
    const ddOver = median(rounds.map((x) => x.ddOver));
    console.log(`one writer, one-document upserts awaited in turn: ${rate.toFixed(0)}/s (goal >= 1000); `
      + `dd oflag=dsync of ${Math.round(median(rounds.map((x) => x.recordBytes)))} B blocks (the record's size): ${dd.toFixed(0)}/s appending, `
      + `${ddOver.toFixed(0)}/s over zeros; ratio to the latter ${(rate / ddOver).toFixed(2)}`);
  }
  if (only.includes('writers')) {
    const writers = Number(arg('--writers', 64));
    const perWriter = Number(arg('--per-writer', tiny ? 4 : 40));
    const rounds = [];
    for (let r = 0; r < reps; r++) rounds.push(await concurrent(writers, perWriter));
    const rate = median(rounds.map((x) => x.rate));
    console.log(`${writers} writers, one-document upserts: ${rate.toFixed(0)} documents/s (goal >= 50000); `
      + `dd oflag=dsync of ${median(rounds.map((x) => x.recordBytes))} B blocks: ${median(rounds.map((x) => x.dd)).toFixed(0)}/s, `
      + `of ${writers} records' blocks: ${median(rounds.map((x) => x.ddGroup)).toFixed(0)}/s appending, `
      + `${median(rounds.map((x) => x.ddGroupOver)).toFixed(0)}/s over zeros (${(median(rounds.map((x) => x.ddGroupOver)) * writers).toFixed(0)} records/s)`);
  }
  if (only.includes('open')) {
    const n = Number(arg('--open-n', tiny ? 2000 : 1_000_000));
    const changed = Number(arg('--changed', tiny ? 200 : 100_000));
    const { runs } = await openBench(n, changed);
    const m = (key) => median(runs.map((x) => x[key]));
    console.log(`open of a ${n}-document snapshot with a log of ${changed} changed documents: ${m('writable').toFixed(0)} ms (goal <= 1000; `
      + `read-only open ${m('readOnly').toFixed(0)} ms; ${runs[0].report.recordsReplayed} records replayed)`);
    console.log(`checkpoint of it: ${m('checkpoint').toFixed(0)} ms; save of it to another path: ${m('save').toFixed(0)} ms `
      + `(the mean of one before and one after: ${runs.map((x) => x.saves.map((v) => v.toFixed(0)).join(' and ')).join('; ')}); ratio ${(m('checkpoint') / m('save')).toFixed(2)} (goal <= 1)`);
  }
}
