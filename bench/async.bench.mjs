// The asynchronous face against its synchronous baselines, each ratio taken within this run:
//   load      the event loop's longest stall during load() and load()'s time against loadDir's
//   lone      one query() against the same synchronous search (the overhead of the promise)
//   batch     64 vector queries at once through query() against the same 64 one after another,
//             without and with a where keeping 12.5%
//   busy      a vector search with a third of the cores kept busy by other processes, against quiet
//   server    node:http, 50 clients posting hybrid queries (k 10) and a /health probe every 10 ms,
//             a server using query() against one calling searchHybrid and one over LanceDB's
//             asynchronous API (when bench/node_modules has it); beside it, the same server with
//             a where keeping 12.5% of the documents (each request one of 8 categories, so that
//             queries with different wheres wait together), and the same server answering at
//             once without searching, the floor of /health on this machine. --against ADDON runs
//             the query() servers with that build of the addon too, --threads 3,2 with those
//             sizes of the pool too (VECFUSE_THREADS), round for round in turn
//   clients   50 callers in one process, each asking hybrid queries (k 10) one after another, with
//             and without a where keeping 12.5% (one of 8 categories per query): the queries/s
//             of each, in a process of its own per build (--against) and pool size (--threads),
//             the processes in rotating order round by round; the server's figures without HTTP
//   add       add() of plain-array and Float32Array documents against hnswlib-node's addPoint
//
//   node --expose-gc bench/async.bench.mjs [--n 100000] [--only load,lone,batch,busy,clients,server,add] [--rounds 3] [--reps 5] [--tiny] [--against ADDON] [--threads 3,2]
//   taskset -c 0-2 node --expose-gc bench/async.bench.mjs --only server   (a server on 3 CPUs)
//   node --expose-gc bench/async.bench.mjs --n 1000000 --synthetic --only batch,busy   (store made with add())
// Corpus: bench/corpus.mjs (384 dimensions), written once into $TMPDIR.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { monitorEventLoopDelay } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { corpusDir, loadCorpus, median, peer } from './common.mjs';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const { VectorStore } = require(path.join(here, '..'));

const argv = process.argv.slice(2);
const tiny = argv.includes('--tiny');
const arg = (name, fallback) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : fallback);
const n = tiny ? 3000 : Number(arg('--n', 100000));
const only = new Set(arg('--only', 'load,lone,batch,busy,clients,server,add').split(','));
const dim = 384;
const reps = tiny ? 1 : Number(arg('--reps', 5));
const cores = os.availableParallelism();
const gc = global.gc || (() => {});
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const fmt = (x, d = 2) => x.toFixed(d);

console.log(`# async: n=${n} dim=${dim}, ${cores} CPUs, node ${process.version}`);
console.log(`# command: node --expose-gc bench/async.bench.mjs --n ${n}${tiny ? ' --tiny' : ''}${argv.includes('--synthetic') ? ' --synthetic' : ''} --only ${[...only].join(',')}`
  + `${argv.includes('--against') ? ` --against ${arg('--against')}` : ''}${argv.includes('--threads') ? ` --threads ${arg('--threads')}` : ''}`);

// The corpus directory and its queries; `batch` alone at a size given with --synthetic builds its
// store with add() from the generator's embeddings instead (1M documents as files would be 5 GB).
const synthetic = argv.includes('--synthetic');
const dir = path.join(os.tmpdir(), `vecfuse-bench-async-${n}`);
const queries = synthetic ? null : corpusDir(dir, { n, dim, seed: 42 });
const vectorQueries = synthetic ? [] : queries.vector_queries.map((q) => Float32Array.from(q.vec));
const hybridQueries = synthetic ? [] : queries.hybrid_queries.map((q) => ({ vector: Float32Array.from(q.vec), text: q.text }));

async function syntheticStore() {
  const Corpus = await loadCorpus();
  const corpus = new Corpus({ n, dim, seed: 42, vocab: 30000, zipfS: 1.0 });
  const s = new VectorStore(dim);
  const BATCH = 20000;
  for (let first = 0; first < n; first += BATCH) {
    const docs = [];
    for (let i = first; i < Math.min(n, first + BATCH); i++) {
      const embedding = new Float32Array(dim);
      corpus.embeddingInto(i, embedding, 0);
      docs.push({ id: corpus.id(i), text: `document ${i}`, metadata: { embedding, category: `c${i % 8}` } });
    }
    const report = await s.add(docs);
    if (report.rejected) throw new Error(report.errors[0].message);
  }
  s.finalize();
  for (let q = 0; q < 64; q++) {
    const v = new Float32Array(dim);
    corpus.embeddingInto((q * 7919) % n, v, 0);
    for (let j = 0; j < dim; j += 7) v[j] += 0.1;
    vectorQueries.push(v);
  }
  return s;
}

function loaded() {
  const store = new VectorStore(dim);
  store.loadDir(dir);
  return store;
}

// ---- load: stall and time ---------------------------------------------------------------------
// The longest gap between ticks of a 1 ms timer while `work` runs, or the loop-delay histogram's
// maximum if larger.
async function longestStall(work) {
  const histogram = monitorEventLoopDelay({ resolution: 1 });
  let last = process.hrtime.bigint(), longest = 0;
  const ticker = setInterval(() => {
    const now = process.hrtime.bigint();
    longest = Math.max(longest, Number(now - last) / 1e6);
    last = now;
  }, 1);
  histogram.enable();
  last = process.hrtime.bigint();
  await work();
  histogram.disable();
  clearInterval(ticker);
  return Math.max(longest, histogram.max / 1e6);
}

if (only.has('load')) {
  const sync = [], async = [], stalls = [], idle = [];
  // Each load into a store made before its clock starts (making a store frees the memory of
  // those dropped before it), the two loads in turn first, so that neither always runs on what
  // the other left.
  const loadDir = () => {
    gc();
    const store = new VectorStore(dim);
    const t0 = process.hrtime.bigint();
    store.loadDir(dir);
    sync.push(ms(t0));
  };
  const load = async () => {
    gc();
    const store = new VectorStore(dim);
    let seconds = 0;
    stalls.push(await longestStall(async () => {
      const t0 = process.hrtime.bigint();
      await store.load(dir, { quiet: true });
      seconds = ms(t0);
    }));
    async.push(seconds);
    // The same timer with nothing running, as long: what the machine's other work costs it.
    idle.push(await longestStall(() => new Promise((resolve) => setTimeout(resolve, seconds))));
  };
  for (let r = 0; r < reps; r++) {
    if (r % 2 === 0) {
      loadDir();
      await load();
    } else {
      await load();
      loadDir();
    }
  }
  console.log(`load()  ${fmt(median(async))} ms, loadDir ${fmt(median(sync))} ms: ratio ${fmt(median(async) / median(sync))} (goal <= 1.1)`);
  console.log(`load()  longest event-loop stall ${fmt(median(stalls))} ms (median of ${reps}; goal <= 10; loadDir stalls for its whole ${fmt(median(sync))} ms); `
    + `the same timer with nothing running: ${fmt(median(idle))} ms`);
}

const store = synthetic ? await syntheticStore() : only.has('lone') || only.has('batch') || only.has('busy') ? loaded() : null;

// ---- lone query overhead ----------------------------------------------------------------------
if (only.has('lone')) {
  const rounds = tiny ? 20 : 300;
  for (const [label, sync, viaQuery] of [
    ['vector', (q) => store.searchVector(q.vector, 10), (q) => store.query({ vector: q.vector, k: 10 })],
    ['hybrid', (q) => store.searchHybrid(q.vector, q.text, 10), (q) => store.query({ vector: q.vector, text: q.text, k: 10 })],
  ]) {
    const a = [], b = [];
    for (let i = 0; i < rounds; i++) {
      const q = hybridQueries[i % hybridQueries.length];
      let t0 = process.hrtime.bigint();
      sync(q);
      a.push(ms(t0));
      t0 = process.hrtime.bigint();
      await viaQuery(q);
      b.push(ms(t0));
    }
    console.log(`lone ${label}: query() ${fmt(median(b), 3)} ms, sync ${fmt(median(a), 3)} ms: +${fmt(median(b) - median(a), 3)} ms (goal <= 0.2)`);
  }
}

// ---- 64 concurrent vector queries -------------------------------------------------------------
if (only.has('batch')) {
  const batch = Array.from({ length: 64 }, (_, i) => vectorQueries[i % vectorQueries.length]);
  const sequential = [], together = [], sync = [], togetherCpu = [];
  // The first batch makes the store's 8-bit copy of the embeddings, which the later ones screen
  // with: its time and the resident memory it adds.
  gc();
  const rss0 = process.memoryUsage().rss;
  let t0 = process.hrtime.bigint();
  await Promise.all(batch.map((q) => store.query({ vector: q, k: 10 })));
  const first = ms(t0);
  const added = process.memoryUsage().rss - rss0;
  console.log(`64 vector queries, the first batch (it makes the 8-bit copy): ${fmt(first)} ms; resident memory `
    + `+${fmt(added / 2 ** 20, 0)} MiB, ${fmt(added / store.size(), 0)} bytes a document (embedding: ${dim * 4})`);
  for (let r = 0; r < reps; r++) {
    let t0 = process.hrtime.bigint();
    for (const q of batch) await store.query({ vector: q, k: 10 });
    sequential.push(ms(t0));
    t0 = process.hrtime.bigint();
    for (const q of batch) store.searchVector(q, 10);
    sync.push(ms(t0));
    const cpu0 = process.cpuUsage();
    t0 = process.hrtime.bigint();
    await Promise.all(batch.map((q) => store.query({ vector: q, k: 10 })));
    together.push(ms(t0));
    const cpu = process.cpuUsage(cpu0);
    togetherCpu.push((cpu.user + cpu.system) / 1000);
  }
  console.log(`64 vector queries: at once ${fmt(median(together))} ms, one after another ${fmt(median(sequential))} ms `
    + `(searchVector ${fmt(median(sync))} ms): throughput ${fmt(median(sequential) / median(together))}x (goal >= 16 at 1M)`);
  // The same 64 with a where keeping 12.5% each (the 8 categories in turn): they share the passes.
  {
    const filtered = batch.map((q, i) => ({ vector: q, k: 10, where: { category: `c${i % 8}` } }));
    await Promise.all(filtered.map((q) => store.query(q)));  // the columns and sets, read once
    const alone = [], atOnce = [];
    for (let r = 0; r < reps; r++) {
      let t0 = process.hrtime.bigint();
      for (const q of filtered) await store.query(q);
      alone.push(ms(t0));
      t0 = process.hrtime.bigint();
      await Promise.all(filtered.map((q) => store.query(q)));
      atOnce.push(ms(t0));
    }
    console.log(`64 vector queries with a where keeping 12.5%: at once ${fmt(median(atOnce))} ms, one after another ${fmt(median(alone))} ms: `
      + `throughput ${fmt(median(alone) / median(atOnce))}x (goal >= 16 at 1M)`);
  }
  // A batch scores every document with 8-bit integer dot products and only the few that can
  // still rank in single precision (products rounded one by one); the rate below is what the
  // full single-precision pass would have had to reach (its ceiling: bench/arith.c).
  const madds = store.size() * dim * batch.length;
  console.log(`64 vector queries at once: ${fmt(median(togetherCpu), 0)} ms of CPU, ${fmt(median(togetherCpu) / median(together), 1)} cores busy on average, `
    + `${fmt(madds / (median(togetherCpu) / 1000) / 1e9, 1)} G multiply-adds/s per core (single-precision equivalent); load average ${os.loadavg().map((x) => fmt(x, 1)).join(' ')}`);
}

// ---- a third of the cores busy ----------------------------------------------------------------
if (only.has('busy')) {
  const timeSearch = (count) => {
    const t = [];
    for (let i = 0; i < count; i++) {
      const t0 = process.hrtime.bigint();
      store.searchVector(vectorQueries[i % vectorQueries.length], 10);
      t.push(ms(t0));
    }
    return median(t);
  };
  // Quiet and busy in turn, `reps` rounds: each round's ratio sets the searches with the spinners
  // against those just before them, so that the machine's drift moves both; the figure is the
  // median of the rounds' ratios.
  const spinning = Math.max(1, Math.floor(cores / 3));
  const searches = tiny ? 10 : 40;
  const quiet = [], busy = [], ratios = [];
  for (let r = 0; r < reps; r++) {
    const q = timeSearch(searches);
    const spinners = Array.from({ length: spinning }, () => spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
    await new Promise((resolve) => setTimeout(resolve, 300));
    const b = timeSearch(searches);
    await Promise.all(spinners.map((s) => new Promise((resolve) => { s.once('exit', resolve); s.kill(); })));
    quiet.push(q);
    busy.push(b);
    ratios.push(b / q);
  }
  console.log(`busy cores: searchVector ${fmt(median(busy), 3)} ms with ${spinning} of ${cores} cores spinning, `
    + `${fmt(median(quiet), 3)} ms quiet: ${fmt(median(ratios))}x (median of ${reps} rounds in turn: ${ratios.map((x) => fmt(x)).join(', ')}; goal <= 1.3)`);
}

// ---- 50 callers in one process ------------------------------------------------------------------
if (only.has('clients')) {
  const seconds = tiny ? 0.5 : 3;
  const rounds = tiny ? 1 : Number(arg('--rounds', 3));
  const source = `
    const { VectorStore } = require(${JSON.stringify(path.join(here, '..'))});
    const store = new VectorStore(${dim});
    store.loadDir(${JSON.stringify(dir)});
    const queries = JSON.parse(require('node:fs').readFileSync(${JSON.stringify(`${path.resolve(dir)}.queries.json`)}, 'utf8'))
      .hybrid_queries.map((q) => ({ vector: Float32Array.from(q.vec), text: q.text }));
    const closedLoop = async (filtered) => {
      const end = Date.now() + ${seconds * 1000};
      let done = 0;
      await Promise.all(Array.from({ length: 50 }, async (_, c) => {
        for (let i = c; Date.now() < end; i += 50) {
          const q = { ...queries[i % queries.length], k: 10 };
          if (filtered) q.where = { category: 'c' + (i % 8) };
          await store.query(q);
          done++;
        }
      }));
      return done / ${seconds};
    };
    (async () => {
      await closedLoop(false);
      await closedLoop(true);  // warmed up: compiled, the column read, the 8-bit copy made
      process.stdout.write(JSON.stringify({ plain: await closedLoop(false), where: await closedLoop(true) }));
    })();`;
  const against = arg('--against', null);
  const variants = [{ label: 'this build' }];
  if (against) variants.push({ label: `build ${against}`, env: { VECFUSE_ADDON: path.resolve(against) } });
  for (const t of arg('--threads', null)?.split(',') ?? []) variants.push({ label: `VECFUSE_THREADS=${t}`, env: { VECFUSE_THREADS: t } });
  const results = variants.map(() => ({ plain: [], where: [] }));
  for (let r = 0; r < rounds; r++) {
    for (let j = 0; j < variants.length; j++) {
      const v = (r + j) % variants.length;
      const child = spawn(process.execPath, ['-e', source], { stdio: ['ignore', 'pipe', 'ignore'], env: { ...process.env, ...variants[v].env } });
      let out = '';
      child.stdout.on('data', (c) => (out += c));
      await new Promise((resolve) => child.on('close', resolve));
      const m = JSON.parse(out);
      results[v].plain.push(m.plain);
      results[v].where.push(m.where);
    }
  }
  variants.forEach((v, i) => {
    const plain = median(results[i].plain), where = median(results[i].where);
    console.log(`50 callers, ${v.label}: ${fmt(plain, 0)} hybrid queries/s, with a where keeping 12.5% ${fmt(where, 0)}/s: ${fmt(where / plain)}x `
      + `(medians of ${rounds} rounds of ${seconds} s; rounds: ${results[i].plain.map((x) => fmt(x, 0)).join(', ')}; with the where ${results[i].where.map((x) => fmt(x, 0)).join(', ')})`);
  });
}

// ---- the server -------------------------------------------------------------------------------
if (only.has('server')) {
  const seconds = tiny ? 1 : 5;
  // The server using query() is measured in rounds of `seconds` each (--rounds, default 3) and its
  // figures are the medians; every server first answers the clients for warmUp seconds unprobed,
  // so that what is measured is the steady state, not the compilation of its first requests.
  const rounds = tiny ? 1 : Number(arg('--rounds', 3));
  const warmUp = tiny ? 0.2 : 1;
  const serverSource = (mode) => `
    const http = require('node:http');
    const where = ${mode === 'where' ? "(c) => ({ category: 'c' + c })" : '(c) => undefined'};
    const { VectorStore } = require(${JSON.stringify(path.join(here, '..'))});
    const store = new VectorStore(${dim});
    ${mode === 'floor' ? '' : `store.loadDir(${JSON.stringify(dir)});`}
    const tenIds = Array.from({ length: 10 }, (_, i) => ({ id: 'doc-' + i }));
    const server = http.createServer((req, res) => {
      if (req.url === '/health') return res.end('ok');
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', async () => {
        const { vec, text, k, c } = JSON.parse(body);
        const vector = Float32Array.from(vec);
        const hits = ${{ async: 'await store.query({ vector, text, k })', where: 'await store.query({ vector, text, k, where: where(c) })', sync: 'store.searchHybrid(vector, text, k)', floor: 'tenIds' }[mode]};
        res.end(JSON.stringify(hits.map((h) => h.id)));
      });
    });
    server.listen(0, () => process.send(server.address().port));`;
  // The same server over LanceDB's asynchronous API: a table of the corpus on local disk, its
  // full-text index, hybrid queries reranked with its RRF reranker (bench/peers.mjs's driver).
  const lanceTmp = path.join(os.tmpdir(), `vecfuse-bench-async-lancedb-${process.pid}`);
  const lanceSource = `
    import fs from 'node:fs';
    import http from 'node:http';
    import path from 'node:path';
    import { PEERS } from ${JSON.stringify(path.join(here, 'peers.mjs'))};
    import { peer } from ${JSON.stringify(path.join(here, 'common.mjs'))};
    const dir = ${JSON.stringify(dir)};
    const docs = [];
    for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort()) {
      for (const d of JSON.parse(fs.readFileSync(path.join(dir, file), 'utf8'))) {
        docs.push({ id: d.id, text: d.text, embedding: Float32Array.from(d.metadata.embedding) });
      }
    }
    fs.mkdirSync(${JSON.stringify(lanceTmp)}, { recursive: true });
    const handle = await PEERS.lancedb.build({ n: docs.length, dim: ${dim}, docs, tmp: ${JSON.stringify(lanceTmp)} }, peer('@lancedb/lancedb'));
    docs.length = 0;
    const server = http.createServer((req, res) => {
      if (req.url === '/health') return res.end('ok');
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', async () => {
        const { vec, text } = JSON.parse(body);
        const ids = await PEERS.lancedb.hyb(handle, { vec, text });
        res.end(JSON.stringify(ids));
      });
    });
    server.listen(0, () => process.send(server.address().port));`;
  // A server that is started, asked and stopped: its clients, the probe and their rounds.
  // addon: another build of the addon for the server (VECFUSE_ADDON), or undefined for this one;
  // threads: the server's VECFUSE_THREADS, or undefined for the pool's default size.
  const startServer = async (mode, addon, threads) => {
    const env = { ...process.env };
    if (addon) env.VECFUSE_ADDON = addon;
    if (threads !== undefined) env.VECFUSE_THREADS = threads;
    const child = mode === 'lancedb'
      ? spawn(process.execPath, ['--input-type=module', '-e', lanceSource], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] })
      : spawn(process.execPath, ['-e', serverSource(mode)], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'], env });
    const port = await new Promise((resolve, reject) => {
      child.once('message', resolve);
      child.once('exit', (code) => reject(new Error(`the ${mode} server ended (${code}) before it listened`)));
    });
    const agent = new http.Agent({ keepAlive: true, maxSockets: 64 });
    const post = (q) => new Promise((resolve, reject) => {
      const req = http.request({ port, method: 'POST', path: '/q', agent }, (res) => {
        res.resume();
        res.on('end', resolve);
      });
      req.on('error', reject);
      req.end(JSON.stringify({ vec: Array.from(q.vector), text: q.text, k: 10, c: q.category }));
    });
    // 50 clients posting queries for `length` seconds; with a probe (a process of its own, so that
    // the clients' work does not delay it) sending /health every 10 ms meanwhile when `probed`.
    const round = async (length, probed) => {
      const probeSource = `
        const http = require('node:http');
        const agent = new http.Agent({ keepAlive: true });
        const end = Date.now() + ${length * 1000};
        const times = [];
        (async () => {
          while (Date.now() < end) {
            const t0 = process.hrtime.bigint();
            await new Promise((resolve, reject) => http.get({ port: ${port}, path: '/health', agent }, (res) => { res.resume(); res.on('end', resolve); }).on('error', reject));
            times.push(Number(process.hrtime.bigint() - t0) / 1e6);
            await new Promise((resolve) => setTimeout(resolve, 10));
          }
          process.stdout.write(JSON.stringify(times));
        })();`;
      let probeOut = '';
      let probe = null;
      if (probed) {
        const prober = spawn(process.execPath, ['-e', probeSource], { stdio: ['ignore', 'pipe', 'inherit'] });
        prober.stdout.on('data', (c) => (probeOut += c));
        probe = new Promise((resolve) => prober.on('close', resolve));
      }
      const end = Date.now() + length * 1000;
      let done = 0;
      const clients = Array.from({ length: 50 }, async (_, c) => {
        for (let i = c; Date.now() < end; i += 50) {
          await post({ ...hybridQueries[i % hybridQueries.length], category: i % 8 });
          done++;
        }
      });
      await Promise.all([...clients, probe]);
      const health = JSON.parse(probeOut || '[]').sort((a, b) => a - b);
      return { qps: done / length, p50: median(health), p99: health[Math.floor(health.length * 0.99)] };
    };
    await round(warmUp, false);
    const measured = [];
    return {
      measured,
      measure: async () => {
        const m = await round(seconds, true);
        measured.push(m);
        return m;
      },
      stop: () => {
        child.kill();
        agent.destroy();
      },
    };
  };
  const results = {};
  const report = (mode, measured) => {
    results[mode] = {
      qps: median(measured.map((m) => m.qps)),
      p50: median(measured.map((m) => m.p50)),
      p99: median(measured.map((m) => m.p99)),
    };
    console.log(`server ${mode}: ${fmt(results[mode].qps, 0)} queries/s, /health median ${fmt(results[mode].p50)} ms, p99 ${fmt(results[mode].p99)} ms`
      + (measured.length > 1 ? ` (medians of ${measured.length} rounds of ${seconds} s)` : ''));
  };
  const once = async (mode) => {
    const server = await startServer(mode);
    await server.measure();
    server.stop();
    report(mode, server.measured);
  };
  await once('sync');
  {
    // The servers using query(), without and with a where, and, round for round in turn with
    // them, the same server answering each request at once with ten ids, without searching: what
    // the clients, the probe, HTTP and reading the requests give /health on this machine. With
    // --against, the same two servers over that build as well.
    const against = arg('--against', null);
    // --threads 3,2: the two query() servers again with each of these pool sizes.
    const threads = arg('--threads', null)?.split(',') ?? [];
    const modes = [['async', 'async'], ['where', 'where'], ['floor', 'floor']];
    if (against) modes.push(['async', 'async against'], ['where', 'where against']);
    for (const t of threads) modes.push(['async', `async ${t} threads`, t], ['where', `where ${t} threads`, t]);
    const servers = [];
    for (const [mode, label, t] of modes) {
      servers.push({ label, server: await startServer(mode, label.endsWith('against') ? path.resolve(against) : undefined, t) });
    }
    for (let r = 0; r < rounds; r++) {
      const line = [];
      // Each round in another order, so that none always runs on what another left.
      for (let j = 0; j < servers.length; j++) {
        const { label, server } = servers[(r + j) % servers.length];
        const m = await server.measure();
        line.push(`${label} ${fmt(m.qps, 0)}/s p99 ${fmt(m.p99)} ms`);
      }
      if (rounds > 1) console.log(`server round ${r + 1}: ${line.join('; ')}`);
    }
    for (const { label, server } of servers) {
      server.stop();
      report(label, server.measured);
    }
    console.log(`server with a where keeping 12.5%: ${fmt(results.where.qps / results.async.qps)}x the queries/s of the unfiltered server (goal >= 0.8), `
      + `/health p99 ${fmt(results.where.p99)} ms (goal <= 5)`);
    if (against) {
      console.log(`server against ${against}: unfiltered ${fmt(results.async.qps / results['async against'].qps)}x its queries/s, `
        + `with the where ${fmt(results.where.qps / results['where against'].qps)}x`);
    }
  }
  if (peer('@lancedb/lancedb')) await once('lancedb');
  fs.rmSync(lanceTmp, { recursive: true, force: true });
  console.log(`server: query() ${fmt(results.async.qps / results.sync.qps)}x the queries/s of searchHybrid on the main thread (goal >= 3); `
    + `/health p99 ${fmt(results.async.p99)} ms (goal <= 5; answering at once without searching: ${fmt(results.floor.p99)} ms).`);
  console.log(results.lancedb
    ? `server: query() ${fmt(results.async.qps / results.lancedb.qps)}x the queries/s of LanceDB's async API, hybrid with RRF (goal >= 10)`
    : 'server against LanceDB: @lancedb/lancedb not installed (npm_config_nodedir=/usr npm install --prefix bench)');
}

// ---- add() against addPoint -------------------------------------------------------------------
if (only.has('add')) {
  const count = tiny ? 2000 : n;
  const Corpus = await loadCorpus();
  const corpus = new Corpus({ n: count, dim, seed: 42, vocab: 30000, zipfS: 1.0 });
  const plain = [], typed = [];
  const vec = new Float32Array(dim);
  for (let i = 0; i < count; i++) {
    corpus.embeddingInto(i, vec, 0);
    const text = corpus.textOf(i);
    plain.push({ id: corpus.id(i), text, metadata: { embedding: Array.from(vec) } });
    typed.push({ id: corpus.id(i), text, metadata: { embedding: Float32Array.from(vec) } });
  }
  // One add() into a fresh store, its milliseconds.
  const addAll = async (docs) => {
    gc();
    const s = new VectorStore(dim);
    const t0 = process.hrtime.bigint();
    const report = await s.add(docs);
    const t = ms(t0);
    if (report.added !== count) throw new Error(`added ${report.added} of ${count}`);
    return t;
  };
  const hnswlib = peer('hnswlib-node');
  const addPoints = () => {
    const index = new hnswlib.BruteforceSearch('ip', dim);
    index.initIndex(count);
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < count; i++) index.addPoint(plain[i].metadata.embedding, i);
    return ms(t0);
  };
  // The three in turn within each round, the one going first rotating, so that none always runs
  // on what another left (the machine drifts; compare the medians of one run).
  const runs = [() => addAll(plain), () => addAll(typed), hnswlib ? addPoints : null];
  const times = runs.map(() => []);
  for (let r = 0; r < Math.max(3, Math.min(reps, 5)); r++) {
    for (let j = 0; j < runs.length; j++) {
      const which = (r + j) % runs.length;
      if (runs[which]) times[which].push(await runs[which]());
    }
  }
  const [plainRate, typedRate, hnswRate] = times.map((t) => (t.length ? count / (median(t) / 1000) : null));
  console.log(`add(): ${fmt(plainRate, 0)} docs/s with plain arrays, ${fmt(typedRate, 0)} docs/s with Float32Arrays`);
  if (hnswRate) {
    console.log(`add() against hnswlib-node BruteforceSearch.addPoint (${fmt(hnswRate, 0)} docs/s, plain arrays): `
      + `${fmt(plainRate / hnswRate)}x (goal >= 3), Float32Array ${fmt(typedRate / hnswRate)}x (goal >= 5)`);
  } else {
    console.log('add() against hnswlib-node: not installed (npm_config_nodedir=/usr npm install --prefix bench)');
  }
}
