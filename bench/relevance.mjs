// Relevance of keyword search on a judged collection, per analyzer and BM25 parameters: nDCG@10
// and Recall@100 of searchBM25(text) over all queries and over the two halves of the queries by
// id (even, odd), so that a rule chosen by its figures on one half can be checked on the other.
//
//   node bench/relevance.mjs --data DIR [--analyzer simple,unicode,english] [--bm25 1.2,0.75,1 --bm25 1.2,0.75,0]
//                            [--reference] [--query]
//
// DIR holds docs/ (the loader's format), queries.jsonl ({ id, text } a line), qrels.tsv and the
// collection's evaluate.mjs, whose scoring (BEIR's conventions, trec_eval's ordering) every run
// here goes through; BEIR's SciFact training claims, laid out so, are such a directory. --reference adds a plain-JavaScript BM25 over the same texts with the collection's
// own reference cuts, (b) lowercase runs of Unicode letters and digits and (c) those minus the
// 33 English stop words of Lucene, stemmed by Snowball English (the npm package
// snowball-stemmers, from bench/node_modules: npm install --prefix bench), under the same
// parameters, which tells what the cut does from what the formula does. --query ranks each query
// with query({ text, k: 100 }) as well (the top k without ranking every match), whose figures
// must be those of searchBM25, and counts the queries whose 100 hits differ from searchBM25's
// first 100 (equal scores by id) in id or score.

import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { peer } from './common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const { VectorStore } = require(path.join(here, '..'));

const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : fallback;
};
const options = (name) => argv.flatMap((a, i) => (a === name && i + 1 < argv.length ? [argv[i + 1]] : []));

const data = option('--data', null);
if (!data) {
  console.error('usage: node bench/relevance.mjs --data DIR [--analyzer a,b] [--bm25 k1,b,delta]... [--reference]');
  process.exit(2);
}
const analyzers = option('--analyzer', 'simple,unicode,english').split(',');
const parameterSets = (options('--bm25').length ? options('--bm25') : ['1.2,0.75,1', '1.2,0.75,0']).map((s) => {
  const [k1, b, delta] = s.split(',').map(Number);
  if (![k1, b, delta].every(Number.isFinite)) throw new Error(`--bm25 ${s}: three numbers k1,b,delta`);
  return { k1, b, delta };
});

const { score, loadQueries, loadQrels } = await import(pathToFileURL(path.resolve(data, 'evaluate.mjs')).href);
const queries = loadQueries(path.join(data, 'queries.jsonl'));
const qrels = loadQrels(path.join(data, 'qrels.tsv'));
const dimension = queries[0].embedding?.length ?? 1;
const views = {
  all: () => true,
  even: (q) => Number(q.id) % 2 === 0,
  odd: (q) => Number(q.id) % 2 === 1,
};

function report(label, rank) {
  const cells = Object.entries(views).map(([view, keep]) => {
    const r = score(rank, queries.filter(keep), qrels);
    return `${view} ${r.ndcg10.toFixed(4)} / ${r.recall100.toFixed(4)} (${r.queries})`;
  });
  console.log(`${label.padEnd(44)} ${cells.join('   ')}`);
}

const params = ({ k1, b, delta }) => `k1 ${k1} b ${b} delta ${delta}`;
console.log(`# relevance: ${path.resolve(data)}, ${queries.length} queries; nDCG@10 / Recall@100 (queries) ` +
  `of searchBM25(text); node ${process.version}, ${os.availableParallelism()} CPUs`);
for (const analyzer of analyzers) {
  for (const bm25 of parameterSets) {
    const store = new VectorStore(dimension, { analyzer, bm25 });
    store.loadDir(path.join(data, 'docs'));
    report(`${analyzer}, ${params(bm25)}`, (q) => store.searchBM25(q.text).map((h) => ({ id: h.id, score: h.score })));
    if (!argv.includes('--query')) continue;
    const top = new Map();
    let differing = 0;
    for (const q of queries) {
      const hits = (await store.query({ text: q.text, k: 100, fields: [] })).map((h) => ({ id: h.id, score: h.score }));
      top.set(q.id, hits);
      const all = store.searchBM25(q.text).map((h) => ({ id: h.id, score: h.score }));
      all.sort((x, y) => (x.score !== y.score ? y.score - x.score : Buffer.compare(Buffer.from(x.id), Buffer.from(y.id))));
      if (JSON.stringify(hits) !== JSON.stringify(all.slice(0, 100))) differing++;
    }
    report(`${analyzer}, ${params(bm25)}, query() top 100`, (q) => top.get(q.id));
    console.log(`  query() top 100 differs from searchBM25's first 100 for ${differing} of ${queries.length} queries`);
  }
}

if (argv.includes('--reference')) {
  const stemmers = peer('snowball-stemmers');
  const docs = fs.readdirSync(path.join(data, 'docs')).filter((f) => f.endsWith('.json')).sort()
    .flatMap((f) => JSON.parse(fs.readFileSync(path.join(data, 'docs', f), 'utf8')));
  const STOP = new Set(('a an and are as at be but by for if in into is it no not of on or such that the their then ' +
    'there these they this to was will with').split(' '));
  const words = (text) => text.toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? [];
  const cuts = { '(b) Unicode words': words };
  if (stemmers) {
    const stemmer = stemmers.newStemmer('english');
    cuts['(c) words, stop words, Snowball'] = (text) => words(text).filter((w) => !STOP.has(w)).map((w) => stemmer.stem(w));
  } else {
    console.log('# reference (c) left out: snowball-stemmers is not installed in bench/node_modules');
  }
  for (const [name, cut] of Object.entries(cuts)) {
    const postings = new Map();
    const lengths = docs.map((d, i) => {
      const terms = cut(d.text);
      const counts = new Map();
      for (const t of terms) counts.set(t, (counts.get(t) ?? 0) + 1);
      for (const [t, c] of counts) {
        if (!postings.has(t)) postings.set(t, []);
        postings.get(t).push([i, c]);
      }
      return terms.length;
    });
    const n = docs.length;
    const avgdl = lengths.reduce((s, x) => s + x, 0) / n;
    for (const { k1, b, delta } of parameterSets) {
      // idf = ln(1 + (N - df + 0.5) / (df + 0.5)); every document holding a term scored; top 1,000.
      report(`reference ${name}, ${params({ k1, b, delta })}`, (q) => {
        const acc = new Map();
        for (const t of cut(q.text)) {
          const list = postings.get(t);
          if (!list) continue;
          const idf = Math.log(1 + (n - list.length + 0.5) / (list.length + 0.5));
          for (const [i, tf] of list) {
            const gain = idf * (((k1 + 1) * tf) / (tf + k1 * (1 - b + (b * lengths[i]) / avgdl)) + delta);
            acc.set(i, (acc.get(i) ?? 0) + gain);
          }
        }
        return [...acc].sort((x, y) => y[1] - x[1]).slice(0, 1000).map(([i, s]) => ({ id: docs[i].id, score: s }));
      });
    }
  }
}
