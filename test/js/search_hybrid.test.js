'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');

const { doc, storeWith, seeded } = require('./support');
const { hybridRanking, randomDocs, randomQuery, assertRanking } = require('./reference');

const f32 = (...values) => new Float32Array(values);
const ranked = (results) => results.map((r) => [r.id, r.score]);
// What a document gains at 1-based rank r of a list, in the store's order of operations.
const gain = (rank, weight = 0.5) => (1.0 / (rank - 1 + 60.0 + 1.0)) * weight;

// Entry a: cat sat, (1, 0); entry b: dog, (0, 1); entry c: cat dog fish, (0.6, 0.8).
const threeDocs = () => [doc('a', 'cat sat', [1, 0]), doc('b', 'dog', [0, 1]), doc('c', 'cat dog fish', [0.6, 0.8])];

describe('searchHybrid', () => {
  const store = storeWith(threeDocs());
  const query = f32(0.6, 0.8);

  // Vector list: c, b, a. Keyword list for cat: a, c (a is shorter), then b at score 0.
  for (const [label, args, expected] of [
    ['k = 2 fuses both lists and cuts at 2', ['cat', 2], [['c', 0.01626123744050767], ['a', 0.00819672131147541]]],
    ['keyword weight 0 leaves the vector ranks', ['cat', 2, 0.5, 0], [['c', 0.00819672131147541], ['b', 0.008064516129032258]]],
    ['k above the count fuses every document',
      ['cat', 10],
      [['c', 0.01626123744050767], ['a', 0.016133229247983348], ['b', 0.016001024065540194]]],
    ['three arguments mean both weights 0.5', ['cat', 10], [['c', gain(2) + gain(1)], ['a', gain(1) + gain(3)], ['b', gain(3) + gain(2)]]],
    ['four arguments leave the keyword weight at 0.5',
      ['cat', 10, 2],
      [['c', gain(2) + gain(1, 2)], ['b', gain(3) + gain(2, 2)], ['a', gain(1) + gain(3, 2)]]],
    ['a weight of -0 counts as 0', ['cat', 2, 0.5, -0], [['c', 0.00819672131147541], ['b', 0.008064516129032258]]],
  ]) {
    test(label, () => assert.deepEqual(ranked(store.searchHybrid(query, ...args)), expected));
  }

  test('documents without a query term fill the keyword list', () => {
    // Keyword list for fish: c, then one of the zero-score documents.
    const results = store.searchHybrid(query, 'fish', 2);
    assert.equal(results.length, 2);
    assert.deepEqual(results[0], { ...store.searchHybrid(query, 'fish', 1)[0], score: gain(1) + gain(1) });
    assert.equal(results[0].id, 'c');
    assert.ok([gain(2) + gain(2), gain(2)].includes(results[1].score), String(results[1].score));
  });

  test('an empty text still runs the hybrid search, with every keyword score 0', () => {
    const results = store.searchHybrid(query, '', 3);
    assert.equal(results.length, 3);
    assert.deepEqual(results.map((r) => r.id).sort(), ['a', 'b', 'c']);
    // Each document is in both lists; c leads the vector list.
    const total = results.reduce((s, r) => s + r.score, 0);
    assert.ok(Math.abs(total - 2 * (gain(1) + gain(2) + gain(3))) < 1e-15);
    assert.ok(results[0].score >= gain(1) + gain(3));
  });

  test('the query is normalized: (3, 4) ranks like (0.6, 0.8)', () => {
    assert.deepEqual(store.searchHybrid(f32(3, 4), 'cat', 3), store.searchHybrid(query, 'cat', 3));
  });

  test('k = 0, an empty store and a store not yet finalized give empty arrays', () => {
    assert.deepEqual(store.searchHybrid(query, 'cat', 0), []);
    assert.deepEqual(storeWith([], { dimension: 2 }).searchHybrid(query, 'cat', 3), []);
    assert.deepEqual(storeWith(threeDocs(), { finalize: false }).searchHybrid(query, 'cat', 3), []);
  });

  test('rankings match plain reciprocal-rank fusion on seeded stores', () => {
    const rnd = seeded(21);
    for (const [count, dim, k, text] of [[60, 4, 5, 'apple river'], [150, 24, 10, 'stone apple cloud'], [40, 3, 8, 'river']]) {
      const docs = randomDocs(count + dim, count, dim);
      const s = storeWith(docs);
      const terms = text.split(' ');
      assert.ok(docs.filter((d) => terms.some((t) => d.text.split(' ').includes(t))).length >= k, 'enough matches');
      for (let i = 0; i < 3; i++) {
        const q = randomQuery(rnd, dim);
        // Unequal weights, so that a rank in one list never ties with the same rank in the other.
        // Fused scores depend on the ranks alone: they must agree to the last bit.
        assertRanking(assert, s.searchHybrid(q, text, k, 0.7, 0.3), hybridRanking(docs, q, terms, k, 0.7, 0.3), 0);
      }
    }
  });

  test('keyword scores of NaN rank below every number', () => {
    // k1 = -1, b = 0: a term occurring once gives 0 / 0. Only a holds cat twice.
    const s = storeWith([doc('once', 'cat x', [1, 0]), doc('twice', 'cat cat', [0, 1]), doc('none', 'dog', [-1, 0])]);
    s.setBM25Parameters(-1, 0, 1);
    // Keyword list: twice, none (0), once (NaN). Vector list for (0, 1): twice, then once and none at 0.
    const results = s.searchHybrid(f32(0, 1), 'cat', 3, 0, 1);
    assert.deepEqual(ranked(results), [['twice', gain(1, 1)], ['none', gain(2, 1)], ['once', gain(3, 1)]]);
  });

  for (const [label, call, error] of [
    ['no text', (s) => s.searchHybrid(f32(1, 0)), { name: 'TypeError' }],
    ['a number as text', (s) => s.searchHybrid(f32(1, 0), 5, 1), { name: 'TypeError' }],
    ['no k', (s) => s.searchHybrid(f32(1, 0), 'cat'), { name: 'TypeError' }],
    ['a string weight', (s) => s.searchHybrid(f32(1, 0), 'cat', 1, '0.5'), { name: 'TypeError' }],
    ['an undefined keyword weight', (s) => s.searchHybrid(f32(1, 0), 'cat', 1, 0.5, undefined), { name: 'TypeError' }],
    ['a plain Array', (s) => s.searchHybrid([1, 0], 'cat', 1), { name: 'Error', message: 'Invalid argument' }],
    ['a Float64Array', (s) => s.searchHybrid(new Float64Array(2), 'cat', 1), { name: 'Error', message: 'Query vector must be a Float32Array, got Float64Array' }],
    ['a longer query', (s) => s.searchHybrid(f32(1, 0, 0), 'cat', 1), { name: 'Error', message: 'Query vector length mismatch: expected 2, got 3' }],
    // Every argument is read before the query's type and length are checked.
    ['a Float64Array and no text', (s) => s.searchHybrid(new Float64Array(2)), { name: 'TypeError' }],
    // A weight that is not a finite number of at least 0 would rank by NaN, or upside down.
    ['a NaN vector weight', (s) => s.searchHybrid(f32(1, 0), 'cat', 1, NaN), { name: 'RangeError', message: 'vectorWeight must be a finite number of at least 0, got NaN' }],
    ['an infinite keyword weight', (s) => s.searchHybrid(f32(1, 0), 'cat', 1, 0.5, Infinity), { name: 'RangeError', message: 'keywordWeight must be a finite number of at least 0, got Infinity' }],
    ['a negative vector weight', (s) => s.searchHybrid(f32(1, 0), 'cat', 3, -1, 0), { name: 'RangeError', message: 'vectorWeight must be a finite number of at least 0, got -1' }],
    ['a negative keyword weight', (s) => s.searchHybrid(f32(1, 0), 'cat', 3, 0.5, -0.25), { name: 'RangeError', message: 'keywordWeight must be a finite number of at least 0, got -0.25' }],
    ['a NaN in the query', (s) => s.searchHybrid(f32(NaN, 1), 'cat', 3), { name: 'RangeError', message: 'Query vector must hold finite numbers: element 0 is NaN' }],
    ['-Infinity in the query', (s) => s.searchHybrid(f32(0, -Infinity), 'cat', 3), { name: 'RangeError', message: 'Query vector must hold finite numbers: element 1 is -Infinity' }],
    ['a NaN in the query of search', (s) => s.search(f32(NaN, 1), 3, 'cat'), { name: 'RangeError', message: /element 0 is NaN/ }],
  ]) {
    test(`${label} throws`, () => assert.throws(() => call(store), error));
  }
});
