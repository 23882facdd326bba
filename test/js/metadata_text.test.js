'use strict';

// A document's metadata text comes back byte for byte, however its numbers were written, while
// the store keeps the embedding's numbers once, as floats, wherever they can be written again.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { VectorStore, fixtureDir, seeded } = require('./support');
const { storeStats } = require('../../lib/addon');

const DIM = 48;

// The shortest text that reads back as the float32 (the benchmark corpus's writer).
function float32Text(x) {
  for (let p = 1; p < 10; p++) {
    const s = x.toPrecision(p);
    if (Math.fround(Number(s)) === x) return String(Number(s));
  }
  return String(x);
}

// Values of every kind: fractions of both signs, zeros, tiny and large magnitudes (exponents in
// every writer's layout), whole numbers; not of unit length, so that finalize changes them.
function values(rnd, scale) {
  const v = Array.from({ length: DIM }, () => Math.fround((rnd() * 2 - 1) * scale));
  Object.assign(v, { 1: 0, 2: Math.fround(-0.0), 3: Math.fround(1e-7), 4: Math.fround(-2.5e-9), 5: 3, 6: Math.fround(1e21 * scale), 7: Math.fround(123456.789) });
  return v;
}

// Writers, each one as a program of its kind writes numbers: metadata text around an array.
const WRITERS = {
  'shortest float32': (v) => `{"embedding":[${v.map(float32Text).join(',')}],"category":"a","n":1}`,
  'JSON.stringify of a Float32Array': (v) => JSON.stringify({ tag: 'x', embedding: Array.from(new Float32Array(v)) }),
  'toFixed(6)': (v) => `{"embedding":[${v.map((x) => x.toFixed(6)).join(', ')}]}`,
  'toPrecision(9)': (v) => `{"embedding":[${v.map((x) => x.toPrecision(9)).join(',')}]}`,
  'pretty-printed, numbers beside the embedding': (v) =>
    `{\n  "n": 0.5,\n  "embedding": [\n    ${v.map(float32Text).join(',\n    ')}\n  ],\n  "more": [1.0, 2e-7]\n}\n  `,
  'odd spacing': (v) => `{ "embedding" :[ ${v.map(float32Text).join(' ,\t')} ] , "x":{"embedding":[1,2]} }`,
  'uneven spacing': (v) => `{"embedding":[${v.map((x, i) => (i % 3 ? ', ' : ',') + float32Text(x)).join('').slice(1)}]}`,
  'numbers of no writer': (v) => `{"embedding":[${v.map((x, i) => (i % 5 ? float32Text(x) : `${float32Text(x)}0`)).join(',')}]}`,
  'embedding key repeated': (v) => `{"embedding":[${v.map(float32Text).join(',')}],"embedding":[${v.map(() => '0.5').join(',')}]}`,
  'escaped key before it': (v) => `{"\\u0065mbedding":[1],"embedding":[${v.map(float32Text).join(',')}]}`,
};

// Texts as Python's json.dumps writes float32 values made floats (repr), and C's %.9g.
const PYTHON = [
  '0.10000000149011612', '-0.0', '1.0000000116860974e-07', '3.0', '-2.5', '1e+22', '0.0001', '1.0000000000000001e-05',
];
const PRINTF = ['0.100000001', '-0', '1.00000001e-07', '3', '-2.5', '1.00000002e+22', '9.99999975e-05', '123456.789'];
function fixedTexts(texts) {
  return (rnd) => Array.from({ length: DIM }, (_, i) => (i < texts.length ? texts[i] : float32Text(Math.fround(rnd() - 0.5))));
}

function documents() {
  const rnd = seeded(11);
  const docs = [];
  for (const [name, write] of Object.entries(WRITERS)) {
    for (const scale of [1, 0.01, 37]) {
      docs.push({ id: `${name} ${scale}`, metadata: write(values(rnd, scale)) });
    }
  }
  for (const [name, texts] of [['python', PYTHON], ['printf', PRINTF]]) {
    const numbers = fixedTexts(texts)(rnd);
    const joiner = name === 'python' ? ', ' : ',';
    docs.push({ id: name, metadata: `{"embedding": [${numbers.join(joiner)}], "source": "${name}"}` });
  }
  docs.push({ id: 'zeros', metadata: `{"embedding":[${Array(DIM).fill('0').join(',')}]}` });
  return docs;
}

const asFile = (docs) => `[${docs.map((d, i) => `{"id":${JSON.stringify(d.id)},"text":"doc ${i} words","metadata":${d.metadata}}`).join(',\n')}]`;

async function assertTextsBack(store, docs, label) {
  const got = await store.get(docs.map((d) => d.id), { fields: ['metadata_json', 'metadata'] });
  for (let i = 0; i < docs.length; i++) {
    assert.equal(got[i].metadata_json, docs[i].metadata, `${label}: metadata_json of ${docs[i].id}`);
    // The members beside those whose key is written "embedding" (an escaped spelling of it is
    // another key to the store, which JSON.parse reads as the same).
    const { embedding, ...members } = JSON.parse(docs[i].metadata);
    const expected = docs[i].id.startsWith('escaped key') ? { embedding: [1] } : members;
    assert.deepEqual(got[i].metadata, expected, `${label}: metadata of ${docs[i].id}`);
  }
  // Hits carry the same texts.
  const hits = await store.query({ vector: new Float32Array(DIM).fill(1), k: docs.length, fields: ['metadata_json'] });
  const byId = new Map(docs.map((d) => [d.id, d.metadata]));
  assert.equal(hits.length, docs.length);
  for (const h of hits) assert.equal(h.metadata_json, byId.get(h.id), `${label}: hit ${h.id}`);
  const legacy = store.searchVector(new Float32Array(DIM).fill(1), docs.length);
  for (const h of legacy) assert.equal(h.metadata_json, byId.get(h.id), `${label}: searchVector hit ${h.id}`);
}

test('metadata_json is the input byte for byte, before and after finalize, saved, opened and compacted', async (t) => {
  const docs = documents();
  const dir = fixtureDir(t, { 'docs.json': asFile(docs) });
  const store = new VectorStore(DIM);
  await store.load(dir);
  await assertTextsBack(store, docs, 'loaded');

  // Before finalize the floats are the ones the numbers were read as.
  const open = new VectorStore(DIM);
  await open.add(docs.map((d, i) => ({ id: d.id, text: `doc ${i} words`, metadata: JSON.parse(d.metadata) })));
  const parsed = await open.get(docs.map((d) => d.id), { fields: ['metadata'] });
  assert.deepEqual(parsed.map((p) => Object.keys(p.metadata).includes('embedding')), docs.map(() => false));

  const file = path.join(dir, 'store.vfs');
  await store.save(file);
  for (const mode of ['map', 'read']) {
    const opened = await VectorStore.open(file, { mode });
    await assertTextsBack(opened, docs, `opened (${mode})`);
  }
  // Added after finalize (scaled as they enter), then a compaction copies every text.
  const later = new VectorStore(DIM);
  later.finalize();
  const dir2 = fixtureDir(t, { 'docs.json': asFile(docs) });
  await later.load(dir2);
  await later.delete([docs[0].id]);
  await later.compact();
  await assertTextsBack(later, docs.slice(1), 'added after finalize, compacted');
});

test('filters read the members beside a compact embedding', async (t) => {
  const rnd = seeded(5);
  const docs = Array.from({ length: 40 }, (_, i) => ({
    id: `f${i}`,
    metadata: `{"embedding":[${values(rnd, 1).map(float32Text).join(',')}],"year":${1990 + i},"tag":"${i % 2 ? 'odd' : 'even'}"}`,
  }));
  const store = new VectorStore(DIM);
  await store.load(fixtureDir(t, { 'docs.json': asFile(docs) }));
  const hits = await store.query({ vector: new Float32Array(DIM).fill(1), k: 40, where: { tag: 'odd', year: { gte: 2020 } } });
  assert.deepEqual(hits.map((h) => h.id).sort(), ['f31', 'f33', 'f35', 'f37', 'f39']);
  const deleted = await store.delete({ where: { year: { lt: 2000 } } });
  assert.equal(deleted.deleted, 10);
});

test('numbers written again from the floats take far less memory than their text', async (t) => {
  const rnd = seeded(3);
  const dim = 384;
  const unit = () => {
    const v = Array.from({ length: dim }, () => rnd() * 2 - 1);
    const n = Math.hypot(...v);
    return v.map((x) => Math.fround(x / n));
  };
  const texts = Array.from({ length: 300 }, () => `{"embedding":[${unit().map(float32Text).join(',')}],"category":"c"}`);
  const body = `[${texts.map((m, i) => `{"id":"m${i}","text":"w${i}","metadata":${m}}`).join(',')}]`;
  const store = new VectorStore(dim);
  await store.load(fixtureDir(t, { 'docs.json': body }));
  const textBytes = texts.reduce((s, m) => s + m.length, 0);
  // Floats (4 bytes a number) and the keyword index stay; the text of the numbers goes.
  assert.ok(storeStats(store).memory < 4 * dim * 300 + textBytes * 0.2, `${storeStats(store).memory} bytes`);
  const got = await store.get(texts.map((_, i) => `m${i}`), { fields: ['metadata_json'] });
  assert.deepEqual(got.map((g) => g.metadata_json), texts);
});

test('a snapshot of format 1.1 opens as before: its texts, its answers, the default capacity', async () => {
  const file = path.join(__dirname, 'fixtures', 'snapshot-1.1.vfs');
  assert.equal(fs.readFileSync(file).readUInt16LE(10), 1);
  const store = await VectorStore.open(file);
  const got = await store.get(['old-a', 'old-c'], { fields: ['metadata_json'] });
  assert.deepEqual(got.map((g) => g.metadata_json), ['{"embedding":[0.5,-0.25,0.125,1],"year":1995}',
    '{"embedding":[-1,0,0.75,0.3333333432674408],"year":1995}']);
  const hits = await store.query({ vector: [1, 0, 0, 0], k: 3 });
  assert.deepEqual(hits.map((h) => [h.id, h.score]), [['old-a', 0.4338609278202057], ['old-b', 0.18257418274879456],
    ['old-c', -0.7729879021644592]]);
  const { storeStats: stats } = require('../../lib/addon');
  assert.equal(stats(store).documents, 3);
});
