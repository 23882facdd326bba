'use strict';

// One side of a crash trial (crash_support.js runs both): a seeded sequence of changes applied
// to a store opened for writing, and the check of what a crash left of it.
//
//   node crash_trial.js write <path> <seed> <from>
//     opens <path> for writing and applies changes from+1, from+2, ... of the sequence, up to
//     IN_FLIGHT at once, printing "start i" before each call and "ack i" once its promise has
//     resolved, and checkpointing now and then, until it is killed.
//   node crash_trial.js verify <path> <seed> <acknowledged> <started>
//     opens <path> for writing (its log replayed) and finds the L, from the last change
//     acknowledged to the last started, for which it answers every kind of query exactly as a
//     fresh store of the live documents after changes 1..L does; prints "held L", or exits 1.
//
// The store starts as the snapshot crash_support.js writes: SEED_DOCUMENTS documents of the
// same sequence.

const { LiveModel, assertSameAnswers } = require('./changes_oracle');
const { VectorStore } = require('./support');

const DIMENSION = 8;
const IDS = 40;
const SEED_DOCUMENTS = 20;
const IN_FLIGHT = 4;
const WORDS = ['red', 'green', 'apple', 'pear', 'sky', 'blue', 'river', 'stone', 'fast', 'slow', 'cat', 'dog'];

// xorshift32, seeded: the same numbers in every process.
function random(seed) {
  let x = (seed >>> 0) || 1;
  return () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x / 4294967296;
  };
}

function documentOf(next, tag) {
  const words = [];
  const n = 1 + Math.floor(next() * 6);
  for (let i = 0; i < n; i++) words.push(WORDS[Math.floor(next() * WORDS.length)]);
  const embedding = [];
  for (let i = 0; i < DIMENSION; i++) embedding.push(Math.round((next() * 2 - 1) * 1000) / 1000);
  return { id: `d${Math.floor(next() * IDS)}`, text: words.join(' '), metadata: { group: Math.floor(next() * 5), tag, embedding } };
}

function seedDocuments(seed) {
  const next = random(seed);
  const docs = [];
  for (let i = 0; i < SEED_DOCUMENTS; i++) docs.push(documentOf(next, `seed ${i}`));
  return docs;
}

// Change i of the sequence: { kind, docs | ids | where }.
function change(seed, i) {
  const next = random(seed * 7919 + i * 104729);
  const r = next();
  if (r < 0.45) {
    const docs = [];
    const n = 1 + Math.floor(next() * 3);
    for (let j = 0; j < n; j++) docs.push(documentOf(next, `change ${i}.${j}`));
    return { kind: 'upsert', docs };
  }
  if (r < 0.6) return { kind: 'add', docs: [documentOf(next, `change ${i}`)] };
  if (r < 0.9) {
    const ids = [];
    const n = 1 + Math.floor(next() * 3);
    for (let j = 0; j < n; j++) ids.push(`d${Math.floor(next() * IDS)}`);
    return { kind: 'delete', ids };
  }
  return { kind: 'deleteWhere', where: { group: Math.floor(next() * 5), tag: { ne: 'seed 0' } } };
}

function apply(store, c) {
  if (c.kind === 'upsert') return store.upsert(c.docs);
  if (c.kind === 'add') return store.add(c.docs);
  if (c.kind === 'delete') return store.delete(c.ids);
  return store.delete({ where: c.where });
}

// The live documents after changes 1..count.
function modelAfter(seed, count) {
  const model = new LiveModel();
  model.add(seedDocuments(seed));
  for (let i = 1; i <= count; i++) {
    const c = change(seed, i);
    if (c.kind === 'upsert') model.upsert(c.docs);
    else if (c.kind === 'add') model.add(c.docs);
    else if (c.kind === 'delete') model.remove((d) => c.ids.includes(d.id));
    else model.remove((d) => d.metadata.group === c.where.group && d.metadata.tag !== c.where.tag.ne);
  }
  return model;
}

async function write(path, seed, from) {
  const store = await VectorStore.open(path, { writable: true, checkpointBytes: 8192 });
  let next = from + 1;
  const inFlight = new Set();
  for (;;) {
    while (inFlight.size < IN_FLIGHT) {
      const i = next++;
      process.stdout.write(`start ${i}\n`);
      const p = apply(store, change(seed, i)).then(() => {
        process.stdout.write(`ack ${i}\n`);
        inFlight.delete(p);
      });
      inFlight.add(p);
      if (i % 25 === 0) {
        const c = store.checkpoint();
        inFlight.add(c);
        c.then(() => inFlight.delete(c));
      }
    }
    await Promise.race(inFlight);
  }
}

function queriesOf(seed) {
  const next = random(seed + 1);
  const vectors = [];
  for (let i = 0; i < 3; i++) vectors.push(Float32Array.from({ length: DIMENSION }, () => next() * 2 - 1));
  const ids = [];
  for (let i = 0; i < IDS; i += 3) ids.push(`d${i}`);
  return { vectors, texts: ['apple', 'red sky', 'cat dog river'], wheres: [{ group: 2 }, { group: { in: [0, 4] } }], ids, k: 5 };
}

async function verify(path, seed, acknowledged, started) {
  const store = await VectorStore.open(path, { writable: true });
  const queries = queriesOf(seed);
  const failures = [];
  for (let count = started; count >= acknowledged; count--) {
    try {
      await assertSameAnswers(store, modelAfter(seed, count).fresh(DIMENSION), { ...queries, step: `after ${count}` });
      process.stdout.write(`held ${count} ${JSON.stringify(store.openReport)}\n`);
      return;
    } catch (error) {
      failures.push(`${count}: ${error.message.split('\n')[0]}`);
    }
  }
  process.stdout.write(`no count from ${acknowledged} to ${started} fits:\n${failures.join('\n')}\n`);
  process.exit(1);
}

if (require.main === module) {
  const [mode, path, ...numbers] = process.argv.slice(2);
  const [seed, a, b] = numbers.map(Number);
  const run = mode === 'write' ? write(path, seed, a) : verify(path, seed, a, b);
  run.catch((error) => {
    process.stdout.write(`failed: ${error.stack}\n`);
    process.exit(2);
  });
}

module.exports = { seedDocuments, DIMENSION, change, apply, modelAfter };
