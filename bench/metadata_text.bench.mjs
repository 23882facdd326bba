// What a document's metadata text costs: resident memory after loadDir against the corpus's JSON
// bytes, loadDir's time, and the time to give a document's metadata_json and a hit's metadata,
// for this build and a baseline build measured in the same run (--baseline, the package root of
// another build); then, with --check, every document's metadata_json against its text in the
// files, byte for byte; with --zstd N, what zstd makes of the first N documents' metadata texts,
// each compressed alone (the zstd program: levels 3 and 19, and level 19 with a dictionary
// trained on them).
//
//   node --expose-gc bench/metadata_text.bench.mjs --dir DIR [--dim 384] [--reps 3]
//        [--build ROOT] [--baseline ROOT] [--check] [--zstd 2000] [--json FILE]
//   node --expose-gc bench/metadata_text.bench.mjs --tiny
//
// DIR: a directory of .json files (node bench/corpus.mjs writes the benchmark corpus,
// bench/python_corpus.py one written by json.dumps). Each measurement runs in a fresh child.

import { spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { median } from './common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const self = fileURLToPath(import.meta.url);
const require = createRequire(import.meta.url);
const MiB = 1 << 20;

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

// The documents of one file as the store reads them: each one's id and its metadata text, from
// the metadata object's opening brace to the next token after it (the white space between
// included).
export function documentsOf(text) {
  const docs = [];
  let i = 0;
  const ws = () => {
    while (i < text.length && (text[i] === ' ' || text[i] === '\n' || text[i] === '\t' || text[i] === '\r')) i++;
  };
  const skipString = () => {
    for (i++; i < text.length; i++) {
      if (text[i] === '\\') i++;
      else if (text[i] === '"') return ++i;
    }
    throw new Error('unterminated string');
  };
  const skipValue = () => {
    const c = text[i];
    if (c === '"') return skipString();
    if (c === '{' || c === '[') {
      let depth = 0;
      for (; i < text.length; i++) {
        const b = text[i];
        if (b === '"') { skipString(); i--; continue; }
        if (b === '{' || b === '[') depth++;
        else if (b === '}' || b === ']') { if (--depth === 0) return ++i; }
      }
      throw new Error('unbalanced');
    }
    while (i < text.length && !',]} \n\t\r'.includes(text[i])) i++;
    return i;
  };
  const readObject = () => {
    const doc = {};
    i++; ws();
    while (text[i] !== '}') {
      const keyStart = i;
      skipString();
      const key = JSON.parse(text.slice(keyStart, i));
      ws(); i++; ws();
      const start = i;
      skipValue();
      const end = i;
      ws();
      if (key === 'id' && doc.id === undefined) doc.id = JSON.parse(text.slice(start, end));
      if (key === 'metadata' && doc.metadata === undefined) doc.metadata = text.slice(start, i);
      if (text[i] === ',') { i++; ws(); }
    }
    i++;
    return doc;
  };
  ws();
  if (text[i] === '[') {
    i++; ws();
    while (text[i] !== ']') {
      if (text[i] === '{') docs.push(readObject()); else skipValue();
      ws();
      if (text[i] === ',') { i++; ws(); }
    }
  } else if (text[i] === '{') {
    docs.push(readObject());
  }
  return docs;
}

const jsonFiles = (dir) => fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort().map((f) => path.join(dir, f));

// ---- Child: one build's load and reads, printed as one JSON line -------------------------------

if (process.argv[2] === '--child') {
  const [, , , root, dir, dimText, check] = process.argv;
  const { VectorStore } = require(root);
  const gc = global.gc || (() => {});
  const dim = Number(dimText);
  gc();
  const before = process.memoryUsage().rss;
  const store = new VectorStore(dim);
  const t0 = performance.now();
  store.loadDir(dir);
  const loadMs = performance.now() - t0;
  gc();
  const rss = process.memoryUsage().rss - before;
  const n = store.size();

  // A document's metadata_json (get, 1,000 ids a call) and a hit's metadata (query, k = 10).
  const files = jsonFiles(dir);
  const sample = documentsOf(fs.readFileSync(files[0], 'utf8')).map((d) => d.id).slice(0, 1000);
  const getTimes = [];
  for (let r = 0; r < 7; r++) {
    const t = performance.now();
    await store.get(sample, { fields: ['metadata_json'] });
    getTimes.push((performance.now() - t) / sample.length);
  }
  const q = new Float32Array(dim).fill(1 / Math.sqrt(dim));
  const hitTimes = [];
  const jsonHitTimes = [];
  for (let r = 0; r < 21; r++) {
    let t = performance.now();
    await store.query({ vector: q, k: 10, fields: ['metadata'] });
    hitTimes.push(performance.now() - t);
    t = performance.now();
    await store.query({ vector: q, k: 10, fields: ['metadata_json'] });
    jsonHitTimes.push(performance.now() - t);
  }

  let checked = 0, differing = 0, firstDifference;
  if (check === 'check') {
    for (const file of files) {
      const docs = documentsOf(fs.readFileSync(file, 'utf8'));
      for (let s = 0; s < docs.length; s += 1000) {
        const part = docs.slice(s, s + 1000);
        const got = await store.get(part.map((d) => d.id), { fields: ['metadata_json'] });
        for (let j = 0; j < part.length; j++) {
          checked++;
          if (!got[j] || got[j].metadata_json !== part[j].metadata) {
            differing++;
            firstDifference ??= { id: part[j].id, file };
          }
        }
      }
    }
  }
  console.log(JSON.stringify({
    n, loadMs, rss, getUs: median(getTimes) * 1000, hitMs: median(hitTimes), jsonHitMs: median(jsonHitTimes),
    checked, differing, firstDifference,
  }));
  process.exit(0);
}

// ---- Parent -------------------------------------------------------------------------------------

// --tiny (the suite of `npm run bench -- --tiny`): 2,000 documents of the benchmark corpus written
// to a temporary folder, one repetition, every metadata_json checked.
const tiny = process.argv.includes('--tiny');
let dir = option('--dir');
if (!dir && tiny) {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vecfuse-metadata-text-'));
  const { writeCorpusDir } = await import('./corpus.mjs');
  writeCorpusDir(dir, { n: 2000 });
  process.on('exit', () => {
    fs.rmSync(dir, { recursive: true, force: true });
    fs.rmSync(`${dir}.queries.json`, { force: true });
  });
}
if (!dir) {
  console.error('usage: node --expose-gc bench/metadata_text.bench.mjs --dir DIR [--dim 384] [--reps 3] [--baseline ROOT] [--check] [--zstd N] | --tiny');
  process.exit(2);
}
const dim = Number(option('--dim', '384'));
const reps = Number(option('--reps', tiny ? '1' : '3'));
const baseline = option('--baseline');
const check = tiny || process.argv.includes('--check');
const zstdCount = Number(option('--zstd', '0'));
const files = jsonFiles(dir);
const jsonBytes = files.reduce((sum, f) => sum + fs.statSync(f).size, 0);
const builds = [{ name: 'this build', root: path.resolve(option('--build', path.join(here, '..'))) }];
if (baseline) builds.push({ name: 'baseline', root: path.resolve(baseline) });

function child(root, withCheck) {
  const r = spawnSync(process.execPath, ['--expose-gc', self, '--child', root, dir, String(dim), withCheck ? 'check' : ''],
    { encoding: 'utf8', maxBuffer: 1 << 26 });
  const line = r.stdout.trim().split('\n').pop();
  if (r.status !== 0 || !line) throw new Error(`child failed (${r.status}): ${r.stderr.slice(-2000)}`);
  return JSON.parse(line);
}

const loads = [];
const results = Object.fromEntries(builds.map((b) => [b.name, []]));
for (let r = 0; r < reps; r++) {
  // Alternating, so that the machine's load falls on both alike.
  for (const b of r % 2 ? [...builds].reverse() : builds) {
    loads.push(os.loadavg()[0]);
    results[b.name].push(child(b.root, check && r === 0 && b.name === 'this build'));
  }
}

const summary = {
  dir, documents: results['this build'][0].n, jsonBytes, dim, reps, cpus: os.cpus().length,
  loadAverage: { min: Math.min(...loads), max: Math.max(...loads) },
};
for (const b of builds) {
  const rs = results[b.name];
  summary[b.name] = {
    loadMs: median(rs.map((x) => x.loadMs)),
    rssMiB: median(rs.map((x) => x.rss)) / MiB,
    rssPerJsonByte: median(rs.map((x) => x.rss)) / jsonBytes,
    bytesPerDocument: median(rs.map((x) => x.rss)) / rs[0].n,
    metadataJsonUs: median(rs.map((x) => x.getUs)),
    hitsMetadataMs: median(rs.map((x) => x.hitMs)),
    hitsMetadataJsonMs: median(rs.map((x) => x.jsonHitMs)),
  };
}
if (baseline) {
  const a = summary['this build'], b = summary.baseline;
  summary.ratios = {
    loadMs: a.loadMs / b.loadMs, rss: a.rssMiB / b.rssMiB, metadataJson: a.metadataJsonUs / b.metadataJsonUs,
    hitsMetadata: a.hitsMetadataMs / b.hitsMetadataMs, hitsMetadataJson: a.hitsMetadataJsonMs / b.hitsMetadataJsonMs,
  };
}
if (check) {
  const c = results['this build'][0];
  summary.check = { checked: c.checked, differing: c.differing, firstDifference: c.firstDifference };
}

if (zstdCount > 0) {
  // Each document's metadata text as a file of its own, compressed alone, as a store would.
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vecfuse-zstd-'));
  try {
    const texts = [];
    for (const f of files) {
      for (const d of documentsOf(fs.readFileSync(f, 'utf8'))) {
        if (texts.length < zstdCount) texts.push(d.metadata);
      }
      if (texts.length >= zstdCount) break;
    }
    const plain = path.join(scratch, 'plain');
    fs.mkdirSync(plain);
    texts.forEach((t, i) => fs.writeFileSync(path.join(plain, `${i}.txt`), t));
    const names = texts.map((_, i) => path.join(plain, `${i}.txt`));
    const sizes = (suffix) => names.reduce((s, n) => s + fs.statSync(n + suffix).size, 0) / names.length;
    const z = {};
    for (const level of [3, 19]) {
      execFileSync('zstd', ['-q', '-f', `-${level}`, '--no-check', ...names], { stdio: 'ignore' });
      z[`level${level}`] = sizes('.zst');
    }
    const dict = path.join(scratch, 'dict');
    execFileSync('zstd', ['-q', '--train', ...names, '-o', dict, '--maxdict=65536'], { stdio: 'ignore' });
    execFileSync('zstd', ['-q', '-f', '-19', '--no-check', '-D', dict, ...names], { stdio: 'ignore' });
    z.level19WithDictionary = sizes('.zst');
    z.plain = texts.reduce((s, t) => s + Buffer.byteLength(t), 0) / texts.length;
    // zstd's own measure of decompression, the texts in blocks of one document's size.
    const all = path.join(scratch, 'all');
    fs.writeFileSync(all, texts.join(''));
    const bench = execFileSync('zstd', ['-b3', `-B${Math.round(z.plain)}`, all], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    // Its last report: ratio, compression and decompression speed.
    const speeds = [...bench.matchAll(/\(x([\d.]+)\),\s+([\d.]+) MB\/s,\s+([\d.]+) MB\/s/g)].pop();
    if (speeds) z.blocksOfOneDocument = { ratio: Number(speeds[1]), compressMBs: Number(speeds[2]), decompressMBs: Number(speeds[3]) };
    summary.zstd = { documents: texts.length, bytesPerDocument: z };
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

console.log(JSON.stringify(summary, null, 2));
const out = option('--json');
if (out) fs.writeFileSync(out, JSON.stringify(summary, null, 2));
