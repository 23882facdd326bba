#!/usr/bin/env node
// Documents that change, on a store of the generator's corpus (384 dimensions), every ratio
// within one run:
//   delete   delete() of 1,000 ids until its promise resolves; get() of 10 ids against a
//            query({ text, k: 10 })'s round trip (the first delete or get makes the id index:
//            timed apart)
//   upsert   upsert() of 10,000 new versions of stored documents into the store, against add()
//            of the same documents into an empty store, and against LanceDB's mergeInsert of
//            them into a table of the same documents (bench/node_modules)
//   queries  vector, hybrid and keyword (k 10) queries after deleting a random 10%, against the
//            same store after compact()
//   compact  compact() with 20% deleted, against load() of a directory of as many documents;
//            a node:http server's /health p99 under 50 clients while it compacts
//   memory   resident memory after deleting half of the store and compacting, against before
//            (in a process of its own)
//
//   node --expose-gc bench/changes.bench.mjs [--n 1000000] [--only delete,upsert,queries,compact,memory] [--fresh | --paired] [--tiny]

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { corpusDir, loadCorpus, median, peer } from './common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const { VectorStore } = require('..');

const argv = process.argv.slice(2);
const arg = (name, fallback) => {
  const at = argv.indexOf(name);
  return at >= 0 ? argv[at + 1] : fallback;
};
const tiny = argv.includes('--tiny');
const n = Number(arg('--n', tiny ? 20000 : 1000000));
const dim = 384;
const only = new Set(arg('--only', 'delete,upsert,queries,compact,memory').split(','));
// --fresh: queries compares with a fresh store of the live documents, made after the first is
// gone, instead of compact(), which holds both stores at once (two 1M stores do not fit in the
// memory of every machine); alone, as the other parts change the store.
// --paired: the fresh store is made beside the first (both held at once) and the queries of the
// two are taken in turn, each ratio per query; the medians of those ratios are reported.
const paired = argv.includes('--paired');
const fresh = argv.includes('--fresh') || paired;
if (fresh && (only.size !== 1 || !only.has('queries'))) throw new Error('--fresh and --paired go with --only queries');
const fmt = (x, digits = 2) => (x === undefined || Number.isNaN(x) ? 'n/a' : x.toFixed(digits));
const gc = globalThis.gc ?? (() => {});
const now = () => performance.now();
const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
console.log(`# command: node --expose-gc bench/changes.bench.mjs --n ${n}${tiny ? ' --tiny' : ''} --only ${[...only].join(',')}${paired ? ' --paired' : fresh ? ' --fresh' : ''}`);
console.log(`# ${n} documents of ${dim} dimensions, ${cores} CPUs, load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);

const Corpus = await loadCorpus();
const corpus = new Corpus({ n, dim, seed: 42, vocab: 30000, zipfS: 1.0 });

// Document i of the corpus, version v (another text and embedding for v > 0), as add() takes it.
function docOf(i, v = 0) {
  const source = v === 0 ? i : (i * 7919 + v * 104729) % n;
  const embedding = new Float32Array(dim);
  corpus.embeddingInto(source, embedding, 0);
  return { id: corpus.id(i), text: corpus.textOf(source), metadata: { embedding, ...corpus.metadataOf(i) } };
}

async function filledStore(count = n, keep = () => true) {
  const store = new VectorStore(dim);
  const BATCH = 10000;
  for (let first = 0; first < count; first += BATCH) {
    const docs = [];
    for (let i = first; i < Math.min(count, first + BATCH); i++) if (keep(i)) docs.push(docOf(i));
    const report = await store.add(docs);
    if (report.rejected) throw new Error(report.errors[0].message);
  }
  store.finalize();
  return store;
}

// The process's memory in transparent huge pages, where the system tells it (Linux).
function hugePages() {
  try {
    const kb = Number(/AnonHugePages:\s+(\d+) kB/.exec(fs.readFileSync('/proc/self/smaps_rollup', 'utf8'))[1]);
    return `${fmt(kb / 2 ** 20, 2)} GiB`;
  } catch {
    return 'n/a';
  }
}

// A seeded shuffle of [0, count).
function shuffled(count, seed) {
  let a = seed >>> 0;
  const rnd = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = Math.imul(a ^ (a >>> 15), a | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const order = Array.from({ length: count }, (_, i) => i);
  for (let i = count - 1; i > 0; i--) {
    const j = Math.floor(rnd() * (i + 1));
    [order[i], order[j]] = [order[j], order[i]];
  }
  return order;
}

const queries = {
  vector: corpus.queries(tiny ? 10 : 50, 'vec').map((q) => ({ vector: Float32Array.from(q.vec), k: 10 })),
  keyword: corpus.queries(tiny ? 20 : 200, 'text').map((q) => ({ text: q.text, k: 10 })),
  hybrid: corpus.queries(tiny ? 10 : 50, 'hybrid').map((q) => ({ vector: Float32Array.from(q.vec), text: q.text, k: 10 })),
};

// The median time of a query() of each kind, one at a time, over reps rounds of the queries.
async function queryTimes(store, reps = tiny ? 1 : 3) {
  const out = {};
  for (const [kind, list] of Object.entries(queries)) {
    const rounds = [];
    for (let r = 0; r < reps; r++) {
      const times = [];
      for (const q of list) {
        const t0 = now();
        await store.query(q);
        times.push(now() - t0);
      }
      rounds.push(median(times));
    }
    out[kind] = median(rounds);
  }
  return out;
}

const t0 = now();
let store = only.has('delete') || only.has('upsert') || only.has('queries') ? await filledStore() : null;
if (store) console.log(`store of ${store.size()} documents made with add() in ${fmt((now() - t0) / 1000)} s`);
const order = shuffled(n, 7);
let taken = 0;  // ids of order[0, taken) are deleted
const nextIds = (count) => order.slice(taken, (taken += count)).map((i) => corpus.id(i));

// ---- delete and get -------------------------------------------------------------------------
if (only.has('delete')) {
  const ids = (count) => Array.from({ length: count }, (_, j) => corpus.id(order[n - 1 - ((taken * 31 + j * 997) % (n / 2))]));
  let t = now();
  await store.get(ids(10));
  const firstGet = now() - t;
  const deletes = [];
  for (let r = 0; r < (tiny ? 3 : 9); r++) {
    const batch = nextIds(1000);
    t = now();
    const { deleted } = await store.delete(batch);
    deletes.push(now() - t);
    if (deleted !== 1000) throw new Error(`deleted ${deleted}`);
  }
  const gets = [], rounds = [];
  for (let r = 0; r < (tiny ? 20 : 200); r++) {
    const q = queries.keyword[r % queries.keyword.length];
    t = now();
    await store.query(q);
    rounds.push(now() - t);
    const wanted = ids(10);
    t = now();
    const found = await store.get(wanted);
    gets.push(now() - t);
    if (found.some((d) => d === undefined)) throw new Error('get: a live document not found');
  }
  console.log(`delete of 1,000 ids: ${fmt(median(deletes), 3)} ms until it resolves (median of ${deletes.length}; goal <= 5)`);
  console.log(`get of 10 ids: ${fmt(median(gets), 3)} ms against query({ text, k: 10 }) ${fmt(median(rounds), 3)} ms: `
    + `${fmt(median(gets) - median(rounds), 3)} ms over a query's round trip (goal <= 0.2); the first get, which makes the id index, ${fmt(firstGet, 1)} ms`);
}

// ---- upsert -----------------------------------------------------------------------------------
if (only.has('upsert')) {
  const COUNT = tiny ? 2000 : 10000;
  const rates = [], adds = [];
  for (let r = 0; r < 3; r++) {
    // New versions of stored, live documents (from the end of the order, never deleted here).
    const docs = Array.from({ length: COUNT }, (_, j) => docOf(order[n - 1 - r * COUNT - j], r + 1));
    const copies = docs.map((d) => ({ ...d, metadata: { ...d.metadata } }));
    gc();
    const empty = new VectorStore(dim);
    let t = now();
    await empty.add(copies);
    adds.push(COUNT / ((now() - t) / 1000));
    gc();
    t = now();
    const report = await store.upsert(docs);
    rates.push(COUNT / ((now() - t) / 1000));
    if (report.replaced !== COUNT) throw new Error(`replaced ${report.replaced}`);
  }
  console.log(`upsert of ${COUNT} documents into the store of ${n}: ${fmt(median(rates), 0)} docs/s against add() into an empty store `
    + `${fmt(median(adds), 0)} docs/s: ${fmt(median(rates) / median(adds))}x (goal >= 0.8; medians of 3)`);
  const lancedb = peer('@lancedb/lancedb');
  if (!lancedb) {
    console.log('upsert against LanceDB mergeInsert: @lancedb/lancedb not installed (npm_config_nodedir=/usr npm install --prefix bench)');
  } else {
    // A table of the same documents (its rows written in batches), then mergeInsert of the same
    // new versions, matched on id.
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vecfuse-bench-changes-lancedb-'));
    try {
      const db = await lancedb.connect(tmp);
      const row = (d) => ({ id: d.id, text: d.text, vector: Array.from(d.metadata.embedding) });
      let table = null;
      for (let first = 0; first < n; first += 20000) {
        const rows = [];
        for (let i = first; i < Math.min(n, first + 20000); i++) rows.push(row(docOf(i)));
        if (!table) table = await db.createTable('docs', rows);
        else await table.add(rows);
      }
      const lance = [];
      for (let r = 0; r < 3; r++) {
        const rows = Array.from({ length: COUNT }, (_, j) => row(docOf(order[n - 1 - r * COUNT - j], r + 1)));
        const t = now();
        await table.mergeInsert('id').whenMatchedUpdateAll().whenNotMatchedInsertAll().execute(rows);
        lance.push(COUNT / ((now() - t) / 1000));
      }
      console.log(`upsert against LanceDB 0.31 mergeInsert of the same documents into a table of ${n}: ${fmt(median(lance), 0)} docs/s: `
        + `${fmt(median(rates) / median(lance), 1)}x (goal >= 10)`);
    } finally {
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  }
}

// ---- queries after deleting a tenth ------------------------------------------------------------
if (only.has('queries')) {
  // From a store with nothing dead (what the parts above left compacted away), a tenth of its
  // documents deleted: under the fifth at which it would compact by itself.
  if (!fresh) await store.compact();
  // The same store before anything of it is deleted: the same memory, every slot live.
  await queryTimes(store, 1);
  const whole = await queryTimes(store);
  console.log(`before the deletes, ${store.size()} documents: vector ${fmt(whole.vector, 3)} ms, hybrid ${fmt(whole.hybrid, 3)} ms, keyword ${fmt(whole.keyword, 3)} ms`);
  const dead = Math.round(store.size() / 10);
  for (let first = 0; first < dead; first += 10000) await store.delete(nextIds(Math.min(10000, dead - first)));
  await queryTimes(store, 1);  // every term's bounds worked out again once
  const before = await queryTimes(store);
  const pagesBefore = hugePages();
  let removed;
  if (paired) {
    const live = new Set(order.slice(taken));
    const other = await filledStore(n, (i) => live.has(i));
    for (const [kind, list] of Object.entries(queries)) {
      for (const q of list) {
        await store.query(q);
        await other.query(q);
      }
      const mine = [], theirs = [], ratios = [];
      for (let r = 0; r < (tiny ? 1 : 5); r++) {
        for (const q of list) {
          let t = now();
          await store.query(q);
          const a = now() - t;
          t = now();
          await other.query(q);
          const b = now() - t;
          mine.push(a);
          theirs.push(b);
          ratios.push(a / b);
        }
      }
      console.log(`${kind} query (k 10) with a tenth deleted: ${fmt(median(mine), 3)} ms against ${fmt(median(theirs), 3)} ms `
        + `a fresh store of its live documents, held beside it and queried in turn: median ratio ${fmt(median(ratios), 3)}x `
        + `(goal <= ${kind === 'keyword' ? '1.2' : '1.1'}; ${n - live.size} dead)`);
    }
  } else if (fresh) {
    // The store compact() would make, built afresh instead (the same documents in the same order,
    // the same answers bit for bit), after the first is gone: a compaction holds both at once.
    const live = new Set(order.slice(taken));
    removed = n - live.size;
    store = null;
    gc();
    await new Promise((resolve) => setTimeout(resolve, 2000));  // a store is destroyed off the thread
    gc();
    store = await filledStore(n, (i) => live.has(i));
  } else {
    ({ removed } = await store.compact());
  }
  if (!paired) {
    await queryTimes(store, 1);
    const after = await queryTimes(store);
    console.log(`resident in transparent huge pages: ${pagesBefore} with a tenth deleted, ${hugePages()} against`);
    const against = fresh ? 'a fresh store of its live documents (what compact() makes)' : 'after compact()';
    for (const kind of ['vector', 'hybrid', 'keyword']) {
      console.log(`${kind} query (k 10) with a tenth deleted: ${fmt(before[kind], 3)} ms against ${fmt(after[kind], 3)} ms ${against}: `
        + `${fmt(before[kind] / after[kind])}x (goal <= ${kind === 'keyword' ? '1.2' : '1.1'}; ${removed} dead before)`);
    }
  }
}

// The parts below make stores of their own.
store = null;
gc();

// ---- compact: time against load(), and a server meanwhile ---------------------------------------
if (only.has('compact')) {
  const live = Math.round(n * 0.8);
  const dir = path.join(os.tmpdir(), `vecfuse-bench-changes-${live}`);
  corpusDir(dir, { n: live, dim, seed: 42 });
  const loads = [];
  for (let r = 0; r < (tiny ? 1 : 3); r++) {
    gc();
    const s = new VectorStore(dim);
    const t = now();
    await s.load(dir, { quiet: true });
    loads.push(now() - t);
  }
  gc();
  // The server: a store of the directory's documents and a quarter as many more, /health at
  // once, /q a hybrid query; on 'compact' it deletes the added ones (a fifth of the store: not
  // more, so that it does not compact by itself) and times compact(), whose live documents are
  // then the directory's.
  const serverSource = `
    const http = require('node:http');
    const { VectorStore } = require(${JSON.stringify(path.join(here, '..'))});
    const store = new VectorStore(${dim});
    const extra = ${Math.round(live / 4)};
    store.load(${JSON.stringify(dir)}, { quiet: true }).then(async () => {
      const { Corpus } = await import(${JSON.stringify(path.join(here, 'corpus.mjs'))});
      const corpus = new Corpus({ n: ${live}, dim: ${dim}, seed: 42, vocab: 30000, zipfS: 1.0 });
      for (let first = 0; first < extra; first += 10000) {
        const docs = [];
        for (let i = first; i < Math.min(extra, first + 10000); i++) {
          const embedding = new Float32Array(${dim});
          corpus.embeddingInto(i, embedding, 0);
          docs.push({ id: 'extra-' + i, text: corpus.textOf(i), metadata: { embedding, ...corpus.metadataOf(i) } });
        }
        await store.add(docs);
      }
      const server = http.createServer((req, res) => {
        if (req.url === '/health') return res.end('ok');
        let body = '';
        req.on('data', (c) => (body += c));
        req.on('end', async () => {
          const { vec, text } = JSON.parse(body);
          const hits = await store.query({ vector: Float32Array.from(vec), text, k: 10 });
          res.end(JSON.stringify(hits.map((h) => h.id)));
        });
      });
      // Times on the clock every process shares (milliseconds since the epoch), so that the
      // probes can be told apart by what the store was doing.
      const clock = () => performance.timeOrigin + performance.now();
      process.on('message', async (m) => {
        const deleteStart = clock();
        await store.delete(Array.from({ length: extra }, (_, i) => 'extra-' + i));
        const compactStart = clock();
        const { removed } = await store.compact();
        const compactEnd = clock();
        process.send({ ms: compactEnd - compactStart, removed, deleteStart, compactStart, compactEnd });
      });
      server.listen(0, () => process.send(server.address().port));
    });`;
  // 50 clients of hybrid queries against the server on port, and a probe of /health every 5 ms,
  // a process of its own, while work() runs: its result, how long it took, and the probes' times.
  async function underClients(port, work) {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 64 });
    const post = (q) => new Promise((resolve, reject) => {
      const req = http.request({ port, method: 'POST', path: '/q', agent }, (res) => {
        res.resume();
        res.on('end', resolve);
      });
      req.on('error', reject);
      req.end(JSON.stringify({ vec: Array.from(q.vector), text: q.text }));
    });
    let stop = false;
    const clients = Array.from({ length: 50 }, async (_, c) => {
      for (let i = c; !stop; i += 50) await post(queries.hybrid[i % queries.hybrid.length]);
    });
    const probe = spawn(process.execPath, ['-e', `
      const http = require('node:http');
      const agent = new http.Agent({ keepAlive: true });
      const times = [];
      let stop = false;
      process.on('message', () => { stop = true; });
      (async () => {
        while (!stop) {
          const at = performance.timeOrigin + performance.now();
          const t0 = process.hrtime.bigint();
          await new Promise((resolve, reject) => http.get({ port: ${port}, path: '/health', agent }, (res) => { res.resume(); res.on('end', resolve); }).on('error', reject));
          times.push([at, Number(process.hrtime.bigint() - t0) / 1e6]);
          await new Promise((resolve) => setTimeout(resolve, 5));
        }
        process.send(times, () => process.exit(0));
      })();`], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
    const started = now();
    const result = await work();
    const window = now() - started;
    const health = await new Promise((resolve) => {
      probe.once('message', resolve);
      probe.send('stop');
    });
    stop = true;
    await Promise.all(clients);
    agent.destroy();
    return { result, window, health };
  }
  const p99 = (sorted) => (sorted.length ? sorted[Math.floor(sorted.length * 0.99)] : NaN);

  // The floor: the same clients and probe against a server that answers /q without searching.
  const idleSource = `
    const http = require('node:http');
    const server = http.createServer((req, res) => {
      if (req.url === '/health') return res.end('ok');
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => { JSON.parse(body); res.end('[]'); });
    });
    server.listen(0, () => process.send(server.address().port));`;
  const idle = spawn(process.execPath, ['-e', idleSource], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const idlePort = await new Promise((resolve) => idle.once('message', resolve));
  const floor = await underClients(idlePort, () => new Promise((resolve) => setTimeout(resolve, 3000)));
  idle.kill();
  const floorProbes = floor.health.slice(Math.round(floor.health.length / 6)).map(([, ms]) => ms).sort((a, b) => a - b);

  const child = spawn(process.execPath, ['-e', serverSource], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const port = await new Promise((resolve) => child.once('message', resolve));
  // The clients at work first; the probes of the second before the compaction are /health under
  // the same clients with the store searching.
  const { result: compacted, health } = await underClients(port, async () => {
    await new Promise((resolve) => setTimeout(resolve, 2000));
    const started = now();
    child.send('compact');
    const done = await new Promise((resolve) => child.once('message', resolve));
    return { ...done, window: now() - started };
  });
  child.kill();
  // The probes by what the store was doing while each was in flight: compacting, deleting (the
  // ids read on the JavaScript thread, then the write), or searching only (the second before).
  const within = (from, to) => health.filter(([at, ms]) => at + ms > from && at < to).map(([, ms]) => ms).sort((a, b) => a - b);
  const during = within(compacted.compactStart, compacted.compactEnd);
  const deleting = within(compacted.deleteStart, compacted.compactStart);
  const quiet = within(compacted.deleteStart - 1000, compacted.deleteStart);
  console.log(`compact() of ${live + Math.round(live / 4)} documents, a fifth deleted: ${fmt(compacted.ms)} ms against load() of its ${live} live documents `
    + `${fmt(median(loads))} ms: ${fmt(compacted.ms / median(loads))}x (goal <= 0.5; ${compacted.removed} removed)`);
  console.log(`the server meanwhile, 50 clients of hybrid queries: /health p99 ${fmt(p99(during))} ms, `
    + `median ${fmt(median(during))} ms over ${during.length} probes while compacting (goal p99 <= 5); while deleting the `
    + `${Math.round(live / 4)} ids before it (${fmt(compacted.compactStart - compacted.deleteStart)} ms): p99 ${fmt(p99(deleting))} ms `
    + `over ${deleting.length} probes; the second before, the same clients: `
    + `p99 ${fmt(p99(quiet))} ms, median ${fmt(median(quiet))} ms; the same clients against a server that answers without `
    + `searching: p99 ${fmt(p99(floorProbes))} ms, median ${fmt(median(floorProbes))} ms over ${floorProbes.length} probes`);
}

// ---- memory -----------------------------------------------------------------------------------
if (only.has('memory')) {
  // In a process of its own: resident memory with the store, then after deleting half and compacting.
  const source = `
    const { VectorStore } = require(${JSON.stringify(path.join(here, '..'))});
    (async () => {
      const store = new VectorStore(${dim});
      const { Corpus } = await import(${JSON.stringify(path.join(here, 'corpus.mjs'))});
      const corpus = new Corpus({ n: ${n}, dim: ${dim}, seed: 42, vocab: 30000, zipfS: 1.0 });
      for (let first = 0; first < ${n}; first += 10000) {
        const docs = [];
        for (let i = first; i < Math.min(${n}, first + 10000); i++) {
          const embedding = new Float32Array(${dim});
          corpus.embeddingInto(i, embedding, 0);
          docs.push({ id: corpus.id(i), text: corpus.textOf(i), metadata: { embedding, ...corpus.metadataOf(i) } });
        }
        await store.add(docs);
      }
      store.finalize();
      await store.query({ text: 'the', k: 10 });
      const settle = async () => { for (let i = 0; i < 5; i++) { gc(); await new Promise((r) => setTimeout(r, 200)); } };
      await settle();
      const before = process.memoryUsage().rss;
      const ids = [];
      for (let i = 0; i < ${n}; i += 2) ids.push(corpus.id(i));
      await store.delete(ids);
      await store.compact();
      await store.query({ text: 'the', k: 10 });
      await settle();
      process.stdout.write(JSON.stringify({ before, after: process.memoryUsage().rss, size: store.size() }));
    })();`;
  const result = spawnSync(process.execPath, ['--expose-gc', '-e', source], { encoding: 'utf8', maxBuffer: 1 << 20 });
  if (result.status !== 0) throw new Error(result.stderr);
  const { before, after, size } = JSON.parse(result.stdout);
  console.log(`resident memory after deleting half of ${n} documents and compacting: ${fmt(after / 2 ** 20, 0)} MiB against `
    + `${fmt(before / 2 ** 20, 0)} MiB before: ${fmt(after / before)}x (goal <= 0.55; ${size} documents left)`);
}
