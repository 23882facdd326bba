'use strict';

// JavaScript that the addon calls while it reads documents (addDocument, add), handed to it once
// when it loads (lib/addon.js). Each is a factory: every store's document reader makes its own
// function from it on first use, so that what the function keeps from call to call (readNumbers'
// buffer) belongs to one reader.

// readNumbers(array): copies an Array of numbers into a Float64Array, or returns [value] with
// the first value that is not a number. The length is read again before each element, as a loop
// over the Array would. Embeddings of the usual sizes are copied into one buffer kept from call
// to call (the result is a view of it, read before any other script runs); a call made while
// another is reading, from a getter of its Array, gets a buffer of its own.
function makeReadNumbers() {
  const KEPT_LENGTH = 4096;
  let shared = new Float64Array(1024);
  let busy = false;
  return function readNumbers(array) {
    const nested = busy;
    let out;
    if (nested) {
      out = new Float64Array(array.length);
    } else {
      if (shared.length < array.length && array.length <= KEPT_LENGTH) shared = new Float64Array(array.length);
      out = shared;
    }
    busy = true;
    try {
      let n = 0;
      for (; n < array.length; n++) {
        const value = array[n];
        if (typeof value !== 'number') return [value];
        if (n === out.length) {
          const grown = new Float64Array(Math.max(array.length, 2 * n + 1));
          grown.set(out);
          out = grown;
        }
        out[n] = value;
      }
      return out.subarray(0, n);
    } finally {
      if (!nested) busy = false;
    }
  };
}

// metadataParts(metadata): the metadata object's JSON text around its embedding, before + "\0" +
// after, where before ends with "embedding": and after begins after the embedding's value, so
// that the document's metadata text is before + [numbers] + after; null for the usual metadata,
// the embedding alone ({"embedding": + [numbers] + }). JSON text never holds a zero byte
// (JSON.stringify escapes it). Properties come in their own order and are written as
// JSON.stringify writes them (undefined, functions and symbols left out, toJSON and nested
// values as it does). A cycle or a BigInt throws a TypeError naming the property.
function makeMetadataParts() {
  function replacer(key, value) {
    if (typeof value === 'bigint') {
      throw new TypeError(key === '' ? 'a BigInt cannot be written as JSON' : `property '${key}' holds a BigInt, which cannot be written as JSON`);
    }
    return value;
  }
  return function metadataParts(metadata) {
    let before = '{', after = '', seen = false, first = true;
    for (const key of Object.keys(metadata)) {
      if (key === 'embedding') {
        before += (first ? '' : ',') + '"embedding":';
        first = false;
        seen = true;
        continue;
      }
      let text;
      try {
        text = JSON.stringify(metadata[key], replacer);
      } catch (e) {
        if (e instanceof TypeError) throw new TypeError(`metadata property '${key}': ${e.message}`);
        throw e;
      }
      if (text === undefined) continue;
      const part = (first ? '' : ',') + JSON.stringify(key) + ':' + text;
      first = false;
      if (seen) after += part; else before += part;
    }
    if (!seen) before += (first ? '' : ',') + '"embedding":';
    if (after === '' && before === '{"embedding":') return null;
    return before + '\0' + after + '}';
  };
}

module.exports = { makeReadNumbers, makeMetadataParts };
