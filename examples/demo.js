#!/usr/bin/env node
'use strict';

// A tour of vecfuse: writes a small seeded corpus as a directory of .json files, loads it, and
// runs a vector, a keyword and a hybrid query, printing the ranked results and the time of
// each step.
//
//   npm start                       3,000 documents of dimension 32
//   node examples/demo.js 20000 64  another size

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { VectorStore } = require('..');

const DOCS = Number(process.argv[2] || 3000);
const DIMENSION = Number(process.argv[3] || 32);
const DOCS_PER_FILE = 500;

// mulberry32: a small seeded generator of uniform numbers in [0, 1).
function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Each document is about one topic: its words come mostly from the topic's list, and its
// embedding is the topic's direction plus noise, so that both kinds of search find the topic.
const TOPICS = {
  astronomy: ['telescope', 'orbit', 'comet', 'galaxy', 'nebula', 'planet', 'eclipse', 'star', 'moon', 'asteroid'],
  cooking: ['recipe', 'oven', 'garlic', 'simmer', 'butter', 'flour', 'roast', 'sauce', 'onion', 'pepper'],
  sailing: ['harbor', 'mast', 'anchor', 'sail', 'tide', 'keel', 'wind', 'deck', 'rope', 'compass'],
  gardening: ['soil', 'seed', 'compost', 'tulip', 'prune', 'shovel', 'bloom', 'root', 'water', 'sunlight'],
};
const COMMON = ['the', 'a', 'of', 'and', 'with', 'in', 'on', 'for', 'is', 'was', 'new', 'old', 'small', 'great'];
const TOPIC_NAMES = Object.keys(TOPICS);

function topicDirection(topic) {
  const rnd = seeded(1000 + TOPIC_NAMES.indexOf(topic));
  return Array.from({ length: DIMENSION }, () => rnd() * 2 - 1);
}

function makeDocument(i, rnd) {
  const topic = TOPIC_NAMES[Math.floor(rnd() * TOPIC_NAMES.length)];
  const words = [];
  const length = 12 + Math.floor(rnd() * 20);
  for (let w = 0; w < length; w++) {
    const list = rnd() < 0.45 ? TOPICS[topic] : COMMON;
    words.push(list[Math.floor(rnd() * rnd() * list.length)]);
  }
  const text = words[0][0].toUpperCase() + words.join(' ').slice(1) + '.';
  const direction = topicDirection(topic);
  const embedding = direction.map((x) => x + (rnd() * 2 - 1) * 1.2);
  return { id: `${topic}-${String(i).padStart(5, '0')}`, text, metadata: { embedding, topic } };
}

function writeCorpus(dir) {
  const rnd = seeded(42);
  const docs = [];
  for (let i = 0; i < DOCS; i++) docs.push(makeDocument(i, rnd));
  for (let f = 0; f * DOCS_PER_FILE < DOCS; f++) {
    const part = docs.slice(f * DOCS_PER_FILE, (f + 1) * DOCS_PER_FILE);
    fs.writeFileSync(path.join(dir, `part-${String(f).padStart(3, '0')}.json`), JSON.stringify(part));
  }
  return docs;
}

function timed(label, fn) {
  const start = process.hrtime.bigint();
  const value = fn();
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  console.log(`${label.padEnd(44)} ${ms.toFixed(2).padStart(9)} ms`);
  return value;
}

function show(results, limit = 5) {
  results.slice(0, limit).forEach((r, i) => {
    const text = r.text.length > 64 ? `${r.text.slice(0, 61)}...` : r.text;
    console.log(`   ${String(i + 1).padStart(2)}. ${r.score.toFixed(6).padStart(10)}  ${r.id.padEnd(16)} ${text}`);
  });
  if (results.length > limit) console.log(`       ... ${results.length - limit} more`);
  console.log();
}

function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vecfuse-demo-'));
  try {
    console.log(`vecfuse demo: ${DOCS} documents, dimension ${DIMENSION}, corpus in ${dir}\n`);
    const docs = timed(`write ${Math.ceil(DOCS / DOCS_PER_FILE)} .json files`, () => writeCorpus(dir));

    const store = new VectorStore(DIMENSION);
    if (typeof store.loadDir === 'function') {
      timed('loadDir (parse, index and finalize)', () => store.loadDir(dir));
    } else {
      timed('addDocument for each document', () => docs.forEach((d) => store.addDocument(d)));
      timed('finalize (normalize the embeddings)', () => store.finalize());
    }
    console.log(`${'documents in the store'.padEnd(44)} ${String(store.size()).padStart(9)}\n`);

    const query = Float32Array.from(topicDirection('astronomy'));
    // The first search starts the worker threads; the timings below are of warm calls.
    store.searchVector(query, 1);

    const vector = timed('searchVector(astronomy direction, 5)', () => store.searchVector(query, 5));
    show(vector);

    const keyword = timed('searchBM25("comet eclipse")', () => store.searchBM25('comet eclipse'));
    show(keyword);

    const hybrid = timed('searchHybrid(astronomy direction, "comet eclipse", 5)', () =>
      store.searchHybrid(query, 'comet eclipse', 5));
    console.log('   (documents near the vector that also say "comet eclipse" rise to the top)');
    show(hybrid);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main();
