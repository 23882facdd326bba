'use strict';

// A store made with an embedding function: add() embeds the documents that come without an
// embedding, a query's text is embedded for its vector half. The function here is
// deterministic: hashed character trigrams, counted into the store's dimension.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const path = require('node:path');
const fs = require('node:fs');

const { VectorStore } = require('./support');

const DIM = 24;

// FNV-1a of each character trigram of ' text ' (lowercased), counted into dim buckets; a text
// with no trigram gives the first bucket.
function trigrams(text, dim = DIM) {
  const v = new Array(dim).fill(0);
  const s = ` ${text.toLowerCase()} `;
  for (let i = 0; i + 3 <= s.length; i++) {
    let h = 2166136261;
    for (let j = i; j < i + 3; j++) {
      h ^= s.charCodeAt(j);
      h = Math.imul(h, 16777619);
    }
    v[(h >>> 0) % dim] += 1;
  }
  if (v.every((x) => x === 0)) v[0] = 1;
  return v;
}

// An embed function over trigrams that records its calls; delay ms before each answer.
function recorder({ dim = DIM, delay = 0, typed = false } = {}) {
  const calls = [];
  let inFlight = 0;
  let maxInFlight = 0;
  const embed = async (texts) => {
    calls.push([...texts]);
    inFlight++;
    maxInFlight = Math.max(maxInFlight, inFlight);
    if (delay) await new Promise((resolve) => setTimeout(resolve, delay));
    inFlight--;
    return texts.map((t) => (typed ? Float32Array.from(trigrams(t, dim)) : trigrams(t, dim)));
  };
  return { embed, calls, get maxInFlight() { return maxInFlight; } };
}

const TEXTS = [
  'Red apples and green pears from the orchard.',
  'A blue sky over the quiet sea.',
  'Green apples make a sour pie.',
  'The orchard sells pears, plums and apples.',
  'Storm clouds gather over the grey sea.',
  'Sour cherries and sweet plums in a pie.',
  'The sky turns red at dusk over the hills.',
  'Apple trees blossom in the spring orchard.',
  'Fishing boats return across the sea at dawn.',
  'Plum jam, apple jam and pear jam on the shelf.',
  'Mountains under a clear blue sky.',
  'A pie of green apples, cooling on the sill.',
];
const corpus = TEXTS.map((text, i) => ({ id: `d${String(i).padStart(2, '0')}`, text, metadata: { n: i, kind: i % 3 === 0 ? 'fruit' : 'other' } }));

// The same documents with their embeddings given by hand.
function byHand(docs) {
  return docs.map((d) => ({ ...d, metadata: { ...d.metadata, embedding: trigrams(d.text) } }));
}

async function finalizedStore(options, docs) {
  const store = new VectorStore(DIM, options);
  const report = await store.add(docs);
  store.finalize();
  return { store, report };
}

describe('new VectorStore(dimension, options)', () => {
  test('an unknown option key is a TypeError naming it; nothing is silently ignored', () => {
    for (const options of [{ analyser: 'english' }, { embedd: async () => [] }, { analyzer: 'simple', Bm25: {} }]) {
      const key = Object.keys(options).find((k) => !['analyzer', 'bm25'].includes(k));
      assert.throws(() => new VectorStore(4, options), { name: 'TypeError', message: new RegExp(`unknown key '${key}'`) });
    }
  });

  test('embed options are checked: a function, positive integers, and only with embed', () => {
    const embed = async (texts) => texts.map(() => [1, 0]);
    for (const [options, error] of [
      [{ embed: 'model' }, { name: 'TypeError', message: /embed must be a function, not a string/ }],
      [{ embed, embedBatch: 0 }, { name: 'RangeError', message: /embedBatch must be a positive integer/ }],
      [{ embed, embedBatch: 2.5 }, { name: 'RangeError', message: /embedBatch must be a positive integer/ }],
      [{ embed, embedConcurrency: '2' }, { name: 'TypeError', message: /embedConcurrency must be a positive integer, not a string/ }],
      [{ embedBatch: 8 }, { name: 'TypeError', message: /embedBatch applies only with embed/ }],
    ]) {
      assert.throws(() => new VectorStore(2, options), error, JSON.stringify(Object.keys(options)));
    }
    const store = new VectorStore(2, { embed, embedBatch: 8, embedConcurrency: 1, analyzer: 'english', bm25: { delta: 0 } });
    assert.ok(store instanceof VectorStore);
    assert.equal(store.size(), 0);
  });

  test('the other options still reach the store beside embed', async () => {
    const { embed } = recorder();
    const plain = new VectorStore(DIM, { analyzer: 'english', bm25: { delta: 0 } });
    await plain.add(byHand(corpus));
    plain.finalize();
    const { store } = await finalizedStore({ embed, analyzer: 'english', bm25: { delta: 0 } }, corpus);
    for (const text of ['apples', 'skies over seas']) {
      assert.deepEqual(await store.query({ text, k: 5, mode: 'keyword' }), await plain.query({ text, k: 5 }));
    }
  });
});

describe('add() on a store made with embed', () => {
  test('documents without an embedding are embedded in batches of embedBatch, at most embedConcurrency at once; the others go as given', async () => {
    const rec = recorder({ delay: 5 });
    const store = new VectorStore(DIM, { embed: rec.embed, embedBatch: 3, embedConcurrency: 2 });
    const docs = corpus.map((d, i) => (i % 4 === 1 ? byHand([d])[0] : d));
    const report = await store.add(docs);
    assert.deepEqual(report, { added: corpus.length, rejected: 0, errors: [] });
    const embedded = docs.filter((d) => d.metadata.embedding === undefined).map((d) => d.text);
    assert.deepEqual(rec.calls.flat(), embedded);
    assert.ok(rec.calls.every((c) => c.length <= 3));
    assert.equal(rec.calls.length, Math.ceil(embedded.length / 3));
    assert.equal(rec.maxInFlight, 2);
    // The caller's documents are left as they were.
    assert.ok(corpus.every((d) => d.metadata.embedding === undefined));
  });

  test('a document with no metadata at all is embedded, and stored with the embedding as its metadata', async () => {
    const { embed } = recorder();
    const { store } = await finalizedStore({ embed }, [{ id: 'x', text: 'apples and pears' }]);
    const [hit] = await store.query({ text: 'apples', k: 1, fields: ['metadata', 'metadata_json'] });
    assert.deepEqual(hit.metadata, {});
    assert.deepEqual(JSON.parse(hit.metadata_json), { embedding: trigrams('apples and pears') });
  });

  test('hybrid, vector and keyword answers equal those of the same store given the same vectors by hand', async () => {
    const rec = recorder({ typed: false });
    const { store } = await finalizedStore({ embed: rec.embed, embedBatch: 5 }, corpus);
    const hand = new VectorStore(DIM);
    await hand.add(byHand(corpus));
    hand.finalize();
    const controls = [{}, { where: { kind: 'fruit' } }, { candidates: 8, explain: true }, { weights: { vector: 0.8, keyword: 0.2 } }];
    for (const text of ['green apples', 'the sea at dawn', 'plum pie', 'nothing matches zzz']) {
      const vector = Float32Array.from(trigrams(text));
      for (const c of controls) {
        assert.deepEqual(await store.query({ text, k: 5, ...c }), await hand.query({ vector, text, k: 5, ...c }), `${text} ${JSON.stringify(c)}`);
      }
      assert.deepEqual(await store.query({ text, k: 5, mode: 'keyword' }), await hand.query({ text, k: 5 }));
      assert.deepEqual(await store.query({ text, k: 5, mode: 'vector' }), await hand.query({ vector, k: 5 }));
    }
  });

  test('a query with both a text and a vector uses the vector given, and embeds nothing', async () => {
    const rec = recorder();
    const { store } = await finalizedStore({ embed: rec.embed }, byHand(corpus));
    assert.equal(rec.calls.length, 0);
    const vector = Float32Array.from(trigrams('a blue sky'));
    const hits = await store.query({ text: 'apples', vector, k: 3, explain: true });
    assert.equal(rec.calls.length, 0);
    assert.equal(hits.find((h) => h.vector?.rank === 1).id, (await store.query({ vector, k: 1 }))[0].id);
    assert.deepEqual(hits, await store.query({ text: 'apples', vector, k: 3, explain: true, mode: 'hybrid' }));
  });

  test('float and typed answers from the function give the same store', async () => {
    const a = await finalizedStore({ embed: recorder().embed }, corpus);
    const b = await finalizedStore({ embed: recorder({ typed: true }).embed }, corpus);
    for (const text of ['apples', 'grey sea']) {
      const ha = await a.store.query({ text, k: 6 });
      const hb = await b.store.query({ text, k: 6 });
      assert.deepEqual(ha.map((h) => [h.id, h.score]), hb.map((h) => [h.id, h.score]));
    }
  });
});

describe('what the function gets wrong', () => {
  // Each function answers the batch holding 'BAD' (the batch of documents 3, 4, 5 with
  // embedBatch 3) wrongly; the others rightly.
  const good = (texts) => texts.map((t) => trigrams(t));
  const hasBad = (texts) => texts.some((t) => t.includes('BAD'));
  const cases = [
    ['an embedding of the wrong length', (t) => t.map((x) => (x.includes('BAD') ? trigrams(x).slice(1) : trigrams(x))),
      'one', /embed returned an embedding of 23 numbers for a store of dimension 24/],
    ['NaN in an embedding', (t) => t.map((x) => (x.includes('BAD') ? [NaN, ...trigrams(x).slice(1)] : trigrams(x))),
      'one', /embed returned NaN at position 0 of an embedding, not a finite number/],
    ['Infinity in an embedding', (t) => t.map((x) => (x.includes('BAD') ? Float32Array.from(trigrams(x), (v, i) => (i === 5 ? Infinity : v)) : trigrams(x))),
      'one', /embed returned Infinity at position 5/],
    ['a number beyond the float range', (t) => t.map((x) => (x.includes('BAD') ? [1e39, ...trigrams(x).slice(1)] : trigrams(x))),
      'one', /embed returned 1e\+39 at position 0 of an embedding, beyond the range of a 32-bit float/],
    ['a string in an embedding', (t) => t.map((x) => (x.includes('BAD') ? ['1', ...trigrams(x).slice(1)] : trigrams(x))),
      'one', /embed returned a string at position 0/],
    ['a rejected promise', async (t) => { if (hasBad(t)) throw new Error('model offline'); return good(t); },
      'batch', /embed rejected: model offline/],
    ['a function that throws before its promise', (t) => { if (hasBad(t)) throw new TypeError('bad input'); return Promise.resolve(good(t)); },
      'batch', /embed rejected: bad input/],
    ['too few embeddings', async (t) => (hasBad(t) ? good(t).slice(1) : good(t)),
      'batch', /embed returned 2 embeddings for 3 texts/],
    ['too many embeddings', async (t) => (hasBad(t) ? [...good(t), good(['x'])[0]] : good(t)),
      'batch', /embed returned 4 embeddings for 3 texts/],
    ['a result that is no array', async (t) => (hasBad(t) ? { data: good(t) } : good(t)),
      'batch', /embed resolved with an object, not an array of embeddings/],
  ];
  const docs = TEXTS.map((text, i) => ({ id: `d${i}`, text: i === 4 ? `BAD ${text}` : text }));

  for (const [what, embed, scope, message] of cases) {
    test(`${what}: the documents concerned are reported, the others added`, async () => {
      const store = new VectorStore(DIM, { embed, embedBatch: 3 });
      const report = await store.add(docs);
      const refused = scope === 'one' ? [4] : [3, 4, 5];
      assert.equal(report.added, docs.length - refused.length);
      assert.equal(report.rejected, refused.length);
      assert.deepEqual(report.errors.map((e) => e.index), refused);
      assert.deepEqual(report.errors.map((e) => e.id), refused.map((i) => `d${i}`));
      for (const e of report.errors) assert.match(e.message, /^Embedding error: /), assert.match(e.message, message);
      assert.equal(store.size(), docs.length - refused.length);
      store.finalize();
      const ids = (await store.query({ text: 'sea sky apples pie', k: 20, mode: 'keyword' })).map((h) => h.id);
      for (const i of refused) assert.ok(!ids.includes(`d${i}`));
    });
  }

  test('refusals of the store and of the function come together, in the order of the documents', async () => {
    const embed = async (t) => t.map((x) => (x.includes('BAD') ? [1] : trigrams(x)));
    const store = new VectorStore(DIM, { embed });
    const report = await store.add([
      { id: 'a', text: 'fine' },
      { id: 7, text: 'an id that is no string' },
      { id: 'b', text: 'BAD' },
      { id: 'c', text: 'given', metadata: { embedding: [1, 2] } },
      { id: 'd', text: 'fine too' },
    ]);
    assert.equal(report.added, 2);
    assert.deepEqual(report.errors.map((e) => [e.index, e.id]), [[1, undefined], [2, 'b'], [3, 'c']]);
    assert.match(report.errors[1].message, /^Embedding error: /);
    assert.match(report.errors[2].message, /^Document add error: /);
  });

  for (const [what, embed, error] of [
    ['a rejected promise', async () => { throw new Error('model offline'); }, { message: /embed rejected: model offline/ }],
    ['an embedding of the wrong length', async (t) => t.map(() => [1, 2, 3]), { message: /embedding of 3 numbers for a store of dimension 24/ }],
    ['a NaN', async (t) => t.map(() => new Array(DIM).fill(NaN)), { message: /NaN at position 0/ }],
    ['the wrong count', async () => [], { message: /embed returned 0 embeddings for 1 text/ }],
  ]) {
    test(`a query whose text's embedding fails (${what}) rejects, naming the reason`, async () => {
      const { store } = await finalizedStore(undefined, byHand(corpus));
      const opened = await reopen(store, { embed });
      await assert.rejects(opened.query({ text: 'apples', k: 3 }), error);
      // The keyword form needs no embedding.
      assert.equal((await opened.query({ text: 'apples', k: 3, mode: 'keyword' })).length, 3);
    });
  }

  test("a query rejects with the function's own error as its cause", async () => {
    const failure = new Error('quota exceeded');
    const store = new VectorStore(DIM, { embed: async () => { throw failure; } });
    store.finalize();
    const error = await store.query({ text: 'apples', k: 3 }).then(() => null, (e) => e);
    assert.ok(error instanceof Error);
    assert.equal(error.cause, failure);
  });

  test('a bad query is refused before anything is embedded', async () => {
    const rec = recorder();
    const store = new VectorStore(DIM, { embed: rec.embed });
    store.finalize();
    for (const [q, error] of [
      [{ text: 'apples', k: 0 }, { name: 'RangeError' }],
      [{ text: 'apples', k: 3, mode: 'fuzzy' }, { name: 'TypeError', message: /query.mode must be/ }],
      [{ text: 'apples', k: 3, mode: 'keyword', weights: { vector: 1 } }, { name: 'TypeError', message: /query.weights needs both/ }],
      [{ text: 'apples', vector: new Float32Array(DIM), k: 3, mode: 'keyword' }, { name: 'TypeError', message: /takes a text and no vector/ }],
      [{ text: 'apples', k: 3, candidates: 1 }, { name: 'RangeError', message: /candidates/ }],
    ]) {
      await assert.rejects(store.query(q), error, JSON.stringify(q));
    }
    assert.equal(rec.calls.length, 0);
    // A where is compiled by the search itself: refused all the same, once the text is embedded.
    await assert.rejects(store.query({ text: 'apples', k: 3, where: { n: { gtt: 1 } } }), { name: 'TypeError', message: /unknown operator/ });
  });

  test('on a store without embed, a text query stays a keyword query, and a mode that needs embed is refused', async () => {
    const { store } = await finalizedStore(undefined, byHand(corpus));
    assert.deepEqual(await store.query({ text: 'apples', k: 4 }), await store.query({ text: 'apples', k: 4, mode: 'keyword' }));
    await assert.rejects(store.query({ text: 'apples', k: 4, mode: 'hybrid' }), { name: 'TypeError', message: /needs a vector, or a store made with embed/ });
    await assert.rejects(store.query({ text: 'apples', k: 4, mode: 'vector' }), { name: 'TypeError', message: /needs a store made with embed/ });
    const vector = Float32Array.from(trigrams('apples'));
    assert.deepEqual(await store.query({ text: 'apples', vector, k: 4, mode: 'hybrid' }), await store.query({ text: 'apples', vector, k: 4 }));
  });
});

describe('embedding and the event loop', () => {
  test('the store never holds the event loop while embed runs: timers fire, and the synchronous methods are busy', async () => {
    const store = new VectorStore(DIM, { embed: recorder({ delay: 20 }).embed, embedBatch: 4, embedConcurrency: 1 });
    let ticks = 0;
    const timer = setInterval(() => ticks++, 1);
    const adding = store.add(corpus);
    assert.throws(() => store.searchBM25('apples'), { message: 'VectorStore is busy: add in progress' });
    assert.throws(() => store.finalize(), { message: 'VectorStore is busy: add in progress' });
    assert.equal(store.size(), 0);
    const report = await adding;
    clearInterval(timer);
    assert.equal(report.added, corpus.length);
    assert.ok(ticks >= 10, `${ticks} ticks of a 1 ms timer during three 20 ms calls`);
    store.finalize(); // no longer busy
    assert.equal(store.isFinalized(), true);
  });

  test('writes keep their call order behind a write waiting for its embeddings', async () => {
    const store = new VectorStore(DIM, { embed: recorder({ delay: 15 }).embed });
    const settled = [];
    const first = store.add(corpus.slice(0, 6)).then((r) => settled.push('first') && r);
    // Given its embeddings, the second add could start at once; it waits for the first.
    const second = store.add(byHand(corpus.slice(6))).then((r) => settled.push('second') && r);
    assert.equal(store.size(), 0);
    await new Promise((resolve) => setTimeout(resolve, 5));
    assert.equal(store.size(), 0);
    const [a, b] = await Promise.all([first, second]);
    assert.equal(a.added + b.added, corpus.length);
    assert.deepEqual(settled, ['first', 'second']);
  });

  test('queries of one turn share one embedding call, and answer as one query at a time', async () => {
    const rec = recorder({ delay: 2 });
    const { store } = await finalizedStore({ embed: rec.embed, embedBatch: 10 }, corpus);
    const hand = new VectorStore(DIM);
    await hand.add(byHand(corpus));
    hand.finalize();
    rec.calls.length = 0;
    const texts = Array.from({ length: 25 }, (_, i) => `${TEXTS[i % TEXTS.length].split(' ').slice(1, 4).join(' ')}`);
    const answers = await Promise.all(texts.map((text) => store.query({ text, k: 4 })));
    assert.deepEqual(rec.calls.map((c) => c.length), [10, 10, 5]);
    for (let i = 0; i < texts.length; i++) {
      assert.deepEqual(answers[i], await hand.query({ vector: Float32Array.from(trigrams(texts[i])), text: texts[i], k: 4 }));
    }
  });

  test('queries asked while documents are embedded answer from the store as it is, and queries race adds of other stores', async () => {
    const rec = recorder({ delay: 3 });
    const { store } = await finalizedStore({ embed: rec.embed }, corpus);
    const before = await store.query({ text: 'apples', k: 3 });
    const other = new VectorStore(DIM, { embed: rec.embed, embedBatch: 2 });
    const adding = other.add(corpus);
    const during = await Promise.all(Array.from({ length: 20 }, () => store.query({ text: 'apples', k: 3 })));
    for (const hits of during) assert.deepEqual(hits, before);
    assert.equal((await adding).added, corpus.length);
    assert.deepEqual(await other.query({ text: 'apples', k: 3 }), []); // not finalized
  });
});

describe('changing documents on a store made with embed', () => {
  test('a query asked while an add is embedded answers from the store before it; a delete asked after the add runs after it', async () => {
    const { store } = await finalizedStore({ embed: recorder({ delay: 20 }).embed }, corpus);
    const fresh = { id: 'late', text: 'Lanterns over the harbour at night.' };
    const adding = store.add([fresh]);
    const during = store.query({ text: 'lanterns harbour', k: 5, mode: 'keyword' });
    const deleting = store.delete(['late']);
    assert.deepEqual(await during, []);
    assert.equal((await adding).added, 1);
    assert.deepEqual(await deleting, { deleted: 1 });
    assert.deepEqual(await store.query({ text: 'lanterns harbour', k: 5, mode: 'keyword' }), []);
    assert.equal(store.size(), corpus.length);
  });

  test('upsert embeds the documents without an embedding and replaces by id, as the same vectors given by hand', async () => {
    const rec = recorder();
    const { store } = await finalizedStore({ embed: rec.embed }, corpus);
    const changed = [{ id: 'd00', text: 'Lanterns over the harbour at night.', metadata: { n: 0, kind: 'fruit' } }, { id: 'zz', text: 'A brand new plum pie.' }];
    const report = await store.upsert(changed);
    assert.equal(report.replaced, 1);
    assert.equal(report.added, 1);
    assert.equal(report.rejected, 0);
    const hand = new VectorStore(DIM);
    await hand.add(byHand([...corpus.slice(1), ...changed]));
    hand.finalize();
    for (const text of ['lanterns harbour', 'plum pie', 'green apples']) {
      const vector = Float32Array.from(trigrams(text));
      assert.deepEqual(await store.query({ text, k: 6 }), await hand.query({ vector, text, k: 6 }), text);
    }
  });
});

describe('snapshots and the embedding function', () => {
  test('a snapshot records nothing of the function: open takes it again', async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vecfuse-embed-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const { store } = await finalizedStore({ embed: recorder().embed }, corpus);
    const file = path.join(dir, 'store.vecfuse');
    await store.save(file);
    const bare = await VectorStore.open(file);
    assert.deepEqual(await bare.query({ text: 'green apples', k: 4 }), await store.query({ text: 'green apples', k: 4, mode: 'keyword' }));
    const withEmbed = await VectorStore.open(file, { embed: recorder().embed });
    assert.deepEqual(await withEmbed.query({ text: 'green apples', k: 4 }), await store.query({ text: 'green apples', k: 4 }));
    await assert.rejects(VectorStore.open(file, { embed: 3 }), { name: 'TypeError', message: /open options: embed must be a function/ });
  });
});

let reopened = 0;
// The store saved and opened again with options (a way to give a finalized store a function).
async function reopen(store, options) {
  const file = path.join(os.tmpdir(), `vecfuse-embed-${process.pid}-${reopened++}.vecfuse`);
  await store.save(file);
  try {
    return await VectorStore.open(file, { ...options, mode: 'read' });
  } finally {
    fs.rmSync(file, { force: true });
  }
}
