'use strict';

// Fixed memory of a store: resident memory added by one new VectorStore(384), and resident
// memory after creating and dropping stores in a loop.
//
//   node --expose-gc bench/store_memory.bench.js [--tiny]

const os = require('node:os');
const { VectorStore } = require('..');

const tiny = process.argv.includes('--tiny');
const MiB = 1 << 20;
const rss = () => process.memoryUsage.rss();
const gc = global.gc || (() => {});
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

console.log(`# store memory (node ${process.version}, ${os.availableParallelism()} CPUs, OMP threads per store = CPUs unless OMP_NUM_THREADS)`);
console.log(`# command: node --expose-gc bench/store_memory.bench.js${tiny ? ' --tiny' : ''}`);
if (!global.gc) console.log('# warning: run with --expose-gc for stable figures');

// One store: resident growth of its construction, median of several.
const added = [];
for (let i = 0; i < (tiny ? 1 : 7); i++) {
  gc();
  const before = rss();
  const store = new VectorStore(384);
  const after = rss();
  added.push(after - before);
  if (store.size() !== 0) throw new Error('fresh store not empty');
}
const one = median(added) / MiB;
console.log(`new VectorStore(384): +${one.toFixed(2)} MiB resident (median of ${added.length}; goal <= 32 MiB: ${one <= 32 ? 'met' : 'NOT met'})`);

// A loop of stores, each given a few documents, dropped at once.
gc();
const start = rss();
const loops = tiny ? 20 : 200;
let peak = start;
for (let i = 0; i < loops; i++) {
  const s = new VectorStore(384);
  const embedding = Array.from({ length: 384 }, (_, j) => Math.sin(i + j));
  for (let d = 0; d < 10; d++) s.addDocument({ id: `d${d}`, text: `document ${d} of store ${i}`, metadata: { embedding } });
  s.finalize();
  peak = Math.max(peak, rss());
}
gc();
const end = rss();
const grown = (end - start) / MiB;
console.log(`${loops} stores created and dropped: start ${(start / MiB).toFixed(1)} MiB, peak ${(peak / MiB).toFixed(1)} MiB, end ${(end / MiB).toFixed(1)} MiB, growth ${grown.toFixed(1)} MiB (goal <= 64 MiB: ${grown <= 64 ? 'met' : 'NOT met'})`);
