'use strict';

// Documents that change: delete, upsert, get, compact, and add on a finalized store (add itself
// is in async.js). Arguments are checked here; the work runs natively on the module's threads, as
// writes (delete, upsert: alone, in call order) or beside the queries (get).

const addon = require('./addon');
const embedding = require('./embed');
const { define, checkKeys, isPlainObject, readFields } = require('./async');

// What a value is, for messages: 'a number', 'null', 'an array'...
function describe(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  const type = typeof value;
  return /^[aeiou]/.test(type) ? `an ${type}` : `a ${type}`;
}

// ids as an array of strings (what: the method, for messages); a lone string is one id.
function readIds(ids, what, allowEmpty) {
  if (typeof ids === 'string') return [ids];
  if (!Array.isArray(ids)) return null;
  if (ids.length === 0 && !allowEmpty) throw new TypeError(`${what}: ids must not be an empty array`);
  for (let i = 0; i < ids.length; i++) {
    if (typeof ids[i] !== 'string') throw new TypeError(`${what}: ids[${i}] must be a string, got ${describe(ids[i])}`);
  }
  return ids;
}

const DELETE_KEYS = new Set(['where']);

define('delete', function deleteDocuments(target) {
  addon.storeDimension(this);
  try {
    const ids = readIds(target, 'delete', false);
    // On a store made with embed, after the writes asked for before it that wait for embeddings.
    if (ids) return embedding.inOrder(this, 'delete', () => addon.deleteAsync(this, ids, undefined));
    if (!isPlainObject(target) || target.where === undefined) {
      throw new TypeError(`delete: expected an id, an array of ids or { where }, got ${describe(target)}`);
    }
    checkKeys(target, DELETE_KEYS, 'delete');
    if (!isPlainObject(target.where)) throw new TypeError(`delete: where must be an object, got ${describe(target.where)}`);
    return embedding.inOrder(this, 'delete', () => addon.deleteAsync(this, null, target.where));
  } catch (error) {
    return Promise.reject(error);
  }
});

define('upsert', function upsert(docs) {
  addon.storeDimension(this);
  try {
    if (!Array.isArray(docs)) throw new TypeError('docs must be an array of documents');
    // On a store made with embed, the documents without an embedding are embedded first.
    return embedding.embedAndWrite(this, docs, 'upsert', (given) => addon.upsertAsync(this, given))
      ?? addon.upsertAsync(this, docs);
  } catch (error) {
    return Promise.reject(error);
  }
});

const GET_KEYS = new Set(['fields']);

// The documents come as the text of a JSON array (null for an id not found), or as an Array of
// objects (undefined for one not found) whose metadata is JSON text; a document carries no score.
function documentsOf(raw) {
  const list = typeof raw === 'string' ? JSON.parse(raw) : raw;
  for (let i = 0; i < list.length; i++) {
    const hit = list[i];
    if (hit === null || hit === undefined) {
      list[i] = undefined;
      continue;
    }
    if (typeof raw !== 'string' && hit.metadata !== undefined) hit.metadata = JSON.parse(hit.metadata);
    delete hit.score;
  }
  return list;
}

define('get', function get(ids, options) {
  addon.storeDimension(this);
  try {
    const list = readIds(ids, 'get', true);
    if (!list) throw new TypeError(`get: expected an id or an array of ids, got ${describe(ids)}`);
    let fields;
    if (options !== undefined) {
      if (!isPlainObject(options)) throw new TypeError('get options must be an object');
      checkKeys(options, GET_KEYS, 'get options');
      fields = options.fields;
    }
    const bits = readFields(fields, 'options.fields');
    const one = typeof ids === 'string';
    return addon.getAsync(this, list, bits).then((raw) => (one ? documentsOf(raw)[0] : documentsOf(raw)));
  } catch (error) {
    return Promise.reject(error);
  }
});


// The store rebuilt from its live documents, off the JavaScript thread while queries run; the
// store also does it by itself once more than a fifth of its documents are dead.
define('compact', function compact() {
  addon.storeDimension(this);
  try {
    return embedding.inOrder(this, 'compact', () => addon.compactAsync(this));
  } catch (error) {
    return Promise.reject(error);
  }
});
