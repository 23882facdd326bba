// A store far past the default capacity: N small documents (one dimension, a word of text, one
// metadata field) written into DIR as .json files, loaded with { capacity: N }, then checked
// exactly where their slot numbers are largest: the last documents are found by their text, by
// the vector (every other document scores -1) and by a where, one more is refused, and every
// document is counted. Prints the load's time, resident memory and each answer's time.
//
//   node --expose-gc bench/capacity.bench.mjs [--n 16000000] [--dir DIR] [--per-file 1000000]

import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const { VectorStore } = require('..');

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const n = Number(option('--n', '16000000'));
const perFile = Number(option('--per-file', '1000000'));
const dir = option('--dir', path.join(os.tmpdir(), `vecfuse-capacity-${n}`));
const TAIL = 4;

let t = performance.now();
if (!fs.existsSync(path.join(dir, 'done'))) {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  for (let first = 0, file = 0; first < n; first += perFile, file++) {
    const parts = [];
    for (let i = first; i < Math.min(n, first + perFile); i++) {
      const tail = i >= n - TAIL;
      parts.push(`{"id":"d${i}","text":"${tail ? `tail${i}` : 'w'}","metadata":{"embedding":[${tail ? 1 : -1}],"k":${i % 7}}}`);
    }
    fs.writeFileSync(path.join(dir, `part-${String(file).padStart(5, '0')}.json`), `[${parts.join(',')}]`);
  }
  fs.writeFileSync(path.join(dir, 'done'), '');
}
const writeS = (performance.now() - t) / 1000;

global.gc?.();
const before = process.memoryUsage().rss;
const store = new VectorStore(1, { capacity: n + 1 });
t = performance.now();
await store.load(dir);
const loadS = (performance.now() - t) / 1000;
global.gc?.();
const residentMiB = (process.memoryUsage().rss - before) / 2 ** 20;

const timed = async (fn) => {
  const s = performance.now();
  const value = await fn();
  return [value, performance.now() - s];
};
const checks = {};
const [byText, textMs] = await timed(() => store.query({ text: `tail${n - 2}`, k: 3 }));
checks.text = byText.length === 1 && byText[0].id === `d${n - 2}`;
const [byVector, vectorMs] = await timed(() => store.query({ vector: [1], k: TAIL }));
const tail = Array.from({ length: TAIL }, (_, j) => `d${n - TAIL + j}`);
checks.vector = JSON.stringify(byVector.map((h) => h.id).sort()) === JSON.stringify([...tail].sort()) &&
  byVector.every((h) => h.score === 1);
const [byWhere, whereMs] = await timed(() => store.query({ vector: [1], k: 2, where: { k: (n - 1) % 7 } }));
checks.where = byWhere[0].id === `d${n - 1}` && byWhere[1].score === -1;
checks.size = store.size() === n;
checks.oneMore = (await store.add([{ id: 'extra', text: 'x', metadata: { embedding: [1] } }])).added === 1;
checks.refusedPast = (await store.add([{ id: 'over', text: 'x', metadata: { embedding: [1] } }])).errors[0]?.message ===
  'Document add error: Store capacity exceeded';

console.log(JSON.stringify({
  n, cpus: os.cpus().length, loadAverage: os.loadavg()[0], writeS, loadS, residentMiB,
  textMs, vectorMs, whereMs, checks, exact: Object.values(checks).every(Boolean),
}, null, 2));
