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

console.log(`# store memory (node ${process.version}, ${os.availableParallelism()} CPUs, the module's pool of ${process.env.VECFUSE_THREADS || 'processors - 1'} threads shared by every store)`);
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

// Stores filled and dropped in a synchronous loop that never yields and never calls gc(), in a
// child process of default heap limits: the peak resident growth of the loop against what its
// stores would hold if none were freed before the loop ends (one store's cost, measured in the
// same child from stores kept alive, times the loop's count).
{
  const { spawnSync } = require('node:child_process');
  const stores = tiny ? 100 : 1000;
  const script = `
    const { VectorStore } = require(${JSON.stringify(require('node:path').join(__dirname, '..'))});
    const fs = require('node:fs');
    const bytes = (key) => Number(new RegExp(key + ':\\\\s+(\\\\d+)').exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
    const docs = [];
    for (let d = 0; d < 500; d++) {
      docs.push({ id: 'd' + d, text: 'word' + (d % 50) + ' other' + (d % 7) + ' number ' + d,
        metadata: { embedding: Array.from({ length: 64 }, (_, j) => Math.sin(d + j)) } });
    }
    const filled = () => { const s = new VectorStore(64); for (const doc of docs) s.addDocument(doc); s.finalize(); return s; };
    let before = bytes('VmRSS');
    const kept = [];
    for (let i = 0; i < 40; i++) kept.push(filled());
    const perStore = (bytes('VmRSS') - before) / kept.length;
    kept.length = 0;
    before = bytes('VmHWM');
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < ${stores}; i++) filled();
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    process.stdout.write(JSON.stringify({ perStore, growth: bytes('VmHWM') - before, ms }));`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  if (child.status !== 0) throw new Error(`dropped-store loop failed: ${child.stderr}`);
  const { perStore, growth, ms } = JSON.parse(child.stdout);
  const unfreed = perStore * stores;
  console.log(`${stores} stores of 500 documents (dimension 64) filled and dropped without yielding: peak growth ${(growth / MiB).toFixed(1)} MiB `
    + `against ${(unfreed / MiB).toFixed(1)} MiB held if none were freed (ratio ${(growth / unfreed).toFixed(3)}; one store ${(perStore / MiB).toFixed(2)} MiB), ${(ms / stores).toFixed(2)} ms per store`);
}
