// add() of text-only documents on a store made with an embedding function, against the
// embedding calls alone: the same texts in the same batches (embedBatch), with the same number
// of calls at once (embedConcurrency), made by a plain loop with no store. The function answers
// after a fixed delay per batch (a model's latency) with the corpus's embeddings for its texts,
// as Float32Arrays or as plain Arrays. Each round times both sides, in alternating order; the
// figure is the median of the rounds' ratios.
//
//   node --expose-gc bench/embed.bench.mjs [--n 10000] [--delay 5] [--rounds 9] [--tiny]

import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { loadCorpus, median } from './common.mjs';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const { VectorStore } = require(path.join(here, '..'));

const argv = process.argv.slice(2);
const option = (name, fallback) => (argv.includes(name) ? Number(argv[argv.indexOf(name) + 1]) : fallback);
const tiny = argv.includes('--tiny');
const n = tiny ? 500 : option('--n', 10000);
const delay = option('--delay', 5);
const rounds = tiny ? 1 : option('--rounds', 9);
const dim = 384;
const batch = 64;
const concurrency = 2;
const gc = global.gc || (() => {});

console.log(`# embed: n=${n} dim=${dim}, embed answers after ${delay} ms a batch, embedBatch ${batch}, embedConcurrency ${concurrency}, `
  + `${os.availableParallelism()} CPUs, node ${process.version}, load average ${os.loadavg()[0].toFixed(1)}`);
console.log(`# command: node --expose-gc bench/embed.bench.mjs --n ${n} --delay ${delay} --rounds ${rounds}${tiny ? ' --tiny' : ''}`);

const Corpus = await loadCorpus();
const corpus = new Corpus({ n, dim, seed: 42, vocab: 30000, zipfS: 1.0 });
const texts = new Array(n);
const vectors = new Map(); // text -> its embedding
for (let i = 0; i < n; i++) {
  const v = new Float32Array(dim);
  corpus.embeddingInto(i, v, 0);
  texts[i] = `${corpus.textOf(i)} #${i}`; // distinct texts
  vectors.set(texts[i], v);
}
const docs = texts.map((text, i) => ({ id: corpus.id(i), text, metadata: { n: i } }));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const embedders = {
  Float32Array: async (batchTexts) => {
    await sleep(delay);
    return batchTexts.map((t) => vectors.get(t));
  },
  Array: async (batchTexts) => {
    await sleep(delay);
    return batchTexts.map((t) => Array.from(vectors.get(t)));
  },
};

// The calls alone: every batch of texts through embed, concurrency calls at once.
async function callsAlone(embed) {
  const t0 = performance.now();
  let next = 0;
  const worker = async () => {
    while (next < n) {
      const first = next;
      next += batch;
      await embed(texts.slice(first, first + batch));
    }
  };
  await Promise.all(Array.from({ length: concurrency }, worker));
  return performance.now() - t0;
}

async function addThroughStore(embed) {
  const store = new VectorStore(dim, { embed, embedBatch: batch, embedConcurrency: concurrency });
  const t0 = performance.now();
  const report = await store.add(docs);
  const ms = performance.now() - t0;
  if (report.added !== n) throw new Error(`added ${report.added} of ${n}: ${JSON.stringify(report.errors.slice(0, 3))}`);
  return ms;
}

for (const [kind, embed] of Object.entries(embedders)) {
  await addThroughStore(embed); // warm-up
  await callsAlone(embed);
  const ours = [];
  const alone = [];
  const ratios = [];
  for (let r = 0; r < rounds; r++) {
    gc();
    let a;
    let b;
    if (r % 2 === 0) {
      a = await addThroughStore(embed);
      b = await callsAlone(embed);
    } else {
      b = await callsAlone(embed);
      a = await addThroughStore(embed);
    }
    ours.push(a);
    alone.push(b);
    ratios.push(a / b);
  }
  const ratio = median(ratios);
  console.log(`embed answering ${kind}s: add() ${median(ours).toFixed(1)} ms, the calls alone ${median(alone).toFixed(1)} ms, `
    + `ratio ${ratio.toFixed(3)} (median of ${rounds} rounds; rounds ${ratios.map((x) => x.toFixed(3)).join(' ')}); goal at most 1.1: ${ratio <= 1.1 ? 'met' : 'NOT met'}`);
}
