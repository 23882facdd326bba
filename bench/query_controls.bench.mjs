// Query controls against LanceDB on one seeded corpus (bench/corpus.mjs: N
// documents, 384-d unit embeddings, 80-120-word Zipfian bodies, metadata { category: c0..c7,
// shard: floor(i / 1000), n: i }): keyword top 10, filtered vector queries, the second page of
// a ranking (offset) against the first, and the first use of a metadata field. Every ratio compares figures measured in this run.
//
//   node --expose-gc bench/query_controls.bench.mjs                 100k and 1M documents
//   node --expose-gc bench/query_controls.bench.mjs --sizes 100000  one size
//   node --expose-gc bench/query_controls.bench.mjs --tiny          2,000 documents, no peer, seconds
//
// Options: --sizes a,b  --tq 200 (keyword queries)  --vq 50 (vector queries)  --tmp DIR (scratch)
//          --no-peer (skip LanceDB)  --lance-vector-max N (largest size at which LanceDB's vector
//          queries are timed; 100000). LanceDB comes from bench/node_modules (npm install --prefix bench).

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

import { corpusDir, loadCorpus, median, peer } from './common.mjs';

const { VectorStore } = createRequire(import.meta.url)('..');

const argv = process.argv.slice(2);
const flag = (name) => argv.includes(name);
const option = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : fallback;
};
const tiny = flag('--tiny');
const sizes = option('--sizes', tiny ? '2000' : '100000,1000000').split(',').map(Number);
const dim = 384;
const counts = { tq: Number(option('--tq', tiny ? 3 : 200)), vq: Number(option('--vq', tiny ? 3 : 50)) };
const scratch = option('--tmp', path.join(os.tmpdir(), 'vecfuse-controls-bench'));
const lancedb = tiny || flag('--no-peer') ? null : peer('@lancedb/lancedb');
const warm = tiny ? 0 : 3;
const reps = tiny ? 1 : 3;

const now = () => Number(process.hrtime.bigint()) / 1e6;
const fmt = (x, d = 3) => (x === undefined || x === null || Number.isNaN(x) ? '-' : Number(x).toFixed(d));
const ratio = (a, b) => (a > 0 && b > 0 ? `${(a / b).toFixed(3)}x` : '-');

// The median over repetitions of the median time of one call per item.
async function timeEach(items, fn) {
  for (let i = 0; i < Math.min(warm, items.length); i++) await fn(items[i]);
  const medians = [];
  for (let r = 0; r < reps; r++) {
    const ms = [];
    for (const item of items) {
      const start = now();
      await fn(item);
      ms.push(now() - start);
    }
    medians.push(median(ms));
  }
  return median(medians);
}

// The corpus as .json files (metadata included), written once per size and reused.
function corpusOf(n) {
  const dir = path.join(scratch, `corpus-n${n}-q${counts.vq}-${counts.tq}`);
  return { dir, queries: corpusDir(dir, { n, dim, vq: counts.vq, tq: counts.tq, hq: 1 }) };
}

async function lanceTable(Corpus, n) {
  const corpus = new Corpus({ n, dim, seed: 42, vocab: 30000, zipfS: 1.0 });
  const dbDir = path.join(scratch, `lancedb-${process.pid}`);
  fs.rmSync(dbDir, { recursive: true, force: true });
  const db = await lancedb.connect(dbDir);
  let table;
  const e = new Float32Array(dim);
  for (let i = 0; i < n; i += 10000) {
    const rows = [];
    for (let j = i; j < Math.min(n, i + 10000); j++) {
      corpus.embeddingInto(j, e, 0);
      rows.push({ id: corpus.id(j), text: corpus.textOf(j), ...corpus.metadataOf(j), vector: Array.from(e) });
    }
    if (!table) table = await db.createTable('docs', rows, { mode: 'overwrite' });
    else await table.add(rows);
  }
  await table.createIndex('text', { config: lancedb.Index.fts() });
  return { table, dbDir };
}

async function measure(Corpus, n) {
  const { dir, queries } = corpusOf(n);
  const texts = queries.text_queries.map((q) => q.text);
  const vectors = queries.vector_queries.map((q) => Float32Array.from(q.vec));
  const row = { n };

  const store = new VectorStore(dim);
  store.loadDir(dir);

  // First use of a field: the first filtered query reads the column, the next ones reuse it.
  const unfilteredOnce = await timeEach(vectors.slice(0, 5), (vector) => store.query({ vector, k: 10 }));
  for (const [field, where] of [['shard', { shard: { lt: 10 } }], ['category', { category: 'c3' }]]) {
    global.gc?.();
    const rssBefore = process.memoryUsage.rss();
    const start = now();
    await store.query({ vector: vectors[0], k: 10, where });
    const first = now() - start;
    const rssAfter = process.memoryUsage.rss();
    const later = await timeEach(vectors.slice(0, 5), (vector) => store.query({ vector, k: 10, where }));
    row[`first_${field}`] = { first_ms: first, later_ms: later, column_ms: first - later, rss_mib: (rssAfter - rssBefore) / 2 ** 20 };
  }
  row.unfiltered_once_ms = unfilteredOnce;

  row.keyword_ms = await timeEach(texts, (text) => store.query({ text, k: 10 }));
  row.bm25_all_ms = await timeEach(texts.slice(0, Math.min(texts.length, 50)), (text) => store.searchBM25(text));
  row.vector_ms = await timeEach(vectors, (vector) => store.query({ vector, k: 10 }));
  const ten = { n: { lt: n / 10 } };
  const tenth = { n: { lt: n / 1000 } };
  row.where10_ms = await timeEach(vectors, (vector) => store.query({ vector, k: 10, where: ten }));
  row.where01_ms = await timeEach(vectors, (vector) => store.query({ vector, k: 10, where: tenth }));
  row.category_ms = await timeEach(vectors, (vector) => store.query({ vector, k: 10, where: { category: 'c3' } }));
  // The next page, { k: 10, offset: 10 }, against the first, { k: 10 }: the two taken in turn
  // query by query, the one going first alternating, medians of reps passes over the queries.
  for (const [kind, make] of [['vector', (i) => ({ vector: vectors[i] })], ['keyword', (i) => ({ text: texts[i] })],
    ['hybrid', (i) => ({ vector: vectors[i], text: texts[i % texts.length] })]]) {
    const firsts = [], seconds = [];
    for (let r = 0; r < reps; r++) {
      const first = [], second = [];
      for (let i = 0; i < vectors.length; i++) {
        const pages = [[first, { ...make(i), k: 10 }], [second, { ...make(i), k: 10, offset: 10 }]];
        if ((i + r) % 2) pages.reverse();
        for (const [times, q] of pages) {
          const start = now();
          await store.query(q);
          times.push(now() - start);
        }
      }
      firsts.push(median(first));
      seconds.push(median(second));
    }
    row[`page_${kind}`] = { first_ms: median(firsts), second_ms: median(seconds) };
  }
  // The filters keep what they say: every hit of the 0.1% filter is below n / 1000.
  const check = await store.query({ vector: vectors[0], k: 10, where: tenth });
  if (check.length !== Math.min(10, n / 1000) || !check.every((h) => h.metadata.n < n / 1000)) throw new Error("filtered hits outside the filter");

  if (lancedb) {
    const start = now();
    const { table, dbDir } = await lanceTable(Corpus, n);
    row.lance_build_s = (now() - start) / 1000;
    row.lance_keyword_ms = await timeEach(texts, (text) => table.search(text, 'fts').select(['id', '_score']).limit(10).toArray());
    const lanceVector = (where) => (vector) => {
      let q = table.vectorSearch(Array.from(vector)).distanceType('dot');
      if (where) q = q.where(where);
      return q.select(['id', '_distance']).limit(10).toArray();
    };
    // LanceDB's flat vector search takes seconds a query at 1M: its filtered queries are timed
    // up to --lance-vector-max documents (100k by default), the size the filter goals name.
    if (n <= Number(option('--lance-vector-max', 100000))) {
      row.lance_vector_ms = await timeEach(vectors, lanceVector(null));
      row.lance_where10_ms = await timeEach(vectors, lanceVector(`n < ${n / 10}`));
      row.lance_where01_ms = await timeEach(vectors, lanceVector(`n < ${n / 1000}`));
      row.lance_category_ms = await timeEach(vectors, lanceVector("category = 'c3'"));
    }
    fs.rmSync(dbDir, { recursive: true, force: true });
  }
  return row;
}

async function main() {
  fs.mkdirSync(scratch, { recursive: true });
  const Corpus = await loadCorpus();
  console.log(`# node bench/query_controls.bench.mjs ${argv.join(' ')}`);
  console.log(`# sizes ${sizes.join(', ')}; dim ${dim}; ${counts.tq} keyword / ${counts.vq} vector queries; ` +
    `nproc ${os.availableParallelism()}; node ${process.version}; medians of ${reps} repetitions of per-query medians`);
  const rows = [];
  for (const n of sizes) {
    const row = await measure(Corpus, n);
    rows.push(row);
    console.log(`# n=${n}: ${JSON.stringify(row)}`);
  }
  for (const r of rows) {
    console.log(`\n## N = ${r.n} (lower is faster; goals from the query controls' targets)`);
    console.log('| query | ours ms | baseline | baseline ms | ratio | goal |');
    console.log('|---|---|---|---|---|---|');
    const line = (q, ours, name, base, goal) => console.log(`| ${q} | ${fmt(ours)} | ${name} | ${fmt(base)} | ${ratio(ours, base)} | ${goal} |`);
    line('query({ text, k: 10 })', r.keyword_ms, 'LanceDB FTS top 10', r.lance_keyword_ms, '<= 0.333x');
    line('query({ text, k: 10 })', r.keyword_ms, 'searchBM25(text), every match', r.bm25_all_ms, '-');
    line('query({ vector, k: 10, where }) keeping 10%', r.where10_ms, 'query({ vector, k: 10 })', r.vector_ms, '<= 1.0x');
    line('query({ vector, k: 10, where }) keeping 0.1%', r.where01_ms, 'query({ vector, k: 10 })', r.vector_ms, '<= 0.2x');
    line('query({ vector, k: 10, where }) keeping 10%', r.where10_ms, 'LanceDB .where("n < N/10")', r.lance_where10_ms, '<= 0.1x');
    line('query({ vector, k: 10, where }) keeping 0.1%', r.where01_ms, 'LanceDB .where("n < N/1000")', r.lance_where01_ms, '<= 0.1x');
    line('query({ vector, k: 10, where: { category } }) 12.5%', r.category_ms, "LanceDB .where(\"category = 'c3'\")", r.lance_category_ms, '-');
    line('query({ vector, k: 10 })', r.vector_ms, 'LanceDB flat vector top 10', r.lance_vector_ms, '-');
    for (const kind of ['vector', 'keyword', 'hybrid']) {
      const p = r[`page_${kind}`];
      line(`query({ ${kind === 'keyword' ? 'text' : kind === 'vector' ? 'vector' : 'vector, text'}, k: 10, offset: 10 }), page 2`, p.second_ms, 'the same with no offset, page 1', p.first_ms, '<= 1.2x');
    }
    for (const field of ['shard', 'category']) {
      const u = r[`first_${field}`];
      console.log(`first use of "${field}": first query ${fmt(u.first_ms)} ms, later ${fmt(u.later_ms)} ms: column read in ` +
        `${fmt(u.column_ms)} ms (goal <= 100 ms at 100k); resident growth ${fmt(u.rss_mib, 2)} MiB`);
    }
  }
}

await main();
