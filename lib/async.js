'use strict';

// The asynchronous face of VectorStore: query, load and add, as promises. Options and queries
// are checked here; the work runs natively on the module's own threads (never on libuv's pool),
// and the store's concurrency model is kept natively (see README, "Concurrency").

const { getSystemErrorName } = require('node:util');

const addon = require('./addon');
const embedding = require('./embed');

const { VectorStore } = addon;

const QUERY_KEYS = new Set(['vector', 'text', 'k', 'offset', 'minScore', 'weights', 'normalize', 'where', 'candidates', 'explain', 'fields', 'mode']);
// What a hit may hold besides id and score, as the bits the native side reads.
const HIT_FIELDS = { text: 1, metadata: 2, metadata_json: 4, embedding: 8 };
const DEFAULT_FIELDS = HIT_FIELDS.text | HIT_FIELDS.metadata;
const WEIGHT_KEYS = new Set(['vector', 'keyword']);
const KIND = { vector: 0, keyword: 1, hybrid: 2 };

function checkKeys(value, allowed, what) {
  for (const key of Object.keys(value)) {
    if (!allowed.has(key)) throw new TypeError(`${what}: unknown key '${key}'`);
  }
}

// A path as Node's fs takes it: a string without a NUL byte, which the system would read as the
// path's end (so that another file than the one named would be written or read).
function checkPath(path) {
  if (typeof path !== 'string') throw new TypeError('path must be a string');
  if (path.includes('\0')) {
    const error = new TypeError('path must be a string without null bytes');
    error.code = 'ERR_INVALID_ARG_VALUE';
    throw error;
  }
}

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// A NaN or an infinity scores NaN and leaves the ranking in no order: refused by its index.
function checkFinite(vector, name) {
  for (let i = 0; i < vector.length; i++) {
    if (!Number.isFinite(vector[i])) throw new RangeError(`${name} must hold finite numbers: element ${i} is ${vector[i]}`);
  }
}

// A fusion weight: a finite number of at least 0.
function readWeight(weight, name) {
  if (typeof weight !== 'number') throw new TypeError(`${name} must be a number`);
  if (!Number.isFinite(weight) || weight < 0) throw new RangeError(`${name} must be a finite number of at least 0, got ${weight}`);
  return weight;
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
  const floats = vector === undefined ? null : queryVector(vector, addon.storeDimension(store));
  if (text !== undefined && typeof text !== 'string') throw new TypeError('query.text must be a string');
  let vectorWeight = 0.5;
  let keywordWeight = 0.5;
  if (q.weights !== undefined) {
    if (vector === undefined || text === undefined) throw new TypeError('query.weights needs both a vector and a text');
    if (!isPlainObject(q.weights)) throw new TypeError('query.weights must be an object');
    checkKeys(q.weights, WEIGHT_KEYS, 'query.weights');
    if (q.weights.vector !== undefined) vectorWeight = readWeight(q.weights.vector, 'query.weights.vector');
    if (q.weights.keyword !== undefined) keywordWeight = readWeight(q.weights.keyword, 'query.weights.keyword');
  }
  let normalize = true;
  if (q.normalize !== undefined) {
    if (vector === undefined || text !== undefined) throw new TypeError('query.normalize applies to a vector query only');
    if (typeof q.normalize !== 'boolean') throw new TypeError('query.normalize must be a boolean');
    normalize = q.normalize;
  }
  const kind = vector === undefined ? KIND.keyword : text === undefined ? KIND.vector : KIND.hybrid;
  const { offset, minScore } = readPage(q);
  // The ranking goes offset + k deep; the addon leaves out its first offset hits.
  return [kind, floats, text ?? '', k + offset, vectorWeight, keywordWeight, normalize, ...readControls(q, kind, offset), offset, minScore];
}

// The query vector as the Float32Array the addon reads: a Float32Array as it is; another typed
// array of floats, or an Array of numbers, converted once (each number rounded to the nearest
// float, as Float32Array.from rounds it), so that it scores as the Float32Array of the same numbers.
function queryVector(vector, dimension) {
  const message = 'query.vector must be a Float32Array, a Float64Array or an array of numbers';
  const typed = vector instanceof Float32Array || vector instanceof Float64Array
    || (typeof Float16Array === 'function' && vector instanceof Float16Array);
  if (!typed && !Array.isArray(vector)) throw new TypeError(message);
  if (vector.length !== dimension) throw new RangeError(`query.vector must hold ${dimension} numbers, got ${vector.length}`);
  if (!typed) {
    for (let i = 0; i < vector.length; i++) {
      if (typeof vector[i] !== 'number') throw new TypeError(`query.vector[${i}] must be a number`);
    }
  }
  checkFinite(vector, 'query.vector');
  if (vector instanceof Float32Array) return vector;
  const floats = Float32Array.from(vector);
  for (let i = 0; i < floats.length; i++) {
    if (!Number.isFinite(floats[i])) throw new RangeError(`query.vector must hold numbers within the float range: element ${i} is ${vector[i]}`);
  }
  return floats;
}

// offset: hits of the ranking left out before the first one returned (0 when absent);
// minScore: the lowest score a hit may have (none when absent).
function readPage(q) {
  let offset = 0;
  if (q.offset !== undefined) {
    const message = 'query.offset must be a non-negative integer';
    if (typeof q.offset !== 'number') throw new TypeError(message);
    if (!Number.isSafeInteger(q.offset) || q.offset < 0) throw new RangeError(message);
    offset = q.offset;
  }
  let minScore = -Infinity;
  if (q.minScore !== undefined) {
    if (typeof q.minScore !== 'number') throw new TypeError('query.minScore must be a number');
    if (Number.isNaN(q.minScore)) throw new RangeError('query.minScore must be a number, got NaN');
    minScore = q.minScore;
  }
  return { offset, minScore };
}

// A where is read value by value on the JavaScript thread (the native side compiles it from
// what it reads), about a fifth of a microsecond a value: a where of at most MAX_WHERE_VALUES
// values (list elements and object members, at every depth) holds the event loop for a few
// milliseconds at most. A larger one is refused, naming the list or object that crosses the
// bound, after at most that many values have been looked at; an `in` over more ids than that
// belongs in the documents' metadata (a field to compare with eq) instead.
const MAX_WHERE_VALUES = 10_000;
const MAX_WHERE_DEPTH = 64; // the native side names a deeper where

function checkWhereSize(where) {
  let left = MAX_WHERE_VALUES;
  const stack = [[where, 'where', 0]];
  while (stack.length) {
    const [value, place, depth] = stack.pop();
    if (value === null || typeof value !== 'object' || depth > MAX_WHERE_DEPTH) continue;
    const keys = Array.isArray(value) ? null : Object.keys(value);
    const size = keys ? keys.length : value.length;
    if (size > left) {
      throw new RangeError(`${place} holds ${size} values: a where holds at most ${MAX_WHERE_VALUES} in all`);
    }
    left -= size;
    if (keys) {
      for (const key of keys) stack.push([value[key], `${place}.${key}`, depth + 1]);
    } else {
      for (let i = 0; i < size; i++) stack.push([value[i], `${place}[${i}]`, depth + 1]);
    }
  }
}

// where (passed on as it is: the native side compiles it and names what it refuses), the
// fusion depth (0: k), explain and the fields of a hit.
function readControls(q, kind, offset) {
  let candidates = 0;
  if (q.candidates !== undefined) {
    if (kind !== KIND.hybrid) throw new TypeError('query.candidates applies to a hybrid query only');
    const message = `query.candidates must be an integer of at least k${offset ? ' + offset' : ''}`;
    if (typeof q.candidates !== 'number') throw new TypeError(message);
    if (!Number.isInteger(q.candidates) || q.candidates < q.k + offset) throw new RangeError(message);
    candidates = q.candidates;
  }
  if (q.explain !== undefined && typeof q.explain !== 'boolean') throw new TypeError('query.explain must be a boolean');
  if (q.where !== undefined) checkWhereSize(q.where);
  return [q.where, candidates, q.explain === true, readFields(q.fields, 'query.fields')];
}

// The fields of a hit (what: the option's name in messages), as the bits the native side reads.
function readFields(names, what) {
  if (names === undefined) return DEFAULT_FIELDS;
  if (!Array.isArray(names)) throw new TypeError(`${what} must be an array of field names`);
  let fields = 0;
  for (const name of names) {
    if (!Object.hasOwn(HIT_FIELDS, name)) {
      throw new TypeError(`${what}: unknown field '${String(name)}' (text, metadata, metadata_json, embedding)`);
    }
    fields |= HIT_FIELDS[name];
  }
  return fields;
}

// The hits come as the text of a JSON array (see HitsJson in the addon), or, when they hold an
// embedding, as objects whose metadata is JSON text.
// Stored metadata that is not JSON (a damaged snapshot opened without verify, or text a load
// let through unread) is never in the JSON text: such hits come as objects, and the query
// rejects naming the document.
function hitsOf(raw) {
  if (typeof raw === 'string') return JSON.parse(raw);
  for (const hit of raw) {
    if (hit.metadata === undefined) continue;
    try {
      hit.metadata = JSON.parse(hit.metadata);
    } catch (cause) {
      throw new Error(`Cannot read the metadata of document ${JSON.stringify(hit.id)}: its stored text is not JSON (fields: ['metadata_json'] returns it as it is)`, { cause });
    }
  }
  return raw;
}

// Completions settle in slices of about SETTLE_SLICE_MS, each in a turn of the event loop of its
// own (setImmediate), so that the loop polls for new events between them: one pass over the
// embeddings answers every query that waited for it at once, and settling fifty of them in one
// go (their hits, the continuations of their promises, the responses these write) would hold
// the loop for milliseconds while a request that arrived meanwhile waits. Each settlement is one
// step of a chain of microtasks, so the continuations of the promises settled so far run before
// the next step, and the slice's time includes them. The completions settle in the order they
// came, the first of a slice whatever the time.
const SETTLE_SLICE_MS = 0.5;
const { now } = performance;

function settleSlice() {
  const end = now.call(performance) + SETTLE_SLICE_MS;
  const step = () => {
    if (!addon.settleNext()) return; // none left: the next completion schedules a slice again
    if (now.call(performance) >= end) {
      setImmediate(settleSlice);
    } else {
      queueMicrotask(step);
    }
  };
  step();
}

addon.settleWith(() => setImmediate(settleSlice));

function define(name, fn) {
  Object.defineProperty(VectorStore.prototype, name, { value: fn, writable: false, enumerable: false, configurable: false });
}

// Queries asked for in one turn of the event loop start together after its poll phase
// (setImmediate, for all stores), so that a batch of them, as Promise.all(queries.map(...)) asks
// or as the requests that a server's poll phase read make, shares one pass over the embeddings
// from the start, and the JavaScript thread wakes one worker of the pool for all of them rather
// than one per query (a wake-up costs it tens of microseconds on a virtual machine). A query
// that arrives while a pass runs waits for the next one anyway. With no query in flight, the
// queries start at the end of the turn's microtasks instead, which is sooner.
const storesToDispatch = new Set();
let queriesInFlight = 0;

function queryDone(hits) {
  queriesInFlight--;
  return hitsOf(hits);
}

function queryFailed(error) {
  queriesInFlight--;
  throw error;
}

function dispatchQueued() {
  const stores = [...storesToDispatch];
  storesToDispatch.clear();
  for (const store of stores) addon.dispatchQueries(store);
}

define('query', function query(q) {
  addon.storeDimension(this); // a receiver that is not a VectorStore throws, as the other methods do
  try {
    // A text on a store made with embed: the query waits for the text's embedding.
    const ready = embedding.prepareQuery(this, q, (checked) => readQuery(this, checked));
    if (ready instanceof Promise) return ready.then((full) => startQuery(this, full));
    return startQuery(this, ready);
  } catch (error) {
    return Promise.reject(error);
  }
});

function startQuery(store, q) {
  let args;
  try {
    args = readQuery(store, q);
    const promise = addon.queryAsync(store, ...args);
    if (storesToDispatch.size === 0) {
      if (queriesInFlight === 0) {
        queueMicrotask(dispatchQueued);
      } else {
        setImmediate(dispatchQueued);
      }
    }
    storesToDispatch.add(store);
    queriesInFlight++;
    return promise.then(queryDone, queryFailed);
  } catch (error) {
    return Promise.reject(error);
  }
}

// ---- load ----------------------------------------------------------------------------------

const LOAD_KEYS = new Set(['mode', 'finalize', 'quiet', 'onProgress', 'signal']);
const MODES = { adaptive: 0, mmap: 1, stream: 2 };
const PROGRESS_INTERVAL_MS = 100;

// The rejection of an aborted load, as Node's own APIs make it.
class AbortError extends Error {
  constructor(signal) {
    super('The operation was aborted', signal && signal.reason !== undefined ? { cause: signal.reason } : undefined);
    this.name = 'AbortError';
    this.code = 'ABORT_ERR';
  }
}

function readLoadOptions(options) {
  if (options === undefined) return { mode: 'adaptive', finalize: true, quiet: false };
  if (!isPlainObject(options)) throw new TypeError('load options must be an object');
  checkKeys(options, LOAD_KEYS, 'load options');
  const { mode = 'adaptive', finalize = true, quiet = false, onProgress, signal } = options;
  if (!Object.hasOwn(MODES, mode)) throw new TypeError("options.mode must be 'adaptive', 'mmap' or 'stream'");
  if (typeof finalize !== 'boolean') throw new TypeError('options.finalize must be a boolean');
  if (typeof quiet !== 'boolean') throw new TypeError('options.quiet must be a boolean');
  if (onProgress !== undefined && typeof onProgress !== 'function') throw new TypeError('options.onProgress must be a function');
  if (signal !== undefined && !(signal instanceof AbortSignal)) throw new TypeError('options.signal must be an AbortSignal');
  return { mode, finalize, quiet, onProgress, signal };
}

define('load', function load(path, options) {
  addon.storeDimension(this);
  try {
    if (addon.openReport(this) !== undefined) {
      throw new Error('load: a store opened for writing takes documents through add() and upsert(), which its log records');
    }
    checkPath(path);
    const { mode, finalize, quiet, onProgress, signal } = readLoadOptions(options);
    // Already aborted: nothing is loaded, as Node's own APIs do.
    if (signal?.aborted) return Promise.reject(new AbortError(signal));
    return embedding.inOrder(this, 'load', () => startLoad(this, path, mode, finalize, quiet, onProgress, signal));
  } catch (error) {
    return Promise.reject(error);
  }
});

function startLoad(store, path, mode, finalize, quiet, onProgress, signal) {
  try {
    const [promise, token] = addon.loadAsync(store, path, MODES[mode], finalize, quiet);
    let timer;
    if (onProgress) {
      timer = setInterval(() => {
        const progress = addon.loadProgress(store, token);
        if (progress) onProgress(progress);
      }, PROGRESS_INTERVAL_MS);
      timer.unref();
    }
    const abort = () => addon.cancelLoad(store, token);
    signal?.addEventListener('abort', abort, { once: true });
    const done = () => {
      if (timer) clearInterval(timer);
      signal?.removeEventListener('abort', abort);
    };
    return promise.then(
      ({ cancelled, ...report }) => {
        done();
        if (cancelled) {
          // What the load added before it stopped stays in the store: the report says what.
          const error = new AbortError(signal);
          error.report = report;
          throw error;
        }
        return report;
      },
      (error) => {
        done();
        throw error;
      },
    );
  } catch (error) {
    return Promise.reject(error);
  }
}

// ---- add ---------------------------------------------------------------------------------------

define('add', function add(docs) {
  addon.storeDimension(this);
  try {
    if (!Array.isArray(docs)) throw new TypeError('docs must be an array of documents');
    // On a store made with embed, the documents without an embedding are embedded first.
    return embedding.embedAndWrite(this, docs, 'add', (given) => addon.addAsync(this, given)) ?? addon.addAsync(this, docs);
  } catch (error) {
    return Promise.reject(error);
  }
});

// ---- save and open ------------------------------------------------------------------------------

// A failed system call comes back with its errno; its code is named as Node's own errors name it.
function withSystemCode(error) {
  if (error && typeof error.errno === 'number' && error.code === undefined) {
    error.code = getSystemErrorName(error.errno);
  }
  throw error;
}

define('save', function save(path) {
  addon.storeDimension(this);
  try {
    checkPath(path);
    return addon.saveAsync(this, path).catch(withSystemCode);
  } catch (error) {
    return Promise.reject(error);
  }
});

const OPEN_KEYS = new Set(['verify', 'mode', 'resident', 'embed', 'embedBatch', 'embedConcurrency', 'writable', 'dimension', 'analyzer', 'capacity', 'checkpointBytes']);
const OPEN_MODES = { map: 0, read: 1 };
// resident: 'screen' maps the file keeping only the screen of the embeddings in memory.
const SCREEN_RESIDENT_MODE = 2;
const ANALYZERS = new Set(['simple', 'unicode', 'english']);
const MAX_CAPACITY = 268435456;  // the constructor's largest capacity

function readOpenOptions(options) {
  if (options === undefined) return { verify: true, mode: 'map', resident: 'all', writable: false };
  if (!isPlainObject(options)) throw new TypeError('open options must be an object');
  checkKeys(options, OPEN_KEYS, 'open options');
  const { verify = true, mode = 'map', resident = 'all', writable = false, dimension, analyzer, capacity, checkpointBytes = 0 } = options;
  if (typeof verify !== 'boolean') throw new TypeError('options.verify must be a boolean');
  if (!Object.hasOwn(OPEN_MODES, mode)) throw new TypeError("options.mode must be 'map' or 'read'");
  if (resident !== 'all' && resident !== 'screen') throw new TypeError("options.resident must be 'all' or 'screen'");
  if (resident === 'screen' && mode !== 'map') throw new TypeError("options.resident 'screen' needs mode 'map' (a file read into memory is resident whole)");
  if (typeof writable !== 'boolean') throw new TypeError('options.writable must be a boolean');
  const forWriting = (key) => {
    if (!writable) throw new TypeError(`options.${key} applies to a store opened for writing (writable: true)`);
  };
  if (dimension !== undefined) {
    forWriting('dimension');
    if (typeof dimension !== 'number') throw new TypeError('options.dimension must be a number');
    if (!Number.isInteger(dimension) || dimension < 0 || dimension > 0xffffffff) {
      throw new RangeError('options.dimension must be an integer from 0 to 4294967295');
    }
  }
  if (analyzer !== undefined) {
    forWriting('analyzer');
    if (dimension === undefined) throw new TypeError('options.analyzer needs options.dimension (the store a new path starts as)');
    if (!ANALYZERS.has(analyzer)) throw new TypeError("options.analyzer must be 'simple', 'unicode' or 'english'");
  }
  if (capacity !== undefined) {
    forWriting('capacity');
    if (dimension === undefined) throw new TypeError('options.capacity needs options.dimension (the store a new path starts as)');
    if (typeof capacity !== 'number') throw new TypeError('options.capacity must be a number');
    if (!Number.isInteger(capacity) || capacity < 1 || capacity > MAX_CAPACITY) {
      throw new RangeError(`options.capacity must be a whole number of documents from 1 to ${MAX_CAPACITY}`);
    }
  }
  if (options.checkpointBytes !== undefined) {
    forWriting('checkpointBytes');
    if (typeof checkpointBytes !== 'number') throw new TypeError('options.checkpointBytes must be a number');
    if (!Number.isSafeInteger(checkpointBytes) || checkpointBytes < 1) throw new RangeError('options.checkpointBytes must be a positive integer');
  }
  const embedder = embedding.readEmbedOptions(options, 'open options: ');
  return { verify, mode, resident, embedder, writable, dimension: dimension ?? null, analyzer: analyzer ?? 'simple', capacity: capacity ?? null, checkpointBytes };
}

// The store that open resolves with starts as an empty store of its own, which the snapshot's
// store replaces before anything else can reach it. A store opened for writing carries what its
// open replayed from its log as openReport.
Object.defineProperty(VectorStore, 'open', {
  value: function open(path, options) {
    try {
      checkPath(path);
      const { verify, mode, resident, embedder, writable, dimension, analyzer, capacity, checkpointBytes } = readOpenOptions(options);
      const modeCode = resident === 'screen' ? SCREEN_RESIDENT_MODE : OPEN_MODES[mode];
      if (!writable) {
        return addon.openAsync(new VectorStore(0), path, verify, modeCode)
          .then((store) => embedding.attach(store, embedder), withSystemCode);
      }
      return addon.openAsync(new VectorStore(0), path, verify, modeCode, true, dimension, analyzer, checkpointBytes, capacity)
        .then((store) => {
          Object.defineProperty(store, 'openReport', { value: Object.freeze(addon.openReport(store)), enumerable: true });
          return embedding.attach(store, embedder);
        }, withSystemCode);
    } catch (error) {
      return Promise.reject(error);
    }
  },
  writable: false,
  enumerable: false,
  configurable: false,
});

// checkpoint(): the store's live documents written as a new snapshot at its path, and a new,
// empty log beside it (a store opened for writing only).
define('checkpoint', function checkpoint() {
  addon.storeDimension(this);
  try {
    return addon.checkpointAsync(this).catch(withSystemCode);
  } catch (error) {
    return Promise.reject(error);
  }
});

// close(): every call of the store after it is refused ("VectorStore is closed"); it resolves once
// what was asked of the store before it has settled (writes made durable) and the store has let
// go of its memory, its snapshot's mapping and its log's lock.
define('close', function close() {
  addon.storeDimension(this);
  try {
    if (addon.isClosed(this)) return addon.closeAsync(this);  // after the first, as a write
    const closing = embedding.inOrder(this, 'close', () => addon.closeAsync(this));
    addon.markClosed(this);
    return closing;
  } catch (error) {
    return Promise.reject(error);
  }
});

// The constructor users call: the store's own, keeping the embedding options beside each store.
module.exports = { VectorStore: embedding.withEmbedding(VectorStore), AbortError, define, checkKeys, isPlainObject, readFields };

// delete, upsert and get.
require('./changes');
