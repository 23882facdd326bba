#!/usr/bin/env node
// The benchmarks' corpus: a seeded, deterministic generator of documents shaped like the ones a
// user stores. Document i has the id "doc-<i, 7 digits>", a text of 80-120 pseudo-words drawn
// from a Zipf-distributed vocabulary (short words frequent, as in English), cut into capitalized
// sentences with full stops and a few commas, and a unit-length float32 embedding of `dim`
// Gaussian values. Every document and every query comes from its own random stream, so any
// document can be made alone, in any order, and is the same in every run and every process.
//
//   node bench/corpus.mjs --n 100000 --write-dir DIR   writes DIR/part-00000.json ... (1,000
//                                                     documents, about 5 MiB each) and
//                                                     DIR.queries.json (the queries, below)
// Options: --n N  --dim D (384)  --seed S (42)  --docs-per-file F (1000)  --vocab V (30000)
//          --vq 50 --tq 200 --hq 50 (vector, keyword and hybrid queries)

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// 32-bit finalizer of MurmurHash3: mixes a seed, a stream and an index into a stream seed.
function mix32(h) {
  h ^= h >>> 16;
  h = Math.imul(h, 0x85ebca6b);
  h ^= h >>> 13;
  h = Math.imul(h, 0xc2b2ae35);
  return (h ^ (h >>> 16)) >>> 0;
}
const streamSeed = (seed, stream, index) => mix32(mix32(mix32(seed ^ 0x5bd1e995) + stream) ^ index);

// sfc32 (Chris Doty-Humphrey's small fast counter generator): uniform numbers in [0, 1).
function random(seedValue) {
  let a = 0x9e3779b9, b = 0x243f6a88, c = seedValue >>> 0, d = 1;
  const next = () => {
    const t = (((a + b) | 0) + d) | 0;
    d = (d + 1) | 0;
    a = b ^ (b >>> 9);
    b = (c + (c << 3)) | 0;
    c = (c << 21) | (c >>> 11);
    c = (c + t) | 0;
    return (t >>> 0) / 4294967296;
  };
  for (let i = 0; i < 12; i++) next();
  return next;
}

// Standard normal values by the polar method, two at a time.
function normals(rnd) {
  let spare = null;
  return () => {
    if (spare !== null) {
      const v = spare;
      spare = null;
      return v;
    }
    let u, v, s;
    do {
      u = 2 * rnd() - 1;
      v = 2 * rnd() - 1;
      s = u * u + v * v;
    } while (s >= 1 || s === 0);
    const f = Math.sqrt((-2 * Math.log(s)) / s);
    spare = v * f;
    return u * f;
  };
}

const ONSETS = ['', 'b', 'c', 'd', 'f', 'g', 'h', 'j', 'k', 'l', 'm', 'n', 'p', 'r', 's', 't', 'v', 'w', 'z',
  'br', 'ch', 'cl', 'dr', 'fl', 'gr', 'pl', 'pr', 'sh', 'sl', 'st', 'th', 'tr'];
const NUCLEI = ['a', 'e', 'i', 'o', 'u', 'ai', 'ea', 'ee', 'ou', 'oo'];
const CODAS = ['', '', '', 'n', 'r', 's', 't', 'l', 'm', 'nd', 'ng', 'st', 'rt', 'ck'];
const STREAM = { vocabulary: 1, text: 2, embedding: 3, vector_query: 4, text_query: 5, hybrid_query: 6 };

export class Corpus {
  constructor({ n, dim = 384, seed = 42, vocab = 30000, zipfS = 1.0 } = {}) {
    Object.assign(this, { n, dim, seed, vocab, zipfS });
    // The vocabulary: distinct words of one to four syllables; the shortest get the frequent
    // ranks.
    const rnd = random(streamSeed(seed, STREAM.vocabulary, 0));
    const pick = (list) => list[Math.floor(rnd() * list.length)];
    const seen = new Set();
    const words = [];
    while (words.length < vocab) {
      const syllables = 1 + Math.floor(rnd() * rnd() * 4) + (words.length > 300 ? 1 : 0);
      let w = '';
      for (let s = 0; s < syllables; s++) w += pick(ONSETS) + pick(NUCLEI) + pick(CODAS);
      if (w.length > 1 && !seen.has(w)) {
        seen.add(w);
        words.push(w);
      }
    }
    this.words = words.map((w, i) => [w, i]).sort((x, y) => x[0].length - y[0].length || x[1] - y[1]).map((x) => x[0]);
    // Cumulative Zipf weights 1 / rank^s.
    this.cdf = new Float64Array(vocab);
    let total = 0;
    for (let r = 0; r < vocab; r++) this.cdf[r] = total += 1 / Math.pow(r + 1, zipfS);
    for (let r = 0; r < vocab; r++) this.cdf[r] /= total;
  }

  rank(rnd) {
    const u = rnd();
    let lo = 0;
    let hi = this.cdf.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.cdf[mid] < u) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  id(i) {
    return `doc-${String(i).padStart(7, '0')}`;
  }

  // The text of document i; with wantRanks, { text, ranks } with the vocabulary rank of each word.
  textOf(i, wantRanks = false) {
    const rnd = random(streamSeed(this.seed, STREAM.text, i));
    const count = 80 + Math.floor(rnd() * 41);
    const ranks = new Array(count);
    const words = new Array(count);
    let sentenceLeft = 5 + Math.floor(rnd() * 13);
    let start = true;
    for (let w = 0; w < count; w++) {
      const r = this.rank(rnd);
      ranks[w] = r;
      let word = this.words[r];
      if (start) word = word[0].toUpperCase() + word.slice(1);
      start = false;
      if (--sentenceLeft === 0 || w === count - 1) {
        word += '.';
        start = true;
        sentenceLeft = 5 + Math.floor(rnd() * 13);
      } else if (rnd() < 0.06) {
        word += ',';
      }
      words[w] = word;
    }
    const text = words.join(' ');
    return wantRanks ? { text, ranks } : text;
  }

  // The unit embedding of document i, written as float32 into dst[off .. off + dim).
  embeddingInto(i, dst, off = 0) {
    const gauss = normals(random(streamSeed(this.seed, STREAM.embedding, i)));
    let sum = 0;
    for (let d = 0; d < this.dim; d++) {
      const g = gauss();
      dst[off + d] = g;
      sum += g * g;
    }
    const scale = 1 / Math.sqrt(sum);
    for (let d = 0; d < this.dim; d++) dst[off + d] *= scale;
    return dst;
  }

  metadataOf(i) {
    return { category: `c${i % 8}`, shard: Math.floor(i / 1000), n: i };
  }

  allEmbeddings() {
    const all = new Float32Array(this.n * this.dim);
    for (let i = 0; i < this.n; i++) this.embeddingInto(i, all, i * this.dim);
    return all;
  }

  // `count` queries of a kind ('vec', 'text' or 'hybrid'), each made from a source document
  // src: the vector is src's embedding plus Gaussian noise of 0.05 per value, normalized; the
  // text is two or three distinct words of src of vocabulary rank minRank or more (not the
  // most frequent words), lowercase.
  queries(count, kind, minRank = 100) {
    const stream = kind === 'vec' ? STREAM.vector_query : kind === 'text' ? STREAM.text_query : STREAM.hybrid_query;
    const out = [];
    for (let j = 0; j < count; j++) {
      const rnd = random(streamSeed(this.seed, stream, j));
      const src = Math.floor(rnd() * this.n);
      const q = { src };
      if (kind !== 'text') {
        const gauss = normals(rnd);
        const v = this.embeddingInto(src, new Float32Array(this.dim));
        let sum = 0;
        for (let d = 0; d < this.dim; d++) {
          v[d] += 0.05 * gauss();
          sum += v[d] * v[d];
        }
        const scale = 1 / Math.sqrt(sum);
        for (let d = 0; d < this.dim; d++) v[d] *= scale;
        q.vec = v;
      }
      if (kind !== 'vec') {
        const { ranks } = this.textOf(src, true);
        let pool = [...new Set(ranks.filter((r) => r >= minRank))];
        if (pool.length < 3) pool = [...new Set(ranks)];
        const want = Math.min(pool.length, 2 + Math.floor(rnd() * 2));
        const chosen = [];
        while (chosen.length < want) {
          const r = pool[Math.floor(rnd() * pool.length)];
          if (!chosen.includes(r)) chosen.push(r);
        }
        q.text = chosen.map((r) => this.words[r]).join(' ');
      }
      out.push(q);
    }
    return out;
  }
}

// The shortest decimal text that reads back as the same float32.
export function float32Text(x) {
  for (let p = 6; p < 9; p++) {
    const s = x.toPrecision(p);
    if (Math.fround(Number(s)) === x) return String(Number(s));
  }
  return String(Number(x.toPrecision(9)));
}

// Writes the corpus as .json files of docsPerFile documents each into dir, and the queries into
// <dir>.queries.json: { n, dim, seed, vector_queries: [{ src, vec }], text_queries: [{ src, text }],
// hybrid_queries: [{ src, text, vec }] }. Returns { files, bytes }.
export function writeCorpusDir(dir, { n, dim = 384, seed = 42, vocab = 30000, zipfS = 1.0, docsPerFile = 1000, vq = 50, tq = 200, hq = 50, minRank = 100 } = {}) {
  const corpus = new Corpus({ n, dim, seed, vocab, zipfS });
  fs.mkdirSync(dir, { recursive: true });
  const v = new Float32Array(dim);
  let bytes = 0;
  let files = 0;
  for (let first = 0; first < n; first += docsPerFile) {
    const docs = [];
    for (let i = first; i < Math.min(n, first + docsPerFile); i++) {
      corpus.embeddingInto(i, v, 0);
      const embedding = Array.from(v, float32Text).join(',');
      const m = corpus.metadataOf(i);
      docs.push(`{"id":${JSON.stringify(corpus.id(i))},"text":${JSON.stringify(corpus.textOf(i))},` +
        `"metadata":{"embedding":[${embedding}],"category":"${m.category}","shard":${m.shard},"n":${m.n}}}`);
    }
    const body = `[\n${docs.join(',\n')}\n]\n`;
    fs.writeFileSync(path.join(dir, `part-${String(files).padStart(5, '0')}.json`), body);
    bytes += Buffer.byteLength(body);
    files++;
  }
  const vector = (q) => Array.from(q.vec, (x) => Number(float32Text(x)));
  const queries = {
    n, dim, seed, vocab, zipf_s: zipfS, docs_per_file: docsPerFile, files, bytes, generator: 'bench/corpus.mjs',
    vector_queries: corpus.queries(vq, 'vec', minRank).map((q) => ({ src: q.src, vec: vector(q) })),
    text_queries: corpus.queries(tq, 'text', minRank).map((q) => ({ src: q.src, text: q.text })),
    hybrid_queries: corpus.queries(hq, 'hybrid', minRank).map((q) => ({ src: q.src, text: q.text, vec: vector(q) })),
  };
  fs.writeFileSync(`${path.resolve(dir)}.queries.json`, JSON.stringify(queries));
  return { files, bytes };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const option = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
  };
  const dir = option('--write-dir', null);
  if (!dir) {
    console.error('usage: node bench/corpus.mjs --n N --write-dir DIR [--dim D] [--seed S] [--docs-per-file F] [--vq Q] [--tq Q] [--hq Q]');
    process.exit(2);
  }
  const n = Number(option('--n', 100000));
  const start = performance.now();
  const { files, bytes } = writeCorpusDir(dir, {
    n,
    dim: Number(option('--dim', 384)),
    seed: Number(option('--seed', 42)),
    vocab: Number(option('--vocab', 30000)),
    docsPerFile: Number(option('--docs-per-file', 1000)),
    vq: Number(option('--vq', 50)),
    tq: Number(option('--tq', 200)),
    hq: Number(option('--hq', 50)),
  });
  console.log(`wrote ${files} files, ${(bytes / 1048576).toFixed(1)} MiB, ${n} documents to ${dir} in ` +
    `${((performance.now() - start) / 1000).toFixed(1)} s; queries in ${path.resolve(dir)}.queries.json`);
}
