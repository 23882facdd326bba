'use strict';

// The asynchronous face of VectorStore: query, load and add, as promises. Options and queries
// are checked here; the work runs natively on the module's own threads (never on libuv's pool),
// and the store's concurrency model is kept natively (see README, "Concurrency").

const addon = require('./addon');

const { VectorStore } = addon;

const QUERY_KEYS = new Set(['vector', 'text', 'k', 'weights', 'normalize']);
const WEIGHT_KEYS = new Set(['vector', 'keyword']);
const KIND = { vector: 0, keyword: 1, hybrid: 2 };

function checkKeys(value, allowed, what) {
  for (const key of Object.keys(value)) {
    if (!allowed.has(key)) throw new TypeError(`${what}: unknown key '${key}'`);
  }
}

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// The query's kind and the arguments of the native call; throws the TypeError or RangeError
// that names the first field in fault.
function readQuery(store, q) {
  if (!isPlainObject(q)) throw new TypeError('query must be an object');
  checkKeys(q, QUERY_KEYS, 'query');
  const { vector, text, k } = q;
  if (typeof k !== 'number') throw new TypeError('query.k must be a positive integer');
  if (!Number.isInteger(k) || k < 1) throw new RangeError('query.k must be a positive integer');
  if (vector === undefined && text === undefined) throw new TypeError('query needs a vector, a text or both');
  if (vector !== undefined) {
    if (!(vector instanceof Float32Array)) throw new TypeError('query.vector must be a Float32Array');
    const dimension = addon.storeDimension(store);
    if (vector.length !== dimension) {
      throw new RangeError(`query.vector must hold ${dimension} numbers, got ${vector.length}`);
    }
  }
  if (text !== undefined && typeof text !== 'string') throw new TypeError('query.text must be a string');
  let vectorWeight = 0.5;
  let keywordWeight = 0.5;
  if (q.weights !== undefined) {
    if (vector === undefined || text === undefined) throw new TypeError('query.weights needs both a vector and a text');
    if (!isPlainObject(q.weights)) throw new TypeError('query.weights must be an object');
    checkKeys(q.weights, WEIGHT_KEYS, 'query.weights');
    if (q.weights.vector !== undefined) {
      if (typeof q.weights.vector !== 'number') throw new TypeError('query.weights.vector must be a number');
      vectorWeight = q.weights.vector;
    }
    if (q.weights.keyword !== undefined) {
      if (typeof q.weights.keyword !== 'number') throw new TypeError('query.weights.keyword must be a number');
      keywordWeight = q.weights.keyword;
    }
  }
  let normalize = true;
  if (q.normalize !== undefined) {
    if (vector === undefined || text !== undefined) throw new TypeError('query.normalize applies to a vector query only');
    if (typeof q.normalize !== 'boolean') throw new TypeError('query.normalize must be a boolean');
    normalize = q.normalize;
  }
  const kind = vector === undefined ? KIND.keyword : text === undefined ? KIND.vector : KIND.hybrid;
  return [kind, vector ?? null, text ?? '', k, vectorWeight, keywordWeight, normalize];
}

function hitsOf(raw) {
  for (const hit of raw) hit.metadata = JSON.parse(hit.metadata);
  return raw;
}

function define(name, fn) {
  Object.defineProperty(VectorStore.prototype, name, { value: fn, writable: false, enumerable: false, configurable: false });
}

define('query', function query(q) {
  addon.storeDimension(this); // a receiver that is not a VectorStore throws, as the other methods do
  let args;
  try {
    args = readQuery(this, q);
    return addon.queryAsync(this, ...args).then(hitsOf);
  } catch (error) {
    return Promise.reject(error);
  }
});

module.exports = { VectorStore };
