'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');

const { VectorStore, doc } = require('./support');
const { bm25Ranking, hybridRanking, assertRanking } = require('./reference');

function storeOf(analyzer, docs, dimension = 2) {
  const store = analyzer === undefined ? new VectorStore(dimension) : new VectorStore(dimension, { analyzer });
  for (const d of docs) store.addDocument(d);
  store.finalize();
  return store;
}

function storeWith(options, docs) {
  const store = new VectorStore(2, options);
  for (const d of docs) store.addDocument(d);
  store.finalize();
  return store;
}

const ids = (results) => results.map((r) => r.id);

describe('new VectorStore(dimension, options)', () => {
  // A quote mark is a term only for the original tokenizer, and Cyrillic words share their bytes.
  const docs = [doc('quote', 'He said "yes".'), doc('moscow', 'Москва'), doc('photo', 'фото')];
  for (const [label, options] of [
    ['no options', []],
    ['undefined', [undefined]],
    ['{}', [{}]],
    ["{ analyzer: undefined }", [{ analyzer: undefined }]],
    ["{ analyzer: 'simple' }", [{ analyzer: 'simple' }]],
  ]) {
    test(`${label} gives the original tokenizer`, () => {
      const store = new VectorStore(2, ...options);
      for (const d of docs) store.addDocument(d);
      store.finalize();
      assert.deepEqual(ids(store.searchBM25('"')), ['quote']);
      assert.deepEqual(ids(store.searchBM25('фото')).sort(), ['moscow', 'photo']);
    });
  }

  for (const [label, options, message] of [
    ['null', null, /options must be an object .* not null/],
    ['a number', 5, /not a number/],
    ['a string', 'english', /not a string/],
    ['an array', ['english'], /not an array/],
    ['a function', () => {}, /not a function/],
    ['an unknown name', { analyzer: 'porter' }, /unknown analyzer 'porter'/],
    ['a name in capitals', { analyzer: 'English' }, /unknown analyzer 'English'/],
    ['an analyzer that is not a string', { analyzer: 1 }, /analyzer must be the name of one: 'simple', 'unicode', 'english', 'arabic', .* or 'yiddish', not a number/],
    ['a null analyzer', { analyzer: null }, /not null/],
  ]) {
    test(`${label} is refused with a TypeError naming it`, () => {
      assert.throws(() => new VectorStore(2, options), (e) => e instanceof TypeError && message.test(e.message));
    });
  }

  test('the dimension is read first', () => {
    assert.throws(() => new VectorStore('2', { analyzer: 'porter' }), (e) => e instanceof TypeError && !/analyzer/.test(e.message));
  });
});

describe('new VectorStore(dimension, { bm25 })', () => {
  // Lengths and counts that tell the parameters apart: k1 saturates "apple apple apple", b
  // weighs the long body, delta lifts the documents holding one rare term.
  const docs = [
    doc('a', 'apple apple apple pie'),
    doc('b', 'apple and a pear, a plum, a fig and a long list of other fruit besides'),
    doc('c', 'pear tart'),
    doc('d', 'the orchard'),
  ];
  const scoresOf = (store) => store.searchBM25('apple pear orchard').map((r) => [r.id, r.score]);
  const defaultScores = scoresOf(storeOf('english', docs));

  for (const bm25 of [{ delta: 0 }, { k1: 2, b: 0.3 }, { k1: 0.5, b: 1, delta: 0.25 }, { b: 0 }]) {
    test(`${JSON.stringify(bm25)} scores as setBM25Parameters does, in searchBM25 and query()`, async () => {
      const given = storeWith({ analyzer: 'english', bm25 }, docs);
      const set = storeOf('english', docs);
      set.setBM25Parameters(bm25.k1 ?? 1.2, bm25.b ?? 0.75, bm25.delta ?? 1);
      assert.deepEqual(scoresOf(given), scoresOf(set));
      assert.notDeepEqual(scoresOf(given), defaultScores);
      const text = 'apple pear orchard';
      assert.deepEqual(await given.query({ text, k: 2 }), await set.query({ text, k: 2 }));
    });
  }

  test('absent parameters keep the defaults, and setBM25Parameters still changes them later', () => {
    for (const options of [{ analyzer: 'english', bm25: {} }, { analyzer: 'english', bm25: undefined },
      { analyzer: 'english', bm25: { k1: undefined, b: 0.75 } }]) {
      assert.deepEqual(scoresOf(storeWith(options, docs)), defaultScores, JSON.stringify(options));
    }
    const store = storeWith({ analyzer: 'english', bm25: { delta: 0 } }, docs);
    store.setBM25Parameters(1.2, 0.75, 1);
    assert.deepEqual(scoresOf(store), defaultScores);
  });

  for (const [label, bm25, message] of [
    ['null', null, /bm25 must be an object .* not null/],
    ['a number', 0, /bm25 must be an object .* not a number/],
    ['an array', [1.2, 0.75], /bm25 must be an object .* not an array/],
    ['a string k1', { k1: '1.2' }, /bm25\.k1 must be a number, not a string/],
    ['a null b', { b: null }, /bm25\.b must be a number, not null/],
    ['a boolean delta', { delta: false }, /bm25\.delta must be a number, not a boolean/],
    ['an unknown parameter', { K1: 1.2 }, /unknown bm25 parameter 'K1': expected k1, b or delta/],
  ]) {
    test(`bm25 ${label} is refused with a TypeError naming it`, () => {
      assert.throws(() => new VectorStore(2, { analyzer: 'english', bm25 }),
        (e) => e instanceof TypeError && e.message.startsWith('VectorStore options: ') && message.test(e.message));
    });
  }
});

describe('unicode and english analyzers', () => {
  test('Cyrillic, Han and Kana words match whole words, not shared bytes', () => {
    for (const analyzer of ['unicode', 'english']) {
      const store = storeOf(analyzer, [
        doc('moscow', 'Москва, столица'),
        doc('photo', 'Новое ФОТО дня'),
        doc('kyoto', '京都の寺'),
        doc('tokyo', '東京タワー'),
      ]);
      assert.deepEqual(ids(store.searchBM25('фото')), ['photo'], analyzer);
      // 京 alone matches Tokyo too; the pair 京都 ranks Kyoto first.
      const hits = store.searchBM25('京都');
      assert.deepEqual(ids(hits), ['kyoto', 'tokyo'], analyzer);
      assert.ok(hits[0].score > hits[1].score);
    }
  });

  test('punctuation is no term and a hyphen splits words', () => {
    const store = storeOf('unicode', [doc('a', 'He said "covid-19".'), doc('b', 'Nothing here')]);
    assert.deepEqual(ids(store.searchBM25('"')), []);
    assert.deepEqual(ids(store.searchBM25('covid')), ['a']);
    assert.deepEqual(ids(store.searchBM25('19')), ['a']);
  });

  test('english drops stop words from documents and queries alike', () => {
    const docs = [doc('a', 'The end of the road'), doc('b', 'A tale of two cities')];
    assert.deepEqual(ids(storeOf('english', docs).searchBM25('the of and a')), []);
    assert.equal(storeOf('unicode', docs).searchBM25('the of and a').length, 2);
  });

  // The term lists each analyzer must give these texts; rankings and scores must be those of
  // BM25+ over the term lists, so queries are cut as documents are.
  const texts = {
    a: 'The dogs and the cats',
    b: 'A dog is jumping in the park',
    c: 'Cats jumped; dogs JUMP!',
    d: 'Trees in the park',
  };
  for (const { analyzer, terms, query, queryTerms } of [
    {
      analyzer: 'english',
      terms: { a: 'dog cat', b: 'dog jump park', c: 'cat jump dog jump', d: 'tree park' },
      query: 'Jumping DOGS',
      queryTerms: ['jump', 'dog'],
    },
    {
      analyzer: 'unicode',
      terms: { a: 'the dogs and the cats', b: 'a dog is jumping in the park', c: 'cats jumped dogs jump', d: 'trees in the park' },
      query: 'the DOGS, jump',
      queryTerms: ['the', 'dogs', 'jump'],
    },
  ]) {
    const docs = Object.entries(texts).map(([id, text], i) => doc(id, text, [1, i / 4]));
    const termDocs = docs.map((d) => ({ ...d, text: terms[d.id] }));
    const store = storeOf(analyzer, docs);
    test(`${analyzer}: searchBM25 ranks as BM25+ over the analyzed terms`, () => {
      assertRanking(assert, store.searchBM25(query), bm25Ranking(termDocs, queryTerms), 1e-9);
    });
    test(`${analyzer}: query({ text, k }) cuts its text alike`, async () => {
      const expected = bm25Ranking(termDocs, queryTerms).slice(0, 2);
      assertRanking(assert, await store.query({ text: query, k: 2 }), expected, 1e-9);
    });
    test(`${analyzer}: searchHybrid and search cut their text alike`, () => {
      const k = bm25Ranking(termDocs, queryTerms).length;
      const vector = new Float32Array([0.2, 1]);
      const expected = hybridRanking(termDocs, vector, queryTerms, k);
      assertRanking(assert, store.searchHybrid(vector, query, k), expected, 1e-12);
      assertRanking(assert, store.search(vector, k, query), expected, 1e-12);
    });
  }

  test('a terms array is folded but neither cut nor stemmed', () => {
    const english = storeOf('english', [doc('run', 'Running dogs'), doc('photo', 'ФОТО')]);
    for (const [terms, expected] of [
      [['RUN'], ['run']], // folded to the indexed stem
      [['running'], []], // not stemmed: the index holds run
      [['фото'], ['photo']],
      [['ＤＯＧ'], ['run']], // full-width letters fold to ASCII
      [['run dog'], []], // one term with its space
      [['the'], []],
    ]) {
      assert.deepEqual(ids(english.searchBM25(terms)), expected, JSON.stringify(terms));
    }
    // The simple analyzer lowercases ASCII only: Cyrillic capitals stay as they are.
    const simple = storeOf(undefined, [doc('photo', 'фото')]);
    assert.deepEqual(ids(simple.searchBM25(['ФОТО'])), []);
    assert.deepEqual(ids(storeOf('unicode', [doc('photo', 'фото')]).searchBM25(['ФОТО'])), ['photo']);
  });

  test('loadDir indexes with the store analyzer', async (t) => {
    const { fixtureDir } = require('./support');
    const dir = fixtureDir(t, {
      'a.json': JSON.stringify([doc('a', 'Dogs running'), doc('b', 'Москва')]),
    });
    const store = new VectorStore(2, { analyzer: 'english' });
    store.loadDir(dir);
    assert.deepEqual(ids(store.searchBM25('run')), ['a']);
    assert.deepEqual(ids(store.searchBM25('МОСКВА')), ['b']);
  });
});

// Every analyzer a store takes: the three first, then one per language that has a Snowball stemmer.
const LANGUAGES = ['arabic', 'armenian', 'basque', 'catalan', 'danish', 'dutch', 'finnish', 'french', 'german',
  'greek', 'hindi', 'hungarian', 'indonesian', 'irish', 'italian', 'lithuanian', 'nepali', 'norwegian', 'portuguese',
  'romanian', 'russian', 'serbian', 'spanish', 'swedish', 'tamil', 'turkish', 'yiddish'];
const ANALYZERS = ['simple', 'unicode', 'english', ...LANGUAGES];

describe('language analyzers', () => {
  test('an unknown name is refused with the list of every known one', () => {
    assert.throws(() => new VectorStore(2, { analyzer: 'klingon' }), (e) => e instanceof TypeError &&
      e.message === `VectorStore options: unknown analyzer 'klingon': expected ${ANALYZERS.slice(0, -1).map((a) => `'${a}'`).join(', ')} or 'yiddish'`);
    for (const analyzer of ANALYZERS) assert.doesNotThrow(() => new VectorStore(2, { analyzer }), analyzer);
  });

  // Documents and queries are cut alike: each query finds its document by the forms it shares.
  for (const [analyzer, texts, queries] of [
    ['unicode', { th: 'ภาษาไทยเป็นภาษาราชการของประเทศไทย', lo: 'ພາສາລາວເປັນພາສາທາງການ', other: 'ภูเขา ແມ່ນ້ຳ' },
      [['ประเทศไทย', 'th'], ['ภูเขา', 'other'], ['ພາສາລາວ', 'lo']]],
    ['unicode', { km: 'ភាសាខ្មែរជាភាសាផ្លូវការ', my: 'မြန်မာဘာသာစကား', other: 'ព្រះ ရေ' },
      [['ភាសាខ្មែរ', 'km'], ['ဘာသာ', 'my']]],
    ['german', { a: 'Die Häuser der Stadt', b: 'Ein Hund läuft' }, [['Haus', 'a'], ['HUNDE', 'b']]],
    ['spanish', { a: 'Los chocolates negros', b: 'corriendo rápido' }, [['chocolate', 'a'], ['corren', 'b']]],
    ['russian', { a: 'Вагоны поезда', b: 'важнейшие задачи' }, [['вагоном', 'a'], ['важная', 'b']]],
    ['turkish', { a: "NFL'de oynadı", b: "Türkiye'nin başkenti Ankara", c: 'IRAK ve İZMİR' },
      [['NFL', 'a'], ['Türkiye', 'b'], ['ırak', 'c'], ['izmir', 'c'], ["NFL'den", 'a']]],
  ]) {
    const store = storeOf(analyzer, Object.entries(texts).map(([id, text]) => doc(id, text)));
    for (const [query, id] of queries) {
      test(`${analyzer}: "${query}" finds ${id} first`, () => assert.equal(store.searchBM25(query)[0]?.id, id));
    }
  }

  test("turkish: NFL finds NFL'de, which the other analyzers keep whole", () => {
    const docs = [doc('a', "NFL'de Türkiye'nin"), doc('b', 'NFL')];
    assert.deepEqual(ids(storeOf('turkish', docs).searchBM25('NFL')).sort(), ['a', 'b']);
    assert.deepEqual(ids(storeOf('unicode', docs).searchBM25('NFL')), ['b']);
  });
});

describe('snapshots of every analyzer', () => {
  const texts = ['Die Häuser der Stadt', "NFL'de Türkiye'nin IRAK", 'ภาษาไทย ພາສາລາວ', 'Вагоны поезда ΑΝΘΡΩΠΟΙ',
    'les chocolats continuellement', '東京タワー running dogs'];
  const queries = ['Haus', 'NFL', 'ไทย', 'вагон', 'chocolat', '東京 run', 'ırak irak'];
  for (const analyzer of ANALYZERS) {
    test(`${analyzer}: an opened store cuts and answers as the saved one`, async (t) => {
      const { fixtureDir } = require('./support');
      const saved = storeOf(analyzer, texts.map((text, i) => doc(`d${i}`, text, [1, i])));
      const file = require('node:path').join(fixtureDir(t), 'store.vecfuse');
      await saved.save(file);
      const opened = await VectorStore.open(file);
      for (const query of queries) assert.deepEqual(opened.searchBM25(query), saved.searchBM25(query), query);
      // A new store of the analyzer gives the same answers too.
      const fresh = storeOf(analyzer, texts.map((text, i) => doc(`d${i}`, text, [1, i])));
      for (const query of queries) assert.deepEqual(opened.searchBM25(query), fresh.searchBM25(query), query);
    });
  }
});
