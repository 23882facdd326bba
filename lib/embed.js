'use strict';

// The embedding function a store is made with: new VectorStore(dimension, { embed, embedBatch,
// embedConcurrency }). The store calls it, never the caller: add() and upsert() embed the text of
// each document that comes without metadata.embedding, in batches, at most embedConcurrency
// calls at once; a query with a text and no vector becomes a hybrid query of the text and its
// embedding. The function runs on the JavaScript thread as any promise-returning code does: the
// store waits for it without holding the event loop, and only reads (and checks) what it
// returns, as add() reads its documents.
//
// Order. A write that embeds is asked for, as far as queries go, when its embeddings are in: it
// then enters the store as one write (queries see all of it or none of it), and queries asked
// meanwhile answer from the store as it is. Other writes asked after it on the same store wait
// in call order behind it, and so do queries asked after those. Until it is handed to the store
// the synchronous methods throw "VectorStore is busy: <write> in progress", as during any write.

const addon = require('./addon');

const DEFAULT_BATCH = 64;
const DEFAULT_CONCURRENCY = 2;
const OPTIONS_ERROR = 'VectorStore options: ';
const EMBED_ERROR = 'Embedding error: ';
const OPTION_KEYS = new Set(['analyzer', 'bm25', 'capacity', 'embed', 'embedBatch', 'embedConcurrency']);
const QUERY_MODES = new Set(['hybrid', 'keyword', 'vector']);

// The store's embedding function and the bookkeeping of its calls and writes.
class Embedder {
  constructor(embed, batch, concurrency) {
    this.embed = embed;
    this.batch = batch;
    this.concurrency = concurrency;
    this.calls = 0; // document batches being embedded
    this.callQueue = []; // batches waiting for a call
    this.writesWaiting = 0; // writes asked for and not yet handed to the store
    this.lastWrite = Promise.resolve(); // settles when the last write asked for has been handed over
    this.plainWritesWaiting = 0; // of those, writes that embed nothing (queries asked after them wait)
    this.lastPlainWrite = Promise.resolve();
    this.queryTexts = []; // texts of queries asked in this turn: one call embeds them together
  }

  // Calls the function with texts; its result, or the rejection of its promise (a function
  // that throws gives a rejection too).
  async call(texts) {
    return Reflect.apply(this.embed, undefined, [texts]);
  }

  // A document batch's call, when fewer than concurrency are running.
  async callLimited(texts) {
    if (this.calls >= this.concurrency) await new Promise((resolve) => this.callQueue.push(resolve));
    else this.calls++;
    try {
      return await this.call(texts);
    } finally {
      const next = this.callQueue.shift();
      if (next) next();
      else this.calls--;
    }
  }
}

const embedders = new WeakMap();

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function typeName(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  const type = typeof value;
  return type === 'object' ? 'an object' : `${/^[aeiou]/.test(type) ? 'an' : 'a'} ${type}`;
}

function readCount(options, key, fallback, prefix) {
  const value = options[key];
  if (value === undefined) return fallback;
  const message = `${prefix}${key} must be a positive integer`;
  if (typeof value !== 'number') throw new TypeError(`${message}, not ${typeName(value)}`);
  if (!Number.isInteger(value) || value < 1) throw new RangeError(`${message}, got ${value}`);
  return value;
}

// The embedder that options ask for, or undefined; throws the TypeError or RangeError naming
// the option in fault (its message after prefix). Options that are not an object are left to
// the store's own reading.
function readEmbedOptions(options, prefix = OPTIONS_ERROR) {
  if (!isPlainObject(options)) return undefined;
  const { embed } = options;
  if (embed === undefined) {
    for (const key of ['embedBatch', 'embedConcurrency']) {
      if (options[key] !== undefined) throw new TypeError(`${prefix}${key} applies only with embed`);
    }
    return undefined;
  }
  if (typeof embed !== 'function') throw new TypeError(`${prefix}embed must be a function, not ${typeName(embed)}`);
  return new Embedder(embed, readCount(options, 'embedBatch', DEFAULT_BATCH, prefix),
    readCount(options, 'embedConcurrency', DEFAULT_CONCURRENCY, prefix));
}

// The constructor as users see it: the store's own, which refuses unknown option keys and
// keeps the embedding options beside the store it makes.
function withEmbedding(NativeStore) {
  return new Proxy(NativeStore, {
    construct(target, args, newTarget) {
      const options = args[1];
      let embedder;
      if (isPlainObject(options)) {
        for (const key of Object.keys(options)) {
          if (!OPTION_KEYS.has(key)) {
            throw new TypeError(`${OPTIONS_ERROR}unknown key '${key}' (analyzer, bm25, capacity, embed, embedBatch, embedConcurrency)`);
          }
        }
        embedder = readEmbedOptions(options);
        if ('embed' in options || 'embedBatch' in options || 'embedConcurrency' in options) {
          const { embed, embedBatch, embedConcurrency, ...rest } = options;
          args = [args[0], rest, ...args.slice(2)];
        }
      }
      const store = Reflect.construct(target, args, newTarget);
      if (embedder) embedders.set(store, embedder);
      return store;
    },
  });
}

// Gives an opened store the embedding function of options (open's own keys read elsewhere).
function attach(store, embedder) {
  if (embedder) embedders.set(store, embedder);
  return store;
}

// ---- checking what the function returns ---------------------------------------------------------

// The embeddings of count texts as the store takes them, each a Float32Array copied from what
// the function gave (so that the function may reuse its buffers), or the reason for each one
// that cannot be taken. A result that is not an array of count embeddings: one reason for all.
function checkEmbeddings(result, count, dimension) {
  if (!Array.isArray(result)) {
    return { all: `embed resolved with ${typeName(result)}, not an array of embeddings` };
  }
  if (result.length !== count) {
    return { all: `embed returned ${result.length} embedding${result.length === 1 ? '' : 's'} for ${count} text${count === 1 ? '' : 's'}` };
  }
  const vectors = new Array(count);
  const reasons = new Array(count);
  for (let i = 0; i < count; i++) {
    const vector = toFloats(result[i], dimension);
    if (typeof vector === 'string') reasons[i] = vector;
    else vectors[i] = vector;
  }
  return { vectors, reasons };
}

// value's numbers as 32-bit floats, or the reason they cannot be an embedding of the store.
function toFloats(value, dimension) {
  if (value === null || typeof value !== 'object' || typeof value.length !== 'number' || value instanceof DataView) {
    return `embed returned ${typeName(value)} for a text, not an array of numbers`;
  }
  if (value.length !== dimension) {
    return `embed returned an embedding of ${value.length} numbers for a store of dimension ${dimension}`;
  }
  const floats = new Float32Array(dimension);
  for (let j = 0; j < dimension; j++) {
    const x = value[j];
    if (typeof x !== 'number') return `embed returned ${typeName(x)} at position ${j} of an embedding, not a finite number`;
    floats[j] = x;
    if (!Number.isFinite(floats[j])) {
      return `embed returned ${x} at position ${j} of an embedding, ${Number.isFinite(x) ? 'beyond the range of a 32-bit float' : 'not a finite number'}`;
    }
  }
  return floats;
}

function failureText(error) {
  return `embed rejected: ${error instanceof Error ? error.message : String(error)}`;
}

// ---- writes ---------------------------------------------------------------------------------------

// What a document that needs an embedding is handed to the store as: its id, text and a copy of
// its metadata, read now (the text embedded is the text stored), the embedding to come. null
// for a document that goes as given (it has an embedding, or it is not a document the store
// would take: the store reports it as it reports any).
function embeddingSlot(doc) {
  try {
    if (doc === null || typeof doc !== 'object') return null;
    const { metadata } = doc;
    if (metadata !== undefined && metadata !== null && (typeof metadata !== 'object' || Array.isArray(metadata))) return null;
    if (metadata != null && metadata.embedding !== undefined) return null;
    const { id, text } = doc;
    if (typeof text !== 'string') return null;
    return { id, text, metadata: metadata == null ? {} : { ...metadata } };
  } catch {
    return null; // a getter threw: the store reads the document again and reports what it throws
  }
}

function idOf(doc) {
  try {
    return typeof doc?.id === 'string' ? doc.id : undefined;
  } catch {
    return undefined;
  }
}

// Takes the embedder's next place among the store's writes; resolves when the writes asked for
// before it have been handed to the store.
function takeTurn(embedder, plain) {
  const before = embedder.lastWrite;
  let handedOver;
  const turn = new Promise((resolve) => {
    handedOver = resolve;
  });
  embedder.lastWrite = turn;
  embedder.writesWaiting++;
  if (plain) {
    embedder.plainWritesWaiting++;
    embedder.lastPlainWrite = turn;
  }
  return {
    before,
    // Called right after the write was handed to the store (or failed to be).
    done(store) {
      embedder.writesWaiting--;
      if (plain) embedder.plainWritesWaiting--;
      addon.holdWrites(store, null);
      handedOver();
    },
  };
}

// add() or upsert() on a store with an embedding function: the documents without an embedding
// are embedded from their texts, and handed to write (the store's own add or upsert) in pieces,
// in their order, as their batches come in: each piece is one write of the store, so the
// store's work overlaps the calls. A piece goes when the one before it has been done, with every
// document embedded meanwhile. The reports of the pieces and the documents refused for their
// embeddings make one report, in the caller's order. undefined when the store has no embedding
// function. name: the write's, for the busy error.
function embedAndWrite(store, docs, name, write) {
  const embedder = embedders.get(store);
  if (!embedder) return undefined;
  addon.checkOpen(store);  // a closed store refuses the write before anything is embedded
  const n = docs.length;
  const given = new Array(n); // what the store is handed for each document
  const waiting = []; // indices of the documents to embed, in order
  for (let i = 0; i < n; i++) {
    const slot = embeddingSlot(docs[i]);
    given[i] = slot ?? docs[i];
    if (slot) waiting.push(i);
  }
  if (waiting.length === 0) return inOrder(store, name, () => write(docs));
  const dimension = addon.storeDimension(store);
  const turn = takeTurn(embedder, false);
  addon.holdWrites(store, name);
  const state = new PiecedWrite(store, docs, given, write, turn);
  turn.before.then(() => state.started());
  for (let first = 0; first < waiting.length; first += embedder.batch) {
    const indices = waiting.slice(first, first + embedder.batch);
    embedBatch(embedder, indices, given, state.refused, dimension).then(() => state.embedded(indices));
  }
  return state.promise;
}

// The pieces of one embedding write: which documents are ready (embedded, or refused), in the
// caller's order, and what has been handed to the store.
class PiecedWrite {
  constructor(store, docs, given, write, turn) {
    this.store = store;
    this.docs = docs;
    this.given = given;
    this.write = write;
    this.turn = turn;
    this.refused = new Map(); // index -> message
    this.ready = new Uint8Array(docs.length); // embedded or refused or needing nothing
    for (let i = 0; i < docs.length; i++) this.ready[i] = given[i] === docs[i] ? 1 : 0;
    this.readyUpTo = 0; // documents [0, readyUpTo) are ready
    this.handedUpTo = 0; // documents [0, handedUpTo) have been handed to the store
    this.mayStart = false; // the writes asked for before this one have been handed over
    this.piece = null; // the piece in the store's hands
    this.reports = []; // [report, positions] of each piece done
    this.promise = new Promise((resolve, reject) => {
      this.resolve = resolve;
      this.reject = reject;
    });
  }

  started() {
    this.mayStart = true;
    this.advance();
  }

  embedded(indices) {
    for (const i of indices) this.ready[i] = 1;
    this.advance();
  }

  // Hands the store the next piece when it may: the documents ready in order and not yet
  // handed over, once the last piece is done.
  advance() {
    while (this.readyUpTo < this.docs.length && this.ready[this.readyUpTo]) this.readyUpTo++;
    if (!this.mayStart || this.piece || this.failed) return;
    const last = this.readyUpTo === this.docs.length;
    if (this.handedUpTo === this.readyUpTo && !last) return;
    const kept = [];
    const positions = [];
    for (let i = this.handedUpTo; i < this.readyUpTo; i++) {
      if (this.refused.has(i)) continue;
      kept.push(this.given[i]);
      positions.push(i);
      this.given[i] = undefined;
    }
    this.handedUpTo = this.readyUpTo;
    let piece;
    try {
      // Asked for before a close() that may have come since: admitted.
      piece = kept.length === 0 ? Promise.resolve(null) : addon.admitted(this.store, () => this.write(kept));
    } catch (error) {
      piece = Promise.reject(error);
    }
    if (last) this.turn.done(this.store); // later writes may go now: they come after this piece
    this.piece = piece.then(
      (report) => {
        if (report) this.reports.push([report, positions]);
        this.piece = null;
        if (last) this.finish();
        else this.advance();
      },
      (error) => {
        this.failed = true;
        if (!last) this.turn.done(this.store);
        this.reject(error);
      },
    );
  }

  // One report for the whole write, errors in the caller's order.
  finish() {
    const merged = { ...(this.reports[0]?.[0] ?? { added: 0, rejected: 0, errors: [] }) };
    const errors = [];
    for (const [key, value] of Object.entries(merged)) {
      if (typeof value === 'number') merged[key] = 0;
    }
    for (const [report, positions] of this.reports) {
      for (const [key, value] of Object.entries(report)) {
        if (typeof value === 'number') merged[key] += value;
      }
      for (const e of report.errors) errors.push({ ...e, index: positions[e.index] });
    }
    for (const [index, message] of this.refused) errors.push({ index, id: idOf(this.docs[index]), message });
    errors.sort((a, b) => a.index - b.index);
    merged.rejected = (merged.rejected ?? 0) + this.refused.size;
    merged.errors = errors;
    this.resolve(merged);
  }
}

// Embeds the texts of the documents at indices (one call) and puts each embedding in its slot,
// or the reason it was refused in refused. Never rejects.
async function embedBatch(embedder, indices, given, refused, dimension) {
  const texts = indices.map((i) => given[i].text);
  let checked;
  try {
    checked = checkEmbeddings(await embedder.callLimited(texts), texts.length, dimension);
  } catch (error) {
    checked = { all: failureText(error) };
  }
  indices.forEach((index, j) => {
    const reason = checked.all ?? checked.reasons[j];
    if (reason) {
      refused.set(index, EMBED_ERROR + reason);
    } else {
      given[index].metadata.embedding = checked.vectors[j];
    }
  });
}

// A write that embeds nothing, on a store that may have writes waiting for their embeddings:
// start() at once when none waits, else when those before it have been handed to the store.
function inOrder(store, name, start) {
  addon.checkOpen(store);  // a closed store refuses the call now, not once its turn comes
  const embedder = embedders.get(store);
  if (!embedder || embedder.writesWaiting === 0) return start();
  const turn = takeTurn(embedder, true);
  addon.holdWrites(store, name);
  return turn.before.then(() => {
    try {
      return addon.admitted(store, start);  // asked for before a close() that may have come since
    } finally {
      turn.done(store);
    }
  });
}

// ---- queries --------------------------------------------------------------------------------------

// The query to run for q: q itself (its mode taken out), or a promise of q with the embedding
// of its text as its vector. check(query) throws what the query's reading throws, and is called
// before anything is embedded. A query asked after a write that waits behind an embedding waits
// for that write too.
function prepareQuery(store, q, check) {
  const embedder = embedders.get(store);
  let query = q;
  let embedText = false;
  if (isPlainObject(q) && q.mode !== undefined) {
    const { mode, ...rest } = q;
    if (typeof mode !== 'string' || !QUERY_MODES.has(mode)) throw new TypeError("query.mode must be 'hybrid', 'keyword' or 'vector'");
    query = rest;
    if (mode === 'keyword') {
      if (rest.vector !== undefined || rest.text === undefined) throw new TypeError("query.mode 'keyword' takes a text and no vector");
    } else if (mode === 'hybrid') {
      if (rest.text === undefined) throw new TypeError("query.mode 'hybrid' takes a text");
      if (rest.vector === undefined) {
        if (!embedder) throw new TypeError("query.mode 'hybrid' needs a vector, or a store made with embed");
        embedText = true;
      }
    } else if (rest.text !== undefined) {
      if (rest.vector !== undefined) throw new TypeError("query.mode 'vector' takes a vector or a text, not both");
      if (!embedder) throw new TypeError("query.mode 'vector' with a text needs a store made with embed");
      embedText = 'vector';
    } else if (rest.vector === undefined) {
      throw new TypeError("query.mode 'vector' takes a vector or a text");
    }
  } else if (embedder && isPlainObject(q) && q.vector === undefined && q.text !== undefined) {
    embedText = true;
  }
  if (!embedText) {
    if (!embedder || embedder.plainWritesWaiting === 0) return query;
    check(query);
    return embedder.lastPlainWrite.then(() => query);
  }
  const shape = (vector) => {
    if (embedText === 'vector') {
      const { text, ...vectorQuery } = query;
      return { ...vectorQuery, vector };
    }
    return { ...query, vector };
  };
  const dimension = addon.storeDimension(store);
  check(shape(new Float32Array(dimension)));
  if (typeof query.text !== 'string') return query; // refused by check above
  const waitFor = embedder.plainWritesWaiting === 0 ? undefined : embedder.lastPlainWrite;
  const embedded = embedQueryText(embedder, query.text, dimension);
  return (waitFor ? Promise.all([embedded, waitFor]).then(([vector]) => vector) : embedded).then(shape);
}

// The embedding of a query's text, as a Float32Array. The texts of queries asked in one turn of
// the JavaScript thread are embedded by one call (in batches of embedBatch), which is not
// counted against embedConcurrency: a query waits for its embedding and nothing else.
function embedQueryText(embedder, text, dimension) {
  return new Promise((resolve, reject) => {
    if (embedder.queryTexts.length === 0) queueMicrotask(() => embedQueryTexts(embedder, dimension));
    embedder.queryTexts.push({ text, resolve, reject });
  });
}

async function embedQueryTexts(embedder, dimension) {
  const asked = embedder.queryTexts;
  embedder.queryTexts = [];
  for (let first = 0; first < asked.length; first += embedder.batch) {
    const part = asked.slice(first, first + embedder.batch);
    embedQueryBatch(embedder, part, dimension);
  }
}

async function embedQueryBatch(embedder, part, dimension) {
  let checked;
  let cause;
  try {
    checked = checkEmbeddings(await embedder.call(part.map((p) => p.text)), part.length, dimension);
  } catch (error) {
    cause = error;
    checked = { all: failureText(error) };
  }
  part.forEach((p, j) => {
    const reason = checked.all ?? checked.reasons[j];
    if (reason) {
      p.reject(new Error(EMBED_ERROR + reason, cause === undefined ? undefined : { cause }));
    } else {
      p.resolve(checked.vectors[j]);
    }
  });
}

module.exports = { withEmbedding, readEmbedOptions, attach, embedAndWrite, inOrder, prepareQuery };
