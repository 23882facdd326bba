// Lone queries through the 8-bit screen against the float pass, on the seeded corpus of
// bench/corpus.mjs (N documents, 384-d unit embeddings), in one process: each query is asked with
// the screen (the default) and with it turned off (useScreen(false), a diagnostic of the addon),
// the two alternating query by query, and their answers compared (the benchmark fails when they
// differ). Prints medians, their ratio, the queries the screen answered and left to the float
// pass, the processors and the load average.
//
//   node bench/screen.bench.mjs --n 100000
//   bigmem node bench/screen.bench.mjs --n 1000000     (a 1M store holds some 5 GB)
//
// Options: --n N  --queries Q (default 50)  --tmp DIR (scratch; default the system's)  --tiny
// (5,000 documents and 5 queries, in seconds)

import assert from 'node:assert/strict';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

import { corpusDir, median } from './common.mjs';

const require = createRequire(import.meta.url);
const { VectorStore } = require('..');
const { useScreen } = require('../lib/addon');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const tiny = args.includes('--tiny');
const n = Number(option('--n', tiny ? 5000 : 100000));
const count = Number(option('--queries', tiny ? 5 : 50));
const dim = 384;
const scratch = option('--tmp', path.join(os.tmpdir(), 'vecfuse-bench'));
// The folder bench/search.bench.js writes for the same corpus (its 200 keyword queries unused here).
const dir = path.join(scratch, `corpus-n${n}-d${dim}-q${count}-200-${count}`);
const queries = corpusDir(dir, { n, dim, vq: count, tq: 200, hq: count });

const now = () => Number(process.hrtime.bigint()) / 1e6;
const load = () => os.loadavg().map((x) => x.toFixed(1)).join(' ');

const store = new VectorStore(dim);
const loadStart = now();
store.loadDir(dir);
console.log(`# n=${store.size()} dim=${dim}, loaded in ${((now() - loadStart) / 1000).toFixed(1)} s; ` +
  `${os.availableParallelism()} processors, load average ${load()}`);

const vectors = queries.vector_queries.map((q) => Float32Array.from(q.vec));
const hybrids = queries.hybrid_queries.map((q) => ({ vector: Float32Array.from(q.vec), text: q.text }));
const kinds = [
  ['searchVector(q, 10)', vectors, (v) => store.searchVector(v, 10)],
  ['query({ vector, k: 10 })', vectors, (v) => store.query({ vector: v, k: 10 })],
  ['query({ vector, text, k: 10 })', hybrids, (h) => store.query({ vector: h.vector, text: h.text, k: 10 })],
  ['searchHybrid(q, text, 10)', hybrids, (h) => store.searchHybrid(h.vector, h.text, 10)],
];

console.log('| query | screened ms | float pass ms | ratio | answered by the screen | left to the float pass |');
console.log('|---|---|---|---|---|---|');
for (const [name, inputs, ask] of kinds) {
  await ask(inputs[0]);  // warm
  const screened = [], exact = [];
  const before = useScreen(true);
  for (const input of inputs) {
    useScreen(true);
    let t = now();
    const a = await ask(input);
    screened.push(now() - t);
    useScreen(false);
    t = now();
    const b = await ask(input);
    exact.push(now() - t);
    assert.deepEqual(a, b, `${name}: the screened answer differs from the float pass's`);
  }
  const after = useScreen(true);
  const s = median(screened), e = median(exact);
  console.log(`| ${name} | ${s.toFixed(3)} | ${e.toFixed(3)} | ${(s / e).toFixed(2)} | ` +
    `${after.answered - before.answered} | ${after.returned - before.returned} |`);
}
console.log(`# load average after: ${load()}`);
