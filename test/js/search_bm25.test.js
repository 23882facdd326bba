'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');

const { doc, storeWith, seeded } = require('./support');
const { bm25Ranking, randomDocs, assertRanking, WORDS } = require('./reference');

const ranked = (results) => results.map((r) => [r.id, r.score]);

// Entry 0 with the terms cat, sat; entry 1 with dog: N = 2, avgdl = 1.5. With the defaults
// (k1 1.2, b 0.75, delta 1) a term of one document has idf = ln((2 - 1 + 0.5) / (1 + 0.5) + 1)
// = ln 2, and once in a document of length dl it scores
// (1 * 2.2 / (1 + 1.2 * (0.25 + 0.75 * dl / 1.5)) + 1) * ln 2:
// cat in a (dl 2): (2.2 / 2.5 + 1) * ln 2 = 1.88 ln 2 = 1.30311669945270 (1.3031166994526973 as
// the store's operations round it); dog in b (dl 1): (2.2 / 1.9 + 1) * ln 2 = 1.4957386527872505;
// cat given twice: twice cat's score.
const catAndDog = () => storeWith([doc('a', 'cat sat'), doc('b', 'dog')]);

describe('searchBM25', () => {
  const store = catAndDog();

  for (const [query, expected] of [
    ['cat', [['a', 1.3031166994526973]]],
    ['cat cat', [['a', 2.6062333989053945]]], // a term given twice counts twice
    ['dog cat', [['b', 1.4957386527872505], ['a', 1.3031166994526973]]],
    ['CAT', [['a', 1.3031166994526973]]], // queries are lowercased like bodies
    [['cat', 'cat'], [['a', 2.6062333989053945]]],
    [['DOG', '', 'cat'], [['b', 1.4957386527872505], ['a', 1.3031166994526973]]],
    ['fish', []],
    ['', []],
    [[], []],
  ]) {
    test(`${JSON.stringify(query)} gives ${JSON.stringify(expected.map((e) => e[0]))}`, () => {
      assert.deepEqual(ranked(store.searchBM25(query)), expected);
    });
  }

  test('a text is tokenized and an array element is one term, not split', () => {
    const s = storeWith([doc('the', 'the end'), doc('cat', 'a cat'), doc('dog', 'a dog')]);
    assert.deepEqual(s.searchBM25('The Cat').map((r) => r.id).sort(), ['cat', 'the']);
    assert.deepEqual(s.searchBM25(['The Cat', '', 'dog']).map((r) => r.id), ['dog']);
  });

  test('no argument, a number or a plain object searches no term', () => {
    for (const query of [undefined, 7, { 0: 'cat', length: 1 }, null]) {
      assert.deepEqual(query === undefined ? store.searchBM25() : store.searchBM25(query), []);
    }
  });

  test('an array holding a non-string throws a TypeError', () => {
    assert.throws(() => store.searchBM25(['cat', 3]), { name: 'TypeError' });
  });

  test('a store not yet finalized gives an empty array', () => {
    assert.deepEqual(storeWith([doc('a', 'cat sat')], { finalize: false }).searchBM25('cat'), []);
  });

  test('results carry the documents', () => {
    const [r] = store.searchBM25('sat');
    assert.deepEqual(Object.keys(r), ['score', 'id', 'text', 'metadata_json']);
    assert.equal(r.text, 'cat sat');
  });

  test('every document holding a query term is returned, ranked as the BM25+ formula says', () => {
    const docs = randomDocs(5, 120, 2);
    const s = storeWith(docs);
    const rnd = seeded(3);
    for (let i = 0; i < 8; i++) {
      const terms = Array.from({ length: 1 + (i % 3) }, () => WORDS[Math.floor(rnd() * WORDS.length)]);
      const results = s.searchBM25(terms.join(' '));
      assert.equal(results.length, docs.filter((d) => terms.some((t) => d.text.split(' ').includes(t))).length);
      assertRanking(assert, results, bm25Ranking(docs, terms), 1e-12);
    }
  });
});

test('documents added one by one in large numbers are all indexed, in order, by finalize', () => {
  // addDocument applies keyword-index updates in batches, some on another thread: a store of
  // several batches and a partial one ranks every document as the formula says.
  const rnd = seeded(11);
  const docs = Array.from({ length: 1300 }, (_, i) => doc(`d${i}`,
    Array.from({ length: 3 + (i % 9) }, () => WORDS[Math.floor(rnd() * rnd() * WORDS.length)]).join(' ')));
  const s = storeWith(docs);
  for (let i = 0; i < 6; i++) {
    const terms = [WORDS[Math.floor(rnd() * WORDS.length)], WORDS[i]];
    const results = s.searchBM25(terms.join(' '));
    // Many documents tie here, and ties may come in any order: each document's score is
    // checked, and the order of the scores.
    const expected = new Map(bm25Ranking(docs, terms).map((r) => [r.id, r.score]));
    assert.equal(results.length, expected.size);
    for (const [i, r] of results.entries()) {
      assert.ok(Math.abs(r.score - expected.get(r.id)) <= 1e-12, `${r.id}: ${r.score} against ${expected.get(r.id)}`);
      if (i > 0) assert.ok(results[i - 1].score >= r.score);
    }
  }
});

describe('setBM25Parameters', () => {
  test('delta 0 gives plain BM25', () => {
    const s = catAndDog();
    s.setBM25Parameters(1.2, 0.75, 0);
    assert.deepEqual(ranked(s.searchBM25('cat')), [['a', (2.2 / 2.5) * Math.LN2]]);
  });

  test('each step of the formula is rounded on its own, as the formula is written', () => {
    // cat is in two of four documents, so its IDF is ln 2 exactly. These parameters are ones
    // for which fusing a product with the following addition changes the last bit.
    const s = storeWith([doc('a', 'cat x'), doc('b', 'cat y z w cat'), doc('c', 'dog'), doc('d', 'dog q')]);
    const avgdl = 10 / 4;
    const expected = (k1, b, tf, dl) => {
      let r = dl / avgdl;
      r *= b;
      r += 1 - b;
      r *= k1;
      r += tf;
      return (((k1 + 1) * tf) / r + 1) * Math.LN2;
    };
    for (const [k1, b] of [[1.3, 0.7], [1.7, 0.3], [1.2, 0.75]]) {
      s.setBM25Parameters(k1, b, 1);
      const scores = Object.fromEntries(s.searchBM25('cat').map((r) => [r.id, r.score]));
      assert.deepEqual(scores, { a: expected(k1, b, 1, 2), b: expected(k1, b, 2, 5) }, `k1 ${k1}, b ${b}`);
    }
  });

  test('two arguments set delta back to 1.0', () => {
    const docs = randomDocs(9, 40, 2);
    const s = storeWith(docs);
    s.setBM25Parameters(0.5, 0.1, 7);
    s.setBM25Parameters(2, 0.5);
    assertRanking(assert, s.searchBM25('apple river'), bm25Ranking(docs, ['apple', 'river'], { k1: 2, b: 0.5, delta: 1 }), 1e-12);
  });

  for (const args of [[2], [], ['1.2', 0.75], [1.2, 0.75, '1']]) {
    test(`(${args.map((a) => JSON.stringify(a)).join(', ')}) throws a TypeError and changes nothing`, () => {
      const s = catAndDog();
      s.setBM25Parameters(1.5, 0.5, 0.25);
      const before = s.searchBM25('cat dog');
      assert.throws(() => s.setBM25Parameters(...args), { name: 'TypeError' });
      assert.deepEqual(s.searchBM25('cat dog'), before);
    });
  }

  test('scores of 0 / 0 are NaN and rank below every number', () => {
    // k1 = -1 and b = 0 make both the numerator and, for a term occurring once, the
    // denominator of the frequency part zero.
    const s = storeWith([
      doc('once1', 'cat a'), doc('twice1', 'cat cat'), doc('once2', 'cat b c'), doc('thrice', 'cat cat cat'),
      doc('once3', 'cat'), doc('twice2', 'cat x cat'), doc('none', 'dog'),
    ]);
    s.setBM25Parameters(-1, 0, 1);
    const results = s.searchBM25('cat');
    assert.equal(results.length, 6);
    const finite = results.slice(0, 3);
    assert.deepEqual(finite.map((r) => r.id).sort(), ['thrice', 'twice1', 'twice2']);
    for (const r of finite) assert.ok(Number.isFinite(r.score) && r.score > 0, `${r.id}: ${r.score}`);
    for (const r of results.slice(3)) assert.ok(Number.isNaN(r.score), `${r.id}: ${r.score}`);
  });
});
