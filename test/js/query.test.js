'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');

const { VectorStore, storeWith, seeded, runNode } = require('./support');
const { randomDocs, randomQuery } = require('./reference');

// The synchronous method's results in the shape of hits, for comparison with query().
function asHits(results) {
  return results.map((r) => {
    const { embedding, ...metadata } = JSON.parse(r.metadata_json);
    return { id: r.id, score: r.score, text: r.text, metadata };
  });
}

// query() ranks equal scores by id, which the synchronous methods leave in no defined order.
const tiesById = (hits) => [...hits].sort((a, b) => (a.score !== b.score ? b.score - a.score : Buffer.compare(Buffer.from(a.id), Buffer.from(b.id))));

const DIM = 16;
const store = storeWith(randomDocs(7, 400, DIM).map((d, i) => ({ ...d, metadata: { ...d.metadata, n: i, tag: `t${i % 3}` } })));
const rnd = seeded(99);
const vectors = Array.from({ length: 12 }, () => randomQuery(rnd, DIM));
const TEXTS = ['apple maple', 'river', 'stone cloud ember', 'quill quill frost'];

// Each kind of query with the synchronous call whose results it must equal.
const KINDS = [
  ['vector', (i) => [{ vector: vectors[i], k: 9 }, () => store.searchVector(vectors[i], 9)]],
  ['vector, not normalized', (i) => [{ vector: vectors[i], k: 5, normalize: false }, () => store.searchVector(vectors[i], 5, false)]],
  ['keyword', (i) => [{ text: TEXTS[i % 4], k: 8 }, () => store.searchBM25(TEXTS[i % 4]).slice(0, 8)]],
  ['hybrid', (i) => [{ vector: vectors[i], text: TEXTS[i % 4], k: 10 }, () => store.searchHybrid(vectors[i], TEXTS[i % 4], 10)]],
  ['hybrid, weighted', (i) => [
    { vector: vectors[i], text: TEXTS[i % 4], k: 6, weights: { vector: 0.8, keyword: 0.2 } },
    () => store.searchHybrid(vectors[i], TEXTS[i % 4], 6, 0.8, 0.2),
  ]],
];

describe('query', () => {
  for (const [kind, make] of KINDS) {
    test(`${kind}: one at a time and all at once equal the synchronous method bit for bit`, async () => {
      const cases = vectors.map((_, i) => make(i));
      const expected = cases.map(([, sync]) => tiesById(asHits(sync())));
      const alone = [];
      for (const [q] of cases) alone.push(await store.query(q));
      const together = await Promise.all(cases.map(([q]) => store.query(q)));
      assert.deepEqual(alone, expected);
      assert.deepEqual(together, expected);
      assert.ok(expected.every((hits) => hits.length > 0));
    });
  }

  test('a hit holds id, score, text and the parsed metadata without the embedding', async () => {
    const [hit] = await store.query({ vector: vectors[0], k: 1 });
    assert.deepEqual(Object.keys(hit), ['id', 'score', 'text', 'metadata']);
    assert.deepEqual(Object.keys(hit.metadata), ['n', 'tag']);
    assert.equal(hit.metadata.tag, `t${hit.metadata.n % 3}`);
  });

  test('hits keep every character of ids, texts and metadata, in every kind of query and field set', async () => {
    const odd = [
      'quote " and backslash \\ and slash /',
      'controls \u0000\u0001\u0008\t\n\u000b\f\r\u001f and \u007f',
      'Москва 東京タワー καλημέρα 😀 e\u0301',
      '{"looks":["like",json]}',
      '\\u0041 written out, and a lone \\',
      '',
    ];
    const docs = odd.map((text, i) => ({
      id: `id ${text.slice(0, 12)} ${i}`,
      text: `${text} common`,
      metadata: { embedding: Array.from({ length: 4 }, (_, j) => (j === i % 4 ? 1 : 0.1 * (i + 1))), note: text, nested: { list: [text, i, null, true] } },
    }));
    const s = storeWith(docs);
    const vector = new Float32Array([1, 0.5, 0.25, 0.125]);
    const byId = new Map(docs.map((d) => [d.id, d]));
    for (const q of [{ vector, k: 6 }, { text: 'common', k: 6 }, { vector, text: 'common', k: 6, explain: true },
      { vector, k: 6, fields: ['metadata_json', 'text'] }]) {
      const hits = await s.query(q);
      assert.equal(hits.length, 6);
      for (const hit of hits) {
        const d = byId.get(hit.id);
        assert.ok(d, JSON.stringify(hit.id));
        if ('text' in hit) assert.equal(hit.text, d.text);
        const { embedding, ...rest } = d.metadata;
        if ('metadata' in hit) assert.deepEqual(hit.metadata, rest);
        if ('metadata_json' in hit) assert.deepEqual(JSON.parse(hit.metadata_json), { embedding: d.metadata.embedding, ...rest });
      }
    }
    const sync = s.searchHybrid(vector, 'common', 6);
    assert.deepEqual(tiesById(await s.query({ vector, text: 'common', k: 6 })), tiesById(asHits(sync)));

    // A store large enough for its scan to run on the pool.
    const big = storeWith(randomDocs(5, 2100, 256).map((d, i) => ({ ...d, text: `${odd[i % odd.length]} ${d.text}`, metadata: { ...d.metadata, note: odd[i % odd.length] } })));
    for (const q of vectors.slice(0, 3).map((v) => Float32Array.from({ length: 256 }, (_, j) => v[j % DIM] + j * 1e-3))) {
      assert.deepEqual(await big.query({ vector: q, k: 25 }), tiesById(asHits(big.searchVector(q, 25))));
      assert.deepEqual(await big.query({ vector: q, text: 'quill frost', k: 12 }), tiesById(asHits(big.searchHybrid(q, 'quill frost', 12))));
    }
  });

  test('a store that is not finalized, or empty, answers []', async () => {
    const open = storeWith(randomDocs(1, 5, DIM), { finalize: false });
    assert.deepEqual(await open.query({ vector: vectors[0], k: 3 }), []);
    assert.deepEqual(await open.query({ text: 'apple', k: 3 }), []);
    const empty = new VectorStore(DIM);
    empty.finalize();
    assert.deepEqual(await empty.query({ vector: vectors[0], text: 'apple', k: 3 }), []);
  });

  for (const [label, q, error] of [
    ['no object', undefined, { name: 'TypeError', message: /query must be an object/ }],
    ['no vector and no text', { k: 3 }, { name: 'TypeError', message: /vector, a text/ }],
    ['k missing', { text: 'a' }, { name: 'TypeError', message: /query\.k/ }],
    ['k zero', { text: 'a', k: 0 }, { name: 'RangeError', message: /query\.k/ }],
    ['k fractional', { text: 'a', k: 2.5 }, { name: 'RangeError', message: /query\.k/ }],
    ['k a string', { text: 'a', k: '3' }, { name: 'TypeError', message: /query\.k/ }],
    ['a string vector', { vector: 'abc', k: 1 }, { name: 'TypeError', message: /query\.vector must be a Float32Array, a Float64Array or an array of numbers/ }],
    ['an Int8Array vector', { vector: new Int8Array(DIM), k: 1 }, { name: 'TypeError', message: /query\.vector must be a Float32Array/ }],
    ['a short Array vector', { vector: [1, 2], k: 1 }, { name: 'RangeError', message: /query\.vector must hold 16 numbers, got 2/ }],
    ['a short Float64Array vector', { vector: new Float64Array(3), k: 1 }, { name: 'RangeError', message: /query\.vector must hold 16 numbers, got 3/ }],
    ['a short vector', { vector: new Float32Array(3), k: 1 }, { name: 'RangeError', message: /query\.vector must hold 16 numbers, got 3/ }],
    ['a number as text', { text: 5, k: 1 }, { name: 'TypeError', message: /query\.text/ }],
    ['an unknown key', { text: 'a', k: 1, filter: {} }, { name: 'TypeError', message: /unknown key 'filter'/ }],
    ['weights without a vector', { text: 'a', k: 1, weights: { vector: 1 } }, { name: 'TypeError', message: /query\.weights/ }],
    ['an unknown weight', { vector: new Float32Array(DIM), text: 'a', k: 1, weights: { bm25: 1 } }, { name: 'TypeError', message: /query\.weights: unknown key 'bm25'/ }],
    ['a string weight', { vector: new Float32Array(DIM), text: 'a', k: 1, weights: { keyword: '1' } }, { name: 'TypeError', message: /query\.weights\.keyword/ }],
    ['normalize on a hybrid query', { vector: new Float32Array(DIM), text: 'a', k: 1, normalize: false }, { name: 'TypeError', message: /query\.normalize/ }],
    ['a NaN in the vector', { vector: Float32Array.of(NaN, ...new Float32Array(DIM - 1)), k: 1 }, { name: 'RangeError', message: 'query.vector must hold finite numbers: element 0 is NaN' }],
    ['an infinity in a hybrid vector', { vector: Float32Array.from({ length: DIM }, (_, i) => (i === 3 ? -Infinity : 1)), text: 'a', k: 1 }, { name: 'RangeError', message: 'query.vector must hold finite numbers: element 3 is -Infinity' }],
    ['a NaN vector weight', { vector: new Float32Array(DIM).fill(1), text: 'a', k: 1, weights: { vector: NaN } }, { name: 'RangeError', message: 'query.weights.vector must be a finite number of at least 0, got NaN' }],
    ['an infinite keyword weight', { vector: new Float32Array(DIM).fill(1), text: 'a', k: 1, weights: { keyword: Infinity } }, { name: 'RangeError', message: 'query.weights.keyword must be a finite number of at least 0, got Infinity' }],
    ['a negative keyword weight', { vector: new Float32Array(DIM).fill(1), text: 'a', k: 1, weights: { keyword: -0.5 } }, { name: 'RangeError', message: 'query.weights.keyword must be a finite number of at least 0, got -0.5' }],
  ]) {
    test(`${label} rejects naming the field`, async () => {
      const pending = store.query(q);
      assert.ok(pending instanceof Promise);
      await assert.rejects(pending, error);
    });
  }

  test('setBM25Parameters throws while a query is in flight, and works once it has settled', async () => {
    const s = storeWith(randomDocs(3, 50, DIM));
    const pending = s.query({ text: 'apple', k: 3 });
    assert.throws(() => s.setBM25Parameters(2, 0.5), { message: 'VectorStore is busy: query in progress' });
    const before = await pending;
    s.setBM25Parameters(1.2, 0.75);
    assert.deepEqual(await s.query({ text: 'apple', k: 3 }), before);
  });

  test('keyword queries rank as searchBM25 after setBM25Parameters, the earlier settings forgotten', async () => {
    // Bodies where a few documents repeat a word far more than the rest: each setting lets those documents gain much more than the one before,
    // so a top k pruned by what a word could add under an earlier setting would miss them.
    const docs = Array.from({ length: 300 }, (_, i) => {
      const words = Array.from({ length: 4 + i }, (_, w) => ['alpha', 'beta', 'gamma', 'delta'][(w * 7 + i) % 4]);
      if (i % 37 === 5) words.push(...Array(i % 9 + 3).fill('omega'));
      else if (i % 5 === 0) words.push('omega');
      return { id: `d${i}`, text: words.join(' '), metadata: { embedding: [1, i] } };
    });
    const s = storeWith(docs);
    for (const [k1, b, delta] of [[0, 0, 0], [0.5, 0.2, 0], [1.2, 0.75, 1], [6, 1, 3]]) {
      s.setBM25Parameters(k1, b, delta);
      for (const text of ['omega', 'gamma omega', 'omega alpha beta']) {
        for (const k of [1, 5, 40]) {
          const got = (await s.query({ text, k })).map((h) => [h.id, h.score]);
          assert.deepEqual(got, tiesById(s.searchBM25(text)).slice(0, k).map((r) => [r.id, r.score]), `${text} k=${k} k1=${k1}`);
        }
      }
    }
  });

  test('synchronous searches run beside queries in flight', async () => {
    const pending = store.query({ vector: vectors[1], k: 4 });
    const sync = store.searchVector(vectors[1], 4);
    assert.deepEqual(await pending, asHits(sync));
  });

  // Completions that arrive together settle a few at a time, with the event loop's other work
  // between them: here each continuation keeps the thread 3 ms, and an immediate that the first
  // one schedules runs before the last query has settled. The results are those of the
  // synchronous methods, a save that fails among the queries rejects, and a lone query after the
  // wave still settles.
  test('a wave of completions settles in slices, each with its own results', async () => {
    const cases = vectors.flatMap((_, i) => KINDS.map(([, make]) => make(i)));
    const expected = cases.map(([, sync]) => tiesById(asHits(sync())));
    const missing = require('node:path').join(require('node:os').tmpdir(), `vecfuse-no-such-dir-${process.pid}`, 'store.vecfuse');
    const s = storeWith(randomDocs(7, 400, DIM).map((d, i) => ({ ...d, metadata: { ...d.metadata, n: i, tag: `t${i % 3}` } })));
    let settled = 0;
    let settledWhenTheImmediateRan = -1;
    const half = cases.length >> 1;
    const wave = (part) => part.map(([q], i) => s.query(q).then((hits) => {
      if (settled++ === 0) setImmediate(() => (settledWhenTheImmediateRan = settled));
      const until = performance.now() + 3;
      while (performance.now() < until);
      return hits;
    }));
    const first = wave(cases.slice(0, half));
    const save = s.save(missing);
    const second = wave(cases.slice(half));
    const [results] = await Promise.all([Promise.all([...first, ...second]), assert.rejects(save, { code: 'ENOENT', message: `Cannot save snapshot ${missing}: No such file or directory` })]);
    assert.deepEqual(results, expected);
    assert.ok(settledWhenTheImmediateRan > 0 && settledWhenTheImmediateRan < cases.length, `${settledWhenTheImmediateRan} of ${cases.length}`);
    assert.deepEqual(await s.query(cases[0][0]), expected[0]);
  });

  test('a store whose object is dropped stays alive until its queries settle', () => {
    const script = `
      const v8 = require('node:v8'); v8.setFlagsFromString('--expose-gc');
      const gc = require('node:vm').runInNewContext('gc');
      function start() {
        const s = new VectorStore(2);
        for (let i = 0; i < 5000; i++) s.addDocument({ id: 'd' + i, text: 'w', metadata: { embedding: [1, i] } });
        s.finalize();
        return Promise.all(Array.from({ length: 20 }, () => s.query({ vector: new Float32Array([1, 0]), k: 2 })));
      }
      const pending = start();
      for (let i = 0; i < 5; i++) gc();
      pending.then((all) => process.stdout.write(all.map((h) => h[0].id).join(',')));`;
    const { status, stdout, stderr } = runNode(script);
    assert.equal(status, 0, stderr);
    assert.equal(stdout, Array(20).fill('d0').join(','));
  });
});

describe('without worker threads', () => {
  test('VECFUSE_THREADS=0: every method runs on the calling thread, with the same results', () => {
    const script = `
      const { randomDocs, randomQuery } = require(${JSON.stringify(require.resolve('./reference'))});
      const { seeded } = require(${JSON.stringify(require.resolve('./support'))});
      (async () => {
        const report = await new VectorStore(8).add(randomDocs(4, 300, 8));
        const s = new VectorStore(8);
        for (const d of randomDocs(4, 300, 8)) s.addDocument(d); // slots in the same order in every run
        s.finalize();
        const rnd = seeded(3);
        const q = randomQuery(rnd, 8);
        const out = [report.added, s.searchVector(q, 5).map((r) => r.id), s.searchHybrid(q, 'apple', 5).map((r) => r.id),
          (await Promise.all([s.query({ vector: q, k: 5 }), s.query({ vector: q, text: 'apple', k: 5 })])).map((h) => h.map((x) => x.id))];
        process.stdout.write(JSON.stringify(out));
      })();`;
    const outputs = ['0', '3'].map((threads) => {
      const { status, stdout, stderr } = runNode(script, { env: { ...process.env, VECFUSE_THREADS: threads } });
      assert.equal(status, 0, stderr);
      return stdout;
    });
    assert.equal(outputs[0], outputs[1]);
    assert.equal(JSON.parse(outputs[0])[0], 300);
  });
});
