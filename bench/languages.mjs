// Keyword search per language on a collection translated into many languages (XQuAD's layout:
// DIR/<lang>/docs/, DIR/<lang>/queries.jsonl, DIR/<lang>/qrels.tsv): nDCG@10 and Recall@100 of
// searchBM25(question) per language and analyzer, and with --load the loadDir time of each
// language's documents with each analyzer as a ratio against 'simple'.
//
//   node bench/languages.mjs --data DIR [--lang th,tr,...] [--analyzer simple,unicode,...]
//                            [--segmenter] [--load] [--copies 40] [--reps 7]
//
// Without --analyzer each language is scored with 'simple', 'unicode' and its own language
// analyzer where there is one ('english' for en). Scoring follows trec_eval (ndcg_cut.10 and
// recall.100, as BEIR computes them): linear gain, discount 1 / log2(rank + 1); the ranking
// ordered by score descending (compared as 32-bit floats), ties by document id in descending
// byte order; a question with an empty ranking scores 0. --segmenter adds a row per language for
// a dictionary word segmenter, ICU's word break (Node's Intl.Segmenter): documents and questions
// cut into its word-like segments, each lowercased and given an ASCII name of its own, which a
// 'unicode' store then indexes as one term a segment under the same BM25+. --load writes each language's documents
// --copies times over (new ids) into a temporary directory and loads it with each analyzer in a
// fresh child process, the analyzers taking turns in an order that rotates from round to round;
// the figure is the median of --reps rounds of each analyzer's time over 'simple''s in the same
// round.

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { median } from './common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const self = fileURLToPath(import.meta.url);
const require = createRequire(import.meta.url);
const { VectorStore } = require(path.join(here, '..'));

// The language analyzer of each language of the collection that has one.
const OWN_ANALYZER = {
  ar: 'arabic', de: 'german', el: 'greek', en: 'english', es: 'spanish', hi: 'hindi', ro: 'romanian',
  ru: 'russian', tr: 'turkish',
};

const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : fallback;
};

// Child: one loadDir, timed.
if (argv[0] === '--child-load') {
  const [, analyzer, dir] = argv;
  const store = new VectorStore(1, { analyzer });
  const start = process.hrtime.bigint();
  store.loadDir(dir);
  process.stdout.write(JSON.stringify({ seconds: Number(process.hrtime.bigint() - start) / 1e9, docs: store.size() }));
  process.exit(0);
}

const data = option('--data', null);
if (!data) {
  console.error('usage: node bench/languages.mjs --data DIR [--lang th,tr] [--analyzer a,b] [--load] [--copies 40] [--reps 7]');
  process.exit(2);
}
const languages = option('--lang', null)?.split(',') ??
  fs.readdirSync(data).filter((l) => fs.existsSync(path.join(data, l, 'qrels.tsv'))).sort();
const analyzersOf = (lang) => option('--analyzer', null)?.split(',') ??
  ['simple', 'unicode', ...(OWN_ANALYZER[lang] ? [OWN_ANALYZER[lang]] : [])];

function readDocs(dir) {
  return fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort()
    .flatMap((f) => JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8')));
}
const readLines = (file) => fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.trim());

function qrelsOf(file) {
  const qrels = new Map();
  for (const line of readLines(file).slice(1)) {
    const [question, doc, rel] = line.split('\t');
    if (!qrels.has(question)) qrels.set(question, new Map());
    qrels.get(question).set(doc, Number(rel));
  }
  return qrels;
}

const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));
function ranking(results) {
  const ordered = results.map((r) => ({ id: r.id, score: Math.fround(r.score) }))
    .sort((a, b) => b.score - a.score || byteOrder(b.id, a.id));
  return [...new Set(ordered.map((r) => r.id))];
}

function scoreOf(ids, rels) {
  const gains = [...rels.values()].filter((g) => g > 0).sort((a, b) => b - a);
  let dcg = 0;
  let ideal = 0;
  ids.slice(0, 10).forEach((id, i) => { dcg += (rels.get(id) ?? 0) / Math.log2(i + 2); });
  gains.slice(0, 10).forEach((g, i) => { ideal += g / Math.log2(i + 2); });
  const found = ids.slice(0, 100).filter((id) => (rels.get(id) ?? 0) > 0).length;
  return { ndcg: ideal > 0 ? dcg / ideal : 0, recall: gains.length ? found / gains.length : 0 };
}

// A store of the language's documents cut by ICU's word break, and the cut for its questions.
function segmentedStore(lang) {
  const segmenter = new Intl.Segmenter(lang, { granularity: 'word' });
  const names = new Map();
  const cut = (text) => [...segmenter.segment(text)].filter((s) => s.isWordLike).map((s) => {
    const word = s.segment.toLowerCase();
    if (!names.has(word)) names.set(word, `w${names.size}`);
    return names.get(word);
  }).join(' ');
  const store = new VectorStore(1, { analyzer: 'unicode' });
  for (const d of readDocs(path.join(data, lang, 'docs'))) store.addDocument({ ...d, text: cut(d.text) });
  store.finalize();
  return { store, cut };
}

function relevance(lang, analyzer) {
  const dir = path.join(data, lang);
  let store;
  let cut = (text) => text;
  if (analyzer === 'icu-words') {
    ({ store, cut } = segmentedStore(lang));
  } else {
    store = new VectorStore(1, { analyzer });
    store.loadDir(path.join(dir, 'docs'));
  }
  const qrels = qrelsOf(path.join(dir, 'qrels.tsv'));
  let ndcg = 0;
  let recall = 0;
  let count = 0;
  let empty = 0;
  for (const q of readLines(path.join(dir, 'queries.jsonl')).map((l) => JSON.parse(l))) {
    const rels = qrels.get(q.id);
    if (!rels) continue;
    const ids = ranking(store.searchBM25(cut(q.text)));
    if (!ids.length) empty++;
    const s = scoreOf(ids, rels);
    ndcg += s.ndcg;
    recall += s.recall;
    count++;
  }
  return { ndcg: ndcg / count, recall: recall / count, count, empty };
}

function loadRatios(lang, analyzers) {
  const copies = Number(option('--copies', 40));
  const reps = Number(option('--reps', 7));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `languages-${lang}-`));
  try {
    const docs = readDocs(path.join(data, lang, 'docs'));
    let bytes = 0;
    for (let c = 0; c < copies; c++) {
      const copy = docs.map((d) => ({ ...d, id: `${d.id}-${c}` }));
      const text = JSON.stringify(copy);
      bytes += Buffer.byteLength(text);
      fs.writeFileSync(path.join(dir, `copy-${String(c).padStart(4, '0')}.json`), text);
    }
    const times = Object.fromEntries(analyzers.map((a) => [a, []]));
    for (let round = 0; round < reps + 1; round++) {
      const order = analyzers.map((_, i) => analyzers[(i + round) % analyzers.length]);
      for (const analyzer of order) {
        const child = spawnSync(process.execPath, [self, '--child-load', analyzer, dir], { encoding: 'utf8' });
        if (child.status !== 0) throw new Error(`load with ${analyzer}: ${child.stderr}`);
        if (round > 0) times[analyzer].push(JSON.parse(child.stdout).seconds);  // round 0 warms the page cache
      }
    }
    return {
      bytes,
      docs: docs.length * copies,
      rows: analyzers.map((a) => ({
        analyzer: a,
        seconds: median(times[a]),
        ratio: median(times[a].map((t, i) => t / times.simple[i])),
      })),
    };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

console.log(`node bench/languages.mjs ${argv.join(' ')}  (${os.cpus().length} logical processors)`);
console.log('lang  analyzer     nDCG@10  R@100   questions  empty');
for (const lang of languages) {
  for (const analyzer of [...analyzersOf(lang), ...(argv.includes('--segmenter') ? ['icu-words'] : [])]) {
    const r = relevance(lang, analyzer);
    console.log(`${lang.padEnd(5)} ${analyzer.padEnd(12)} ${r.ndcg.toFixed(4)}   ${r.recall.toFixed(4)}  ${String(r.count).padStart(9)}  ${r.empty}`);
  }
}
if (argv.includes('--load')) {
  console.log('\nlang  analyzer     loadDir (median s)  over simple (median of rounds)');
  for (const lang of languages) {
    const analyzers = [...new Set(['simple', ...analyzersOf(lang)])];
    const { bytes, docs, rows } = loadRatios(lang, analyzers);
    for (const r of rows) {
      console.log(`${lang.padEnd(5)} ${r.analyzer.padEnd(12)} ${r.seconds.toFixed(3).padStart(8)}            ${r.ratio.toFixed(3)}` +
        `   (${docs} docs, ${(bytes / 1e6).toFixed(1)} MB)`);
    }
  }
}
