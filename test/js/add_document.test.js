'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');

const { VectorStore, doc, runNode, runUnderAddressLimit, stderrLines, packageRoot } = require('./support');

// The stored document of a store holding one document: searched by vector without
// normalization, so the score is the first embedding component after finalization.
function onlyResult(store, dimension = 2) {
  const query = new Float32Array(dimension);
  query[0] = 1;
  const results = store.searchVector(query, 10, false);
  assert.equal(results.length, 1);
  return results[0];
}

describe('addDocument', () => {
  test('a valid document is added and its fields come back from a search', () => {
    const store = new VectorStore(2);
    store.addDocument({ id: 'doc-1', text: 'Hello world', metadata: { embedding: [3, 4], source: 'a.txt' }, extra: 1 });
    assert.equal(store.size(), 1);
    store.finalize();
    const r = onlyResult(store);
    assert.deepEqual(Object.keys(r), ['score', 'id', 'text', 'metadata_json']);
    assert.equal(r.id, 'doc-1');
    assert.equal(r.text, 'Hello world');
    // The whole metadata object is kept, the embedding's numbers in round-trip form.
    assert.equal(r.metadata_json, '{"embedding":[3,4],"source":"a.txt"}');
    assert.equal(r.score, Math.fround(Math.fround(3) * Math.fround(1 / Math.fround(Math.sqrt(25)))));
  });

  test('ids and texts with quotes, backslashes, control characters, NUL and UTF-8 are stored unchanged', () => {
    const text = 'say "hi"\\ back\n\ttab\r\u0000nul \u0001\u001f café ☃ 😀';
    const id = 'a"b\\c\u0000d';
    const store = new VectorStore(2);
    store.addDocument({ id, text, metadata: { embedding: [1, 0] } });
    store.finalize();
    const r = onlyResult(store);
    assert.equal(r.id, id);
    assert.equal(r.text, text);
  });

  test('embedding numbers keep their precision: the store holds the float nearest to each', () => {
    const store = new VectorStore(2);
    store.addDocument({ id: 'a', text: 'x', metadata: { embedding: [4e-7, 1] } });
    store.finalize();
    const r = onlyResult(store);
    assert.equal(r.metadata_json, '{"embedding":[4e-07,1]}');
    const x = Math.fround(4e-7);
    const inv = Math.fround(1 / Math.fround(Math.sqrt(Math.fround(Math.fround(x * x) + 1))));
    assert.equal(r.score, Math.fround(x * inv));

    const precise = new VectorStore(1);
    precise.addDocument({ id: 'p', text: 'x', metadata: { embedding: [0.1234567] } });
    precise.finalize();
    assert.equal(precise.searchVector(new Float32Array([1]), 1, false)[0].metadata_json, '{"embedding":[0.1234567]}');
  });

  test('long embeddings are written whole and in order, numbers of every length', () => {
    // Lengths around and well beyond a few cache lines of numbers. Every value here is one whose JavaScript text is also its shortest
    // round-trip text in the store's form (magnitudes from 0.01 to below 1e15).
    let seed = 5;
    const next = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    for (const dimension of [127, 128, 129, 131, 384, 1001]) {
      const embedding = Array.from({ length: dimension }, (_, i) => {
        const r = next();
        switch (i % 5) {
          case 0: return Math.fround(r * 2 - 1) || 0.5;   // 8 to 17 digits
          case 1: return Math.round(r * 1000) / 100 + 0.01; // short decimals
          case 2: return -Math.round(r * 1e6);             // integers
          case 3: return (r + 0.01) * 1e14;                // large
          default: return 0.25;
        }
      });
      const store = new VectorStore(dimension);
      store.addDocument({ id: 'long', text: 'x', metadata: { embedding } });
      store.finalize();
      const query = new Float32Array(dimension);
      query[0] = 1;
      const r = store.searchVector(query, 1, false)[0];
      assert.equal(r.metadata_json, `{"embedding":[${embedding.map(String).join(',')}]}`, `dimension ${dimension}`);
    }
  });

  test('the numbers of every text length, in documents enough for several index batches, are written as add() writes them', async () => {
    // addDocument writes a document's metadata text later, on the pool, into room kept for it
    // beside its embedding: the longest texts (17 digits with a sign and a two-digit exponent),
    // the shortest, and those around where the shorter form changes, next to one another, show
    // a text written wrong or beyond its room (the next document's floats follow it).
    const edges = [-1.2345678901234567e-38, -3.4028234663852885e+38, -1.401298464324817e-45, 1.1754943508222875e-38,
      -0.000012345678901234567, 0.00012345678901234567, -123456789012345.67, 1234567890123456.7, -9.999999999999999e+37,
      0.1, -0, 0, 1, -7, 1e-7, 1e15, 1e16, 0.3, -0.30000000000000004];
    const dimension = 384;
    const docs = Array.from({ length: 700 }, (_, i) => ({
      id: `d${i}`,
      text: `doc w${i % 7}`,
      metadata: { n: i, embedding: Array.from({ length: dimension }, (_, j) => ((i + j) % 3 === 0 ? edges[(i * 7 + j) % edges.length] : Math.fround(Math.sin(i * 31 + j)))) },
    }));
    const one = new VectorStore(dimension);
    for (const d of docs) one.addDocument(d);
    const many = new VectorStore(dimension);
    assert.equal((await many.add(docs)).added, docs.length);
    one.finalize();
    many.finalize();
    const stored = async (store) => Object.fromEntries((await store.query({ text: 'doc', k: docs.length, fields: ['metadata_json', 'embedding'] }))
      .map((h) => [h.id, [h.metadata_json, Array.from(h.embedding)]]));
    const [a, b] = await Promise.all([stored(one), stored(many)]);
    assert.equal(Object.keys(a).length, docs.length);
    for (const d of docs) assert.deepEqual(a[d.id], b[d.id], d.id);
    assert.equal(JSON.parse(a.d5[0]).n, 5);
  });

  test('a NaN, an infinity or a number beyond the float range anywhere in a long embedding is refused', () => {
    const notANumber = 'Document add error: JSON incorrect type';
    const outOfRange = 'Document add error: JSON number out of range';
    for (const [at, bad, message] of [
      [0, NaN, notANumber], [200, Infinity, notANumber], [383, -Infinity, notANumber],
      [1, 1e39, outOfRange], [100, -3.5e38, outOfRange], [383, 1.5e308, outOfRange],
    ]) {
      const embedding = new Array(384).fill(0.5);
      embedding[at] = bad;
      const store = new VectorStore(384);
      assert.throws(() => store.addDocument({ id: 'a', text: 'x', metadata: { embedding } }), { message }, `${bad} at ${at}`);
      assert.equal(store.size(), 0);
    }
  });

  describe('refused arguments leave the store untouched', () => {
    const embedding = [1, 0];
    for (const [label, make, expected] of [
      ['no argument', () => [], { name: 'TypeError' }],
      ['null', () => [null], { name: 'TypeError' }],
      ['an id that is a number', () => [{ id: 5, text: 't', metadata: { embedding } }], { name: 'TypeError', message: /string/i }],
      ['a missing id', () => [{ text: 't', metadata: { embedding } }], { name: 'TypeError', message: /string/i }],
      ['content instead of text', () => [{ id: 'a', content: 't', metadata: { embedding } }], { name: 'TypeError', message: /string/i }],
      ['a missing metadata', () => [{ id: 'a', text: 't' }], { name: 'TypeError' }],
      ['a null metadata', () => [{ id: 'a', text: 't', metadata: null }], { name: 'TypeError' }],
      ['a Float32Array embedding', () => [{ id: 'a', text: 't', metadata: { embedding: new Float32Array(2) } }], (e) => e instanceof Error && !(e instanceof TypeError) && /array/i.test(e.message)],
      ['a missing embedding', () => [{ id: 'a', text: 't', metadata: {} }], (e) => e instanceof Error && !(e instanceof TypeError)],
      ['a string element', () => [{ id: 'a', text: 't', metadata: { embedding: [1, '0'] } }], { name: 'TypeError', message: /number/i }],
      ['a hole as last element', () => [{ id: 'a', text: 't', metadata: { embedding: [1, , ] } }], { name: 'TypeError', message: /number/i }], // eslint-disable-line no-sparse-arrays
      ['NaN', () => [doc('a', 't', [NaN, 1])], { message: 'Document add error: JSON incorrect type' }],
      ['Infinity', () => [doc('a', 't', [1, Infinity])], { message: 'Document add error: JSON incorrect type' }],
      ['-Infinity', () => [doc('a', 't', [-Infinity, 1])], { message: 'Document add error: JSON incorrect type' }],
      ['1e39', () => [doc('a', 't', [1e39, 1])], { message: 'Document add error: JSON number out of range' }],
      ['-3.5e38', () => [doc('a', 't', [1, -3.5e38])], { message: 'Document add error: JSON number out of range' }],
      ['1.5e308', () => [doc('a', 't', [1.5e308, 1])], { message: 'Document add error: JSON number out of range' }],
      ['a short embedding', () => [doc('a', 't', [1])], { message: 'Document add error: Embedding dimension mismatch' }],
      ['an empty embedding', () => [doc('a', 't', [])], { message: 'Document add error: Embedding dimension mismatch' }],
    ]) {
      test(label, () => {
        const store = new VectorStore(2);
        assert.throws(() => store.addDocument(...make()), expected);
        assert.equal(store.size(), 0);
        store.addDocument(doc('ok', 'fine'));
        assert.equal(store.size(), 1);
      });
    }
  });

  test('properties are read in order: id, text, metadata, embedding, then the elements', () => {
    const store = new VectorStore(2);
    const reads = [];
    const probe = (name, value) => ({ get() { reads.push(name); return value; } });
    const failing = Object.defineProperties({}, {
      id: probe('id', 7),
      text: probe('text', 8),
    });
    assert.throws(() => store.addDocument(failing), { name: 'TypeError' });
    assert.deepEqual(reads, ['id']);

    reads.length = 0;
    const embedding = Object.defineProperties([], {
      0: probe('0', 1), 1: probe('1', 'no'), length: { value: 2, writable: true },
    });
    const metadata = Object.defineProperties({}, { embedding: probe('embedding', embedding) });
    const ok = Object.defineProperties({}, { id: probe('id', 'a'), text: probe('text', 't'), metadata: probe('metadata', metadata) });
    assert.throws(() => store.addDocument(ok), { name: 'TypeError' });
    assert.deepEqual(reads, ['id', 'text', 'metadata', 'embedding', '0', '1']);
    assert.equal(store.size(), 0);
  });

  test('a getter of an embedding element that adds another document leaves both embeddings intact', () => {
    // Long embeddings go through one reusable copy buffer; the nested call must not write into it.
    const dimension = 64;
    const outer = Array.from({ length: dimension }, (_, i) => i + 1);
    const inner = Array.from({ length: dimension }, (_, i) => -(i + 1) / 8);
    const store = new VectorStore(dimension);
    let nested = 0;
    Object.defineProperty(outer, 10, {
      get() {
        if (nested++ === 0) store.addDocument({ id: 'inner', text: 'inner', metadata: { embedding: inner } });
        return 11;
      },
    });
    store.addDocument({ id: 'outer', text: 'outer', metadata: { embedding: outer } });
    store.addDocument({ id: 'after', text: 'after', metadata: { embedding: [...inner].reverse() } });
    store.finalize();
    const byId = Object.fromEntries(store.searchBM25(['outer', 'inner', 'after']).map((r) => [r.id, r]));
    assert.deepEqual(JSON.parse(byId.outer.metadata_json).embedding, Array.from({ length: dimension }, (_, i) => i + 1));
    assert.deepEqual(JSON.parse(byId.inner.metadata_json).embedding, inner);
    assert.deepEqual(JSON.parse(byId.after.metadata_json).embedding, [...inner].reverse());
  });

  test('a getter of a short embedding\'s element that adds another document changes neither', () => {
    // Short embeddings are read element by element; the nested call must not write into what
    // the outer call has read.
    const store = new VectorStore(2);
    const outer = [1, 2];
    let nested = 0;
    Object.defineProperty(outer, 0, {
      get() {
        if (nested++ === 0) store.addDocument({ id: 'inner', text: 'inner', metadata: { embedding: [7, 8] } });
        return 1;
      },
    });
    store.addDocument({ id: 'outer', text: 'outer', metadata: { embedding: outer } });
    store.finalize();
    const byId = Object.fromEntries(store.searchBM25(['outer', 'inner']).map((r) => [r.id, JSON.parse(r.metadata_json).embedding]));
    assert.deepEqual(byId, { outer: [1, 2], inner: [7, 8] });
  });

  describe('metadata is kept whole, as JSON.stringify writes it', () => {
    const cyclic = { a: 1 };
    cyclic.self = cyclic;
    for (const [label, metadata, expected] of [
      ['nested objects and arrays', { embedding: [1, 0], source: { year: 2020, tags: ['x', 'y'] } }, '{"embedding":[1,0],"source":{"year":2020,"tags":["x","y"]}}'],
      ['properties in their own order, around the embedding', { b: 1, embedding: [0.5, 0.25], a: 'z' }, '{"b":1,"embedding":[0.5,0.25],"a":"z"}'],
      ['strings with escapes', { note: 'say "hi"\\\n\u0001 ☃' }, `{"embedding":[1,0],"note":${JSON.stringify('say "hi"\\\n\u0001 ☃')}}`],
      ['undefined, functions and symbols left out', { u: undefined, f() {}, s: Symbol('s'), n: null, arr: [undefined, () => 1] }, '{"embedding":[1,0],"n":null,"arr":[null,null]}'],
      ['toJSON and dates as JSON.stringify writes them', { when: new Date(0), custom: { toJSON: () => 'c' } }, '{"embedding":[1,0],"when":"1970-01-01T00:00:00.000Z","custom":"c"}'],
    ]) {
      test(label, () => {
        const store = new VectorStore(2);
        const full = 'embedding' in metadata ? metadata : { embedding: [1, 0], ...metadata };
        store.addDocument({ id: 'a', text: 'x', metadata: full });
        store.finalize();
        assert.equal(store.searchBM25('x')[0].metadata_json, expected);
      });
    }
    for (const [label, metadata, message] of [
      ['a cycle', { embedding: [1, 0], loop: cyclic }, /metadata property 'loop'.*circular/s],
      ['a BigInt', { embedding: [1, 0], big: 10n }, /metadata property 'big'/],
      ['a nested BigInt', { embedding: [1, 0], deep: { count: 1n } }, /metadata property 'deep'.*'count'/],
    ]) {
      test(`${label} throws a TypeError naming the property, and nothing is added`, () => {
        const store = new VectorStore(2);
        assert.throws(() => store.addDocument({ id: 'a', text: 'x', metadata }), { name: 'TypeError', message });
        assert.equal(store.size(), 0);
      });
    }
  });

  test('after finalize every document is refused', () => {
    const store = new VectorStore(2);
    store.normalize();
    assert.equal(store.isFinalized(), true);
    assert.throws(() => store.addDocument(doc('a', 't')), { message: 'Document add error: Store already finalized, cannot add more documents' });
    assert.equal(store.size(), 0);
  });

  test('two documents with the same id are both stored', () => {
    const store = new VectorStore(2);
    store.addDocument(doc('same', 'one'));
    store.addDocument(doc('same', 'two'));
    assert.equal(store.size(), 2);
  });

  test('a dimension mismatch writes the store\'s line to standard error', () => {
    const { status, stderr } = runNode(`
      const s = new VectorStore(3);
      for (const e of [[1, 2], [1, 2, 3, 4, 5]]) {
        try { s.addDocument({ id: 'a', text: 't', metadata: { embedding: e } }); } catch (err) { console.error('threw ' + err.message); }
      }
    `);
    assert.equal(status, 0);
    assert.deepEqual(stderrLines(stderr), [
      'Wrong embedding dimension: expected 3, got 2',
      'threw Document add error: Embedding dimension mismatch',
      'Too many embedding values: expected 3, got at least 4',
      'threw Document add error: Embedding dimension mismatch',
    ]);
  });
});

describe('finalize and normalize', () => {
  test('embeddings are scaled to unit length once', () => {
    const store = new VectorStore(2);
    store.addDocument(doc('a', 'x', [3, 4]));
    store.finalize();
    store.finalize();
    store.normalize();
    const [r] = store.searchVector(new Float32Array([1, 0]), 1, false);
    assert.equal(r.score, Math.fround(0.6));
    const [r2] = store.searchVector(new Float32Array([0, 1]), 1, false);
    assert.equal(r2.score, Math.fround(0.8));
  });

  for (const [embedding, expected] of [
    [[0, 0], [0, 0]],
    [[0.0001, 0], [1, 0]],
    // Squared lengths that single precision cannot sum, too small or too large: unit length all the same.
    [[0.00001, 0], [1, 0]],
    [[1e-40, 0], [1, 0]],
    [[6e19, 8e19], [Math.fround(0.6), Math.fround(0.8)]],
    [[3e38, -3e38], [Math.fround(Math.SQRT1_2), -Math.fround(Math.SQRT1_2)]],
  ]) {
    test(`[${embedding}] becomes [${expected}]`, () => {
      const store = new VectorStore(2);
      store.addDocument(doc('a', 'x', embedding));
      store.finalize();
      assert.equal(store.searchVector(new Float32Array([1, 0]), 1, false)[0].score, expected[0]);
      assert.equal(store.searchVector(new Float32Array([0, 1]), 1, false)[0].score, expected[1]);
    });
  }

  for (const method of ['normalize', 'finalize']) {
    test(`${method} applies every staged keyword update before it returns`, async () => {
      const store = new VectorStore(2);
      for (let i = 0; i < 300; i++) store.addDocument({ id: `d${i}`, text: `shared w${i}`, metadata: { embedding: [1, i] } });
      store[method]();
      assert.equal(store.searchBM25('shared').length, 300);
      await new Promise((resolve) => setTimeout(resolve, 20));
      assert.equal(store.searchBM25('shared').length, 300);
    });
  }

  test('an empty store and a store of dimension 0 finalize', () => {
    const empty = new VectorStore(4);
    empty.finalize();
    assert.equal(empty.isFinalized(), true);
    assert.equal(empty.size(), 0);
    const zero = new VectorStore(0);
    zero.addDocument(doc('z', 'no vector', []));
    zero.normalize();
    assert.equal(zero.isFinalized(), true);
    assert.equal(zero.size(), 1);
  });
});

describe('resource limits', () => {
  // AddressSanitizer's allocator ends the process when memory runs out instead of refusing it.
  const sanitized = /libasan/.test(process.env.LD_PRELOAD || '');
  test('a 30 MB body under address-space limits is stored or refused with "Memory allocation failed"',
    { skip: sanitized && 'the sanitizer allocator aborts when memory runs out' }, async () => {
      // Each limit is what the child uses once it holds the body as a string, plus a margin: the
      // copies of the body, the parser's buffers and the store's block each may be refused.
      // Before, a refused copy surfaced as "std::bad_alloc" and a refused parser buffer as a
      // JSON parse error, or the parse wrote through a null pointer.
      const script = `
        const fs = require('node:fs');
        const vmSize = () => Number(/VmSize:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
        const s = new VectorStore(3);
        // Made flat here: a string built by repeat is a rope, and flattening it inside the call
        // would be V8's own allocation, which ends the process when refused.
        const text = Buffer.alloc(30e6, 'w ').toString('latin1');
        let junk = [];
        for (let i = 0; i < 200000; i++) junk.push({ i });
        junk = null;
        process.stdout.write('ready ' + vmSize() + '\\n');
        process.stdin.once('data', () => {
          let message = 'stored';
          try { s.addDocument({ id: 'big', text, metadata: { embedding: [1, 2, 3] } }); } catch (e) { message = e.message; }
          s.finalize();
          const hits = s.searchBM25('w').map((h) => [h.id, h.text.length]);
          process.stdout.write(JSON.stringify({ message, size: s.size(), hits }));
          process.exit(0);
        });`;
      const prelude = `const { VectorStore } = require(${JSON.stringify(packageRoot)});\n`;
      const MiB = 1 << 20;
      for (const margin of [16 * MiB, 64 * MiB, 160 * MiB, 4096 * MiB]) {
        const r = await runUnderAddressLimit(prelude + script, margin);
        const label = `margin ${margin / MiB} MiB`;
        assert.equal(r.signal, null, `${label}: ${r.signal}\n${r.stderr.slice(-2000)}`);
        assert.equal(r.status, 0, `${label}:\n${r.stderr.slice(-2000)}`);
        const out = JSON.parse(r.stdout);
        if (margin === 4096 * MiB) assert.equal(out.message, 'stored', label);
        if (out.message === 'stored') {
          assert.deepEqual(out, { message: 'stored', size: 1, hits: [['big', 30e6]] }, label);
        } else {
          assert.deepEqual(out, { message: 'Document add error: Memory allocation failed', size: 0, hits: [] }, label);
        }
      }
    });
});
