#!/usr/bin/env node
'use strict';

// Query speed of vecfuse against the peer libraries and the machine's memory bandwidth, all
// measured in one run on one seeded corpus (bench/corpus.mjs: N documents, 384-d unit float32
// embeddings, 80-120-word Zipfian bodies).
//
//   node bench/search.bench.js                  10k, 100k and 1M documents; peers at 100k and
//                                               (usearch only) at 1M
//   node bench/search.bench.js --tiny           one small size, each step once, in seconds
//   node bench/search.bench.js --sizes 100000 --peers-at 100000
//
// Options: --sizes a,b,c  --dim D  --peers-at a,b (sizes at which peers run; "none" for none)
//          --vq 50 --tq 200 --hq 50 (query counts)  --tmp DIR (scratch; default the system's)
//
// Peers come from bench/node_modules (npm install --prefix bench; each optional) and run in
// child processes of bench/peers.mjs, one per peer; an absent peer is named and skipped. The
// floor of a vector search is the time for all threads to merely sum the same number of float
// bytes (bench/membw.c, compiled here); without a C compiler with OpenMP it is not measured.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { VectorStore } = require('..');

const here = __dirname;
const argv = process.argv.slice(2);
const flag = (name) => argv.includes(name);
const option = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : fallback;
};

const tiny = flag('--tiny');
const sizes = option('--sizes', tiny ? '2000' : '10000,100000,1000000').split(',').map(Number);
const dim = Number(option('--dim', 384));
const peersAt = option('--peers-at', tiny ? '2000' : '100000,1000000');
const peerSizes = peersAt === 'none' ? [] : peersAt.split(',').map(Number);
const counts = { vq: Number(option('--vq', tiny ? 3 : 50)), tq: Number(option('--tq', tiny ? 5 : 200)), hq: Number(option('--hq', tiny ? 3 : 50)) };
const scratch = option('--tmp', path.join(os.tmpdir(), 'vecfuse-bench'));

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Median time of fn over the items; keep(result) is what is kept of each result (a keyword
// search returns every match, too much to keep at 1M documents).
function timeEach(items, fn, warm, keep) {
  for (let i = 0; i < Math.min(warm, items.length); i++) fn(items[i]);
  const ms = [];
  const out = [];
  for (const item of items) {
    const start = process.hrtime.bigint();
    const result = fn(item);
    ms.push(Number(process.hrtime.bigint() - start) / 1e6);
    out.push(keep(result));
  }
  return { ms: median(ms), out };
}

function run(cmd, args, options = {}) {
  const result = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 256 << 20, ...options });
  if (result.status !== 0) {
    throw new Error(`${cmd} ${args.join(' ')} failed (${result.status ?? result.signal}): ${(result.stderr || '').slice(-500)}`);
  }
  return result.stdout;
}

// The corpus of size n as .json files (bench/corpus.mjs), written once per size, dimension and
// query counts and reused.
function corpusDir(common, n) {
  const dir = path.join(scratch, `corpus-n${n}-d${dim}-q${counts.vq}-${counts.tq}-${counts.hq}`);
  return { dir, queries: common.corpusDir(dir, { n, dim, ...counts }) };
}

function loadStore(dir) {
  const store = new VectorStore(dim);
  if (typeof store.loadDir === 'function') {
    store.loadDir(dir);
  } else {
    for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort()) {
      for (const d of JSON.parse(fs.readFileSync(path.join(dir, file), 'utf8'))) {
        store.addDocument({ id: d.id, text: d.text, metadata: { embedding: d.metadata.embedding } });
      }
    }
    store.finalize();
  }
  return store;
}

function measureOurs(store, queries) {
  const vectors = queries.vector_queries.map((q) => Float32Array.from(q.vec));
  const hybrids = queries.hybrid_queries.map((q) => ({ vec: Float32Array.from(q.vec), text: q.text }));
  const texts = queries.text_queries.map((q) => q.text);
  const warm = tiny ? 1 : 3;
  const ids = (results) => results.map((r) => r.id);
  const vec = timeEach(vectors, (q) => store.searchVector(q, 10), warm, ids);
  const hyb = timeEach(hybrids, (q) => store.searchHybrid(q.vec, q.text, 10), warm, ids);
  const bm25 = timeEach(texts, (t) => store.searchBM25(t), warm, (results) => results.length);
  const hits = bm25.out.reduce((s, count) => s + count, 0) / texts.length;
  const selfHit = (res, qs) => res.reduce((s, r, i) => s + (r.includes(`doc-${String(qs[i].src).padStart(7, '0')}`) ? 1 : 0), 0) / qs.length;
  return {
    vec_ms: vec.ms,
    hyb_ms: hyb.ms,
    bm25_ms: bm25.ms,
    bm25_hits: hits,
    vec_self_hit: selfHit(vec.out, queries.vector_queries),
    hyb_src_in_top10: selfHit(hyb.out, queries.hybrid_queries),
  };
}

// bench/membw.c: the time for all threads (and for one) to sum n x dim floats; null without a
// C compiler with OpenMP.
function bandwidthFloor(n) {
  const binary = path.join(scratch, 'membw');
  if (!fs.existsSync(binary)) {
    try {
      run(process.env.CC || 'cc', ['-O3', '-march=native', '-fopenmp', path.join(here, 'membw.c'), '-o', binary]);
    } catch (e) {
      console.log(`# bandwidth floor not measured: ${e.message.split('\n')[0]}`);
      return null;
    }
  }
  const gb = Math.max(tiny ? 0.2 : 1, Math.min(4, (n * dim * 4 * 2) / 1e9)).toFixed(2);
  const out = run(binary, [gb, tiny ? '2' : '7', String(n), String(dim)]);
  const m = out.match(/lower bound ([\d.]+) ms \(1 thread\), ([\d.]+) ms \((\d+) threads\)/);
  return m ? { one_ms: Number(m[1]), all_ms: Number(m[2]), threads: Number(m[3]) } : null;
}

const PEERS = ['usearch-exact', 'lancedb', 'orama', 'minisearch', 'wink-bm25'];

// The peers at size n, by name; each absent one is said and left out.
function measurePeers(peers, dir, n) {
  const names = n >= 1000000 ? ['usearch-exact'] : PEERS;
  const rows = peers.measurePeers(dir, names, { tmp: scratch });
  for (const r of rows.filter((x) => x.error)) console.log(`# n=${n}: peer ${r.peer} not measured: ${r.error}`);
  return Object.fromEntries(rows.filter((r) => !r.error || r.vec_med_ms || r.text_med_ms).map((r) => [r.peer, r]));
}

const fmt = (x, d = 2) => (x === undefined || x === null || Number.isNaN(x) ? '-' : Number(x).toFixed(d));
const ratio = (a, b) => (a > 0 && b > 0 ? `${(a / b).toFixed(2)}x` : '-');

async function main() {
  fs.mkdirSync(scratch, { recursive: true });
  const common = await import('./common.mjs');
  const peers = await import('./peers.mjs');
  console.log(`# node bench/search.bench.js ${argv.join(' ')}`);
  console.log(`# sizes ${sizes.join(', ')}; dim ${dim}; ${counts.vq} vector / ${counts.tq} keyword / ${counts.hq} hybrid queries; ` +
    `nproc ${os.availableParallelism ? os.availableParallelism() : os.cpus().length}; node ${process.version}; medians`);
  const rows = [];
  for (const n of sizes) {
    const { dir, queries } = corpusDir(common, n);
    const start = process.hrtime.bigint();
    const store = loadStore(dir);
    const load_s = Number(process.hrtime.bigint() - start) / 1e9;
    const ours = measureOurs(store, queries);
    const floor = bandwidthFloor(n);
    const peerRows = peerSizes.includes(n) ? measurePeers(peers, dir, n) : null;
    rows.push({ n, load_s, ours, floor, peers: peerRows });
    console.log(`# n=${n}: loaded in ${load_s.toFixed(1)} s; ${JSON.stringify({ ours, floor })}`);
  }

  console.log('\n| N | searchVector ms | searchHybrid ms | searchBM25 ms (hits/query) | floor all threads ms | floor 1 thread ms |');
  console.log('|---|---|---|---|---|---|');
  for (const r of rows) {
    console.log(`| ${r.n} | ${fmt(r.ours.vec_ms, 3)} | ${fmt(r.ours.hyb_ms, 3)} | ${fmt(r.ours.bm25_ms, 3)} (${fmt(r.ours.bm25_hits, 0)}) | ` +
      `${fmt(r.floor?.all_ms)} (${r.floor?.threads ?? '-'} thr) | ${fmt(r.floor?.one_ms)} |`);
  }

  for (const r of rows.filter((x) => x.peers)) {
    const p = r.peers;
    const get = (peer, key) => p[peer]?.[key];
    const keywordPeers = [['lancedb', 'text_med_ms'], ['minisearch', 'text_med_ms'], ['wink-bm25', 'text_med_ms'], ['orama', 'text_med_ms']]
      .map(([peer, key]) => [peer, get(peer, key)]).filter(([, ms]) => ms > 0);
    const fastest = keywordPeers.sort((a, b) => a[1] - b[1])[0];
    console.log(`\n## N = ${r.n}: ratios of ours to the baselines measured in this run (lower is faster)`);
    console.log('| query | ours ms | baseline | baseline ms | ratio | goal |');
    console.log('|---|---|---|---|---|---|');
    const line = (q, ours, name, base, goal) => console.log(`| ${q} | ${fmt(ours, 3)} | ${name} | ${fmt(base, 3)} | ${ratio(ours, base)} | ${goal} |`);
    line('searchVector(q, 10)', r.ours.vec_ms, 'usearch exactSearch, all threads', get('usearch-exact', 'vec_med_ms'), '<= 0.7x');
    line('searchVector(q, 10)', r.ours.vec_ms, `bandwidth floor, ${r.floor?.threads} threads`, r.floor?.all_ms, '<= 2x');
    if (get('lancedb', 'hyb_med_ms')) line('searchHybrid(q, text, 10)', r.ours.hyb_ms, 'LanceDB hybrid (RRF)', get('lancedb', 'hyb_med_ms'), '<= 0.1x');
    line('searchHybrid(q, text, 10)', r.ours.hyb_ms, 'our searchVector', r.ours.vec_ms, '<= 3x');
    if (fastest) {
      line(`searchBM25(text), ${fmt(r.ours.bm25_hits, 0)} results`, r.ours.bm25_ms, `fastest keyword top-10: ${fastest[0]}`, fastest[1], '<= 0.5x');
      console.log(`keyword top-10 peers: ${keywordPeers.map(([peer, ms]) => `${peer} ${fmt(ms, 3)} ms`).join(', ')}`);
    }
  }

  if (rows.length > 1) {
    console.log('\n## Growth (time at N / time at the first N)');
    for (const r of rows.slice(1)) {
      const b = rows[0];
      console.log(`${b.n} -> ${r.n} (${(r.n / b.n).toFixed(0)}x docs): searchVector ${ratio(r.ours.vec_ms, b.ours.vec_ms)}, ` +
        `searchHybrid ${ratio(r.ours.hyb_ms, b.ours.hyb_ms)}, searchBM25 ${ratio(r.ours.bm25_ms, b.ours.bm25_ms)}`);
    }
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
