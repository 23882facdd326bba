#!/usr/bin/env node
// The peer libraries a Node.js user would otherwise pick, timed on a corpus directory of
// corpus.mjs with its queries. Each peer runs in a child process of its own; a peer that is not
// installed in bench/node_modules (npm install --prefix bench; all are optional) gets a row that
// says so, and the benchmark that asked goes on with its own figures.
//
//   node bench/peers.mjs --corpus DIR [--peers usearch-exact,minisearch] [--json FILE]
//
// A row: { peer, kind, note, build_s, docs_per_s, vec_med_ms, text_med_ms, hyb_med_ms, error }
// (medians over the queries of DIR.queries.json; ingestion is from objects in memory).

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { median, peer } from './common.mjs';

const self = fileURLToPath(import.meta.url);
const idOf = (i) => `doc-${String(i).padStart(7, '0')}`;

// Each driver: build(ctx) -> handle; vec/text/hyb(handle, query) -> ids of the top 10 (may be async).
// ctx: { n, dim, docs: [{ id, text, embedding: Float32Array }], tmp }
export const PEERS = {
  'usearch-exact': {
    module: 'usearch', kind: 'vector', note: 'usearch exactSearch over one Float32Array, inner product, all threads',
    build(ctx, m) {
      const data = new Float32Array(ctx.n * ctx.dim);
      ctx.docs.forEach((d, i) => data.set(d.embedding, i * ctx.dim));
      return { data, m };
    },
    vec(h, q, ctx) {
      const found = h.m.exactSearch(h.data, q, ctx.dim, 10, h.m.MetricKind.IP);
      return Array.from(found.keys, (k) => idOf(Number(k)));
    },
  },
  'hnswlib-bf': {
    module: 'hnswlib-node', kind: 'vector', note: 'hnswlib-node BruteforceSearch("ip"), addPoint(number[]) per document, 1 thread',
    build(ctx, m) {
      const index = new m.BruteforceSearch('ip', ctx.dim);
      index.initIndex(ctx.n);
      ctx.docs.forEach((d, i) => index.addPoint(Array.from(d.embedding), i));
      return index;
    },
    vec: (index, q) => index.searchKnn(Array.from(q), 10).neighbors.map(idOf),
  },
  minisearch: {
    module: 'minisearch', kind: 'text', note: 'MiniSearch on the text field, its default (BM25-like) scoring, top 10',
    build(ctx, m) {
      const MiniSearch = m.default || m;
      const index = new MiniSearch({ fields: ['text'], idField: 'id' });
      index.addAll(ctx.docs.map((d) => ({ id: d.id, text: d.text })));
      return index;
    },
    text: (index, q) => index.search(q).slice(0, 10).map((r) => r.id),
  },
  'wink-bm25': {
    module: 'wink-bm25-text-search', kind: 'text', note: 'wink-bm25-text-search, lowercase word tokens, top 10',
    build(ctx, m) {
      const engine = m();
      const tokens = (s) => s.toLowerCase().match(/[a-z0-9]+/g) || [];
      engine.defineConfig({ fldWeights: { text: 1 } });
      engine.definePrepTasks([tokens]);
      ctx.docs.forEach((d) => engine.addDoc({ text: d.text }, d.id));
      engine.consolidate();
      return engine;
    },
    text: (engine, q) => engine.search(q, 10).map(([id]) => id),
  },
  orama: {
    module: '@orama/orama', kind: 'text', note: 'Orama full-text search on the text field, top 10',
    async build(ctx, m) {
      const db = await m.create({ schema: { id: 'string', text: 'string' } });
      await m.insertMultiple(db, ctx.docs.map((d) => ({ id: d.id, text: d.text })), 1000);
      return { db, m };
    },
    async text(h, q) {
      const found = await h.m.search(h.db, { term: q, properties: ['text'], limit: 10 });
      return found.hits.map((hit) => hit.document.id);
    },
  },
  lancedb: {
    module: '@lancedb/lancedb', kind: 'both', note: 'LanceDB table on local disk: brute-force vector search, its full-text index, hybrid with its RRF reranker',
    async build(ctx, m) {
      const dir = fs.mkdtempSync(path.join(ctx.tmp, 'lancedb-'));
      const db = await m.connect(dir);
      const table = await db.createTable('docs', ctx.docs.map((d) => ({ id: d.id, text: d.text, vector: Array.from(d.embedding) })));
      await table.createIndex('text', { config: m.Index.fts() });
      let reranker = null;
      try {
        reranker = await m.rerankers.RRFReranker.create();
      } catch {}
      return { table, reranker, dir };
    },
    async vec(h, q) {
      return (await h.table.vectorSearch(Array.from(q)).distanceType('dot').limit(10).toArray()).map((r) => r.id);
    },
    async text(h, q) {
      return (await h.table.search(q, 'fts').limit(10).toArray()).map((r) => r.id);
    },
    async hyb(h, q) {
      if (!h.reranker) throw new Error('no RRF reranker in this LanceDB');
      const rows = await h.table.query().fullTextSearch(q.text).nearestTo(Array.from(q.vec)).distanceType('dot')
        .rerank(h.reranker).limit(10).toArray();
      return rows.map((r) => r.id);
    },
  },
};

async function timeEach(items, fn) {
  for (const item of items.slice(0, 2)) await fn(item);
  const ms = [];
  for (const item of items) {
    const start = process.hrtime.bigint();
    await fn(item);
    ms.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  return median(ms);
}

// ---- Child: one peer ----
async function child(name, dir, tmp, ingestOnly) {
  const driver = PEERS[name];
  const row = { peer: name, kind: driver.kind, note: driver.note };
  const m = peer(driver.module);
  if (!m) return { ...row, error: `${driver.module} not installed in bench/node_modules (npm install --prefix bench)` };
  const queries = JSON.parse(fs.readFileSync(`${path.resolve(dir)}.queries.json`, 'utf8'));
  const docs = [];
  for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort()) {
    for (const d of JSON.parse(fs.readFileSync(path.join(dir, file), 'utf8'))) {
      docs.push({ id: d.id, text: d.text, embedding: Float32Array.from(d.metadata.embedding) });
    }
  }
  const ctx = { n: docs.length, dim: queries.dim, docs, tmp };
  const start = process.hrtime.bigint();
  const handle = await driver.build(ctx, m);
  row.build_s = Number(process.hrtime.bigint() - start) / 1e9;
  row.docs_per_s = ctx.n / row.build_s;
  if (ingestOnly) return row;
  const attempt = async (key, fn) => {
    try {
      row[key] = await fn();
    } catch (e) {
      row.error = `${row.error ? `${row.error}; ` : ''}${key}: ${e.message.split('\n')[0]}`;
    }
  };
  if (driver.vec) await attempt('vec_med_ms', () => timeEach(queries.vector_queries.map((q) => Float32Array.from(q.vec)), (q) => driver.vec(handle, q, ctx)));
  if (driver.text) await attempt('text_med_ms', () => timeEach(queries.text_queries.map((q) => q.text), (q) => driver.text(handle, q, ctx)));
  if (driver.hyb) {
    const hybrids = queries.hybrid_queries.map((q) => ({ text: q.text, vec: Float32Array.from(q.vec) }));
    await attempt('hyb_med_ms', () => timeEach(hybrids, (q) => driver.hyb(handle, q, ctx)));
  }
  if (handle && handle.dir) fs.rmSync(handle.dir, { recursive: true, force: true });
  return row;
}

// Runs each named peer in its own child process on the corpus in dir; returns the rows.
// ingestOnly: the ingestion rate alone, no queries.
export function measurePeers(dir, names, { timeoutSeconds = 1200, tmp = os.tmpdir(), ingestOnly = false } = {}) {
  return names.map((name) => {
    if (!PEERS[name]) return { peer: name, error: 'no driver of that name in bench/peers.mjs' };
    const out = spawnSync(process.execPath, ['--expose-gc', '--max-old-space-size=16000', self, '--child', name, dir, tmp, ingestOnly ? 'ingest-only' : 'all'],
      { encoding: 'utf8', timeout: timeoutSeconds * 1000, maxBuffer: 64 << 20 });
    const line = (out.stdout || '').trim().split('\n').pop();
    if (out.status === 0 && line) return JSON.parse(line);
    return { peer: name, error: `exited with ${out.status ?? out.signal}: ${(out.stderr || '').trim().split('\n').slice(-3).join(' ')}` };
  });
}

if (process.argv[2] === '--child') {
  const [, , , name, dir, tmp, what] = process.argv;
  console.log(JSON.stringify(await child(name, dir, tmp, what === 'ingest-only')));
  process.exit(0);
} else if (process.argv[1] && path.resolve(process.argv[1]) === self) {
  const args = process.argv.slice(2);
  const option = (flag, fallback) => (args.includes(flag) ? args[args.indexOf(flag) + 1] : fallback);
  const dir = option('--corpus', null);
  if (!dir) {
    console.error('usage: node bench/peers.mjs --corpus DIR [--peers a,b] [--json FILE]');
    process.exit(2);
  }
  const rows = measurePeers(dir, option('--peers', Object.keys(PEERS).join(',')).split(','));
  for (const r of rows) console.log(JSON.stringify(r));
  if (option('--json', null)) fs.writeFileSync(option('--json', null), JSON.stringify({ rows }, null, 1));
}
