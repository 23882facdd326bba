'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');

const { VectorStore, doc, storeWith, runNode, seeded } = require('./support');
const { normalized, vectorRanking, randomDocs, randomQuery, assertRanking } = require('./reference');

const f32 = (...values) => new Float32Array(values);
const ranked = (results) => results.map((r) => [r.id, r.score]);

// The single-precision dot product of two 2-vectors, summed in element order.
const dot2 = (a, b) => Math.fround(Math.fround(a[0] * b[0]) + Math.fround(a[1] * b[1]));
// Document c, (0.6, 0.8), against the query (3, 4) normalized in single precision.
const C_AGAINST_3_4 = dot2(normalized([0.6, 0.8]), normalized([3, 4]));

// Unit embeddings (1, 0), (0, 1), (0.6, 0.8).
const threeDocs = () => [doc('a', 'cat sat', [1, 0]), doc('b', 'dog', [0, 1]), doc('c', 'cat dog fish', [0.6, 0.8])];

describe('searchVector', () => {
  const store = storeWith(threeDocs());

  for (const [label, query, k, normalize, expected] of [
    ['k = 2', [1, 0], 2, undefined, [['a', 1], ['c', Math.fround(0.6)]]],
    ['k above the count returns every document', [1, 0], 10, undefined, [['a', 1], ['c', Math.fround(0.6)], ['b', 0]]],
    ['negative scores rank below zero', [-1, 0], 3, undefined, [['b', 0], ['c', -Math.fround(0.6)], ['a', -1]]],
    ['(3, 4) is searched as (0.6, 0.8)', [3, 4], 1, true, [['c', C_AGAINST_3_4]]],
    ['without normalization (3, 4) scores five times larger', [3, 4], 1, false, [['c', 5]]],
    ['an all-zero query is searched unchanged', [0, 0], 1, true, [['a', 0]]],
    // Whatever the single-precision sum of squares does (underflow to a tiny sum, overflow to
    // infinity), a non-zero query is searched at unit length.
    ['(0.00001, 0) is normalized', [0.00001, 0], 1, true, [['a', 1]]],
    ['(1e-30, 0) is normalized', [1e-30, 0], 1, true, [['a', 1]]],
    ['(0, 1e-45), a subnormal, is normalized', [0, 1e-45], 1, true, [['b', 1]]],
    ['(6e19, 8e19) is searched as (0.6, 0.8)', [6e19, 8e19], 1, true, [['c', C_AGAINST_3_4]]],
    ['(3e38, 0) is normalized', [3e38, 0], 1, true, [['a', 1]]],
    ['(0.0001, 0) is normalized', [0.0001, 0], 1, true, [['a', 1]]],
    ['a score of 0.1 is the float widened to double', [0.1, 0], 1, false, [['a', 0.10000000149011612]]],
  ]) {
    test(label, () => {
      const results = normalize === undefined ? store.searchVector(f32(...query), k) : store.searchVector(f32(...query), k, normalize);
      // The all-zero query scores 0 everywhere: any one document may come back.
      if (query.every((x) => x === 0)) assert.deepEqual(results.map((r) => r.score), [0]);
      else assert.deepEqual(ranked(results), expected);
    });
  }

  test('k is read as an unsigned 32-bit integer: 10.7 asks for 10, -1 for 4294967295', () => {
    const docs = randomDocs(1, 12, 3);
    const s = storeWith(docs);
    const query = f32(0.3, -0.2, 0.9);
    assert.deepEqual(s.searchVector(query, 10.7).map((r) => r.id), vectorRanking(docs, query, 10).map((r) => r.id));
    assert.deepEqual(s.searchVector(query, -1).map((r) => r.id), vectorRanking(docs, query, 12).map((r) => r.id));
    assert.equal(s.searchVector(query, 2 ** 32 + 3).length, 3);
  });

  test('k = 0, an empty store and a store not yet finalized give empty arrays', () => {
    assert.deepEqual(store.searchVector(f32(1, 0), 0), []);
    assert.deepEqual(storeWith([], { dimension: 2 }).searchVector(f32(1, 0), 5), []);
    assert.deepEqual(storeWith(threeDocs(), { finalize: false }).searchVector(f32(1, 0), 5), []);
  });

  test('the query array is not modified', () => {
    const query = f32(3, 4);
    store.searchVector(query, 1);
    assert.deepEqual([...query], [3, 4]);
  });

  test('result objects hold score, id, text and metadata_json in that order, NUL bytes included', () => {
    const s = storeWith([doc('x\0y', 'a "quoted"\0body\n', [1, 0])]);
    const [r] = s.searchVector(f32(1, 0), 1);
    assert.deepEqual(Object.keys(r), ['score', 'id', 'text', 'metadata_json']);
    assert.equal(r.id, 'x\0y');
    assert.equal(r.text, 'a "quoted"\0body\n');
    assert.equal(typeof r.metadata_json, 'string');
    assert.deepEqual(JSON.parse(r.metadata_json).embedding, [1, 0]);
  });

  test('an embedding beyond the float range is refused, so no score is NaN', () => {
    // 1e39 would be an infinity as a float, and finalization would turn (inf, 0) into (NaN, 0).
    const s = storeWith(threeDocs(), { finalize: false });
    assert.throws(() => s.addDocument(doc('overflow', 'x', [1e39, 0])), { message: 'Document add error: JSON number out of range' });
    s.finalize();
    const all = s.searchVector(f32(1, 0), 10);
    assert.deepEqual(all.map((r) => r.id), ['a', 'c', 'b']);
    assert.ok(all.every((r) => Number.isFinite(r.score)));
    assert.deepEqual(ranked(s.searchVector(f32(1, 0), 2)), [['a', 1], ['c', Math.fround(0.6)]]);
  });

  test('rankings match a plain dot-product ranking on seeded stores', () => {
    const rnd = seeded(7);
    for (const [count, dim, k] of [[50, 3, 5], [300, 37, 12], [129, 64, 129]]) {
      const docs = randomDocs(count * dim, count, dim);
      const s = storeWith(docs);
      for (let i = 0; i < 4; i++) {
        const query = randomQuery(rnd, dim);
        assertRanking(assert, s.searchVector(query, k), vectorRanking(docs, query, k), 1e-5);
      }
    }
  });

  test('results do not depend on the number of threads', () => {
    const script = `
      const { randomDocs, randomQuery } = require(${JSON.stringify(require.resolve('./reference'))});
      const { storeWith, seeded } = require(${JSON.stringify(require.resolve('./support'))});
      const s = storeWith(randomDocs(3, 500, 16));
      const rnd = seeded(11);
      const out = [];
      for (let i = 0; i < 3; i++) {
        const q = randomQuery(rnd, 16);
        out.push(s.searchVector(q, 7).map((r) => r.id), s.searchHybrid(q, 'apple maple', 7, 0.7, 0.3).map((r) => r.id));
      }
      process.stdout.write(JSON.stringify(out));`;
    // VECFUSE_THREADS sizes the module's pool; 0 runs every scan on the calling thread alone.
    const outputs = ['1', '0', '5'].map((threads) => {
      const { status, stdout, stderr } = runNode(script, { env: { ...process.env, VECFUSE_THREADS: threads } });
      assert.equal(status, 0, stderr);
      return stdout;
    });
    assert.equal(outputs[1], outputs[0]);
    assert.equal(outputs[2], outputs[0]);
  });

  for (const [label, call, error] of [
    ['no argument', (s) => s.searchVector(), { name: 'Error', message: 'Invalid argument' }],
    ['a plain Array', (s) => s.searchVector([1, 0], 1), { name: 'Error', message: 'Invalid argument' }],
    ['a Float64Array', (s) => s.searchVector(new Float64Array(2), 1), { name: 'Error', message: 'Query vector must be a Float32Array, got Float64Array' }],
    ['a Uint8Array', (s) => s.searchVector(new Uint8Array(2), 1), { name: 'Error', message: 'Query vector must be a Float32Array, got Uint8Array' }],
    ['a longer query', (s) => s.searchVector(f32(1, 0, 0), 1), { name: 'Error', message: 'Query vector length mismatch: expected 2, got 3' }],
    ['an empty query', (s) => s.searchVector(f32(), 1), { name: 'Error', message: 'Query vector length mismatch: expected 2, got 0' }],
    ['no k', (s) => s.searchVector(f32(1, 0)), { name: 'TypeError' }],
    ['k as a string', (s) => s.searchVector(f32(1, 0), '3'), { name: 'TypeError' }],
    ['a flag of 1', (s) => s.searchVector(f32(1, 0), 1, 1), { name: 'TypeError' }],
    ['an explicit undefined flag', (s) => s.searchVector(f32(1, 0), 1, undefined), { name: 'TypeError' }],
    ['a NaN in the query', (s) => s.searchVector(f32(NaN, 1), 3), { name: 'RangeError', message: 'Query vector must hold finite numbers: element 0 is NaN' }],
    ['Infinity in a query not normalized', (s) => s.searchVector(f32(1, Infinity), 3, false), { name: 'RangeError', message: 'Query vector must hold finite numbers: element 1 is Infinity' }],
    ['a NaN in the query of search', (s) => s.search(f32(1, NaN), 3), { name: 'RangeError', message: 'Query vector must hold finite numbers: element 1 is NaN' }],
    // Every argument is read before the query's type and length are checked.
    ['a Float64Array and no k', (s) => s.searchVector(new Float64Array(2)), { name: 'TypeError' }],
    ['a short query and a bad flag', (s) => s.searchVector(f32(1), 1, 'yes'), { name: 'TypeError' }],
  ]) {
    test(`${label} throws`, () => assert.throws(() => call(store), error));
  }
});

describe('search', () => {
  const store = storeWith(threeDocs());

  test('with two arguments it is a normalized vector search', () => {
    assert.deepEqual(store.search(f32(3, 4), 3), store.searchVector(f32(3, 4), 3));
    assert.equal(store.search(f32(3, 4), 1)[0].score, C_AGAINST_3_4);
  });

  test('with a query text it is a hybrid search with both weights 0.5', () => {
    const results = store.search(f32(0.6, 0.8), 2, 'cat');
    assert.deepEqual(ranked(results), [['c', 0.01626123744050767], ['a', 0.00819672131147541]]);
    assert.deepEqual(results, store.searchHybrid(f32(0.6, 0.8), 'cat', 2, 0.5, 0.5));
  });

  test('with false as third argument it is a vector search without normalization', () => {
    assert.deepEqual(ranked(store.search(f32(3, 4), 1, false)), [['c', 5]]);
  });

  test('with true as third argument it is a normalized vector search', () => {
    assert.deepEqual(store.search(f32(3, 4), 3, true), store.searchVector(f32(3, 4), 3));
  });

  for (const [label, call, error] of [
    ['the empty string as text', (s) => s.search(f32(1, 0), 1, ''), { name: 'TypeError' }],
    ['an explicit undefined', (s) => s.search(f32(1, 0), 1, undefined), { name: 'TypeError' }],
    ['a number as third argument', (s) => s.search(f32(1, 0), 1, 5), { name: 'TypeError' }],
    ['a plain Array', (s) => s.search([1, 0], 1, 'cat'), { name: 'Error', message: 'Invalid argument' }],
    ['no k', (s) => s.search(f32(1, 0)), { name: 'TypeError' }],
    ['a short query with a text', (s) => s.search(f32(1), 1, 'cat'), { name: 'Error', message: 'Query vector length mismatch: expected 2, got 1' }],
    ['a Float64Array with a text', (s) => s.search(new Float64Array(2), 1, 'cat'), { name: 'Error', message: 'Query vector must be a Float32Array, got Float64Array' }],
  ]) {
    test(`${label} throws`, () => assert.throws(() => call(store), error));
  }

  test('a store not yet finalized gives an empty array on both paths', () => {
    const s = storeWith(threeDocs(), { finalize: false });
    assert.deepEqual(s.search(f32(1, 0), 3), []);
    assert.deepEqual(s.search(f32(1, 0), 3, 'cat'), []);
  });

  test('works on a store made with new VectorStore directly', () => {
    const s = new VectorStore(1);
    s.addDocument(doc('only', 'one', [2]));
    s.finalize();
    assert.deepEqual(ranked(s.search(f32(-4), 1)), [['only', -1]]);
  });
});
