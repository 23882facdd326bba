'use strict';

// The file the store writes, read as docs/format.md describes it: the header, the sections, the
// filter columns, the checksums and the records, against the store that was saved.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const { seededDocs, xxh3 } = require('./snapshot_support');
const { DIM, COUNT, SEED, HEADER, ENTRY, SECTION_NAMES, RECORD, read, readColumns, savedSnapshot } = require('./snapshot_files');

let dir;
let bytes;
let layout;
let saved;

before(async () => {
  ({ dir, bytes, layout, saved } = await savedSnapshot());
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

describe('the file follows docs/format.md', () => {
  test('header: magic, version, byte order, size, counts, BM25 parameters, analyzer, table', () => {
    const h = layout.header;
    assert.deepEqual([...h.magic], [...Buffer.from('VECFUSE\0', 'latin1')]);
    assert.equal(h.major, 1);
    assert.deepEqual([...bytes.subarray(12, 16)], [0x04, 0x03, 0x02, 0x01]);
    assert.equal(h.fileSize, bytes.length);
    assert.equal(h.dimension, DIM);
    assert.equal(h.documents, COUNT);
    assert.ok(h.terms > 10);
    assert.deepEqual([h.k1, h.b, h.delta], [1.4, 0.6, 0.8]);
    assert.equal(h.analyzer, 'english.2');
    assert.equal(h.headerSize, HEADER.size);
    assert.equal(h.entrySize, ENTRY.size);
    assert.deepEqual(layout.sections.map((s) => s.name), SECTION_NAMES);
    assert.deepEqual(layout.sections.map((s) => s.kind), SECTION_NAMES.map((_, i) => i + 1));
  });

  test('sections: aligned, in order, inside the file, lengths that fit the counts', () => {
    const { header: h, sections, byName } = layout;
    let end = layout.tableEnd;
    for (const s of sections) {
      assert.equal(s.offset % 64, 0, s.name);
      assert.ok(s.offset >= end, `${s.name} starts at ${s.offset}, before ${end}`);
      end = s.offset + s.length;
      assert.ok(end <= bytes.length, s.name);
    }
    const stride = Math.ceil((h.dimension * 4) / 64) * 64;
    assert.equal(byName.embeddings.length, h.documents * stride);
    assert.equal(byName.documents.length, h.documents * RECORD.document);
    assert.equal(byName.terms.length, h.terms * RECORD.term);
    assert.equal(byName.term_counts.length, byName.term_counts.itemCount * RECORD.termCount);
    assert.equal(byName.postings.length, byName.postings.itemCount * RECORD.posting);
    for (const s of ['embeddings', 'documents']) assert.equal(byName[s].itemCount, h.documents, s);
    assert.equal(byName.terms.itemCount, h.terms);
    assert.equal(byName.term_bounds.length, h.terms * 8);
    assert.equal(byName.term_bounds.itemCount, h.terms);
    assert.equal(byName.posting_counts.length, byName.postings.itemCount);
    assert.equal(byName.posting_counts.itemCount, byName.postings.itemCount);
    assert.equal(byName.filter_columns.itemCount, 3);
    // A store of dimension 12 holds no screen: the section is there, empty.
    assert.deepEqual([byName.screen.length, byName.screen.itemCount], [0, 0]);
    assert.ok(byName.filter_columns.length >= 3 * RECORD.column);
  });

  test('filter columns: the value of each field built before the save, in every document', () => {
    const columns = readColumns(bytes, layout);
    assert.deepEqual(columns.map((c) => c.path), ['category', 'tags', 'year']);
    const docs = seededDocs(SEED, COUNT, DIM);
    const ids = [];
    for (let i = 0; i < COUNT; i++) {
      const at = layout.byName.documents.offset + i * RECORD.document;
      const strings = layout.byName.strings.offset + read(bytes, at, 'u64');
      ids.push(bytes.subarray(strings, strings + read(bytes, at + 24, 'u32')).toString('utf8'));
    }
    const byId = new Map(docs.map((d) => [d.id, d]));
    for (const c of columns) {
      assert.equal(c.payloadsOffset % 8, 0);
      assert.deepEqual([c.reserved0, c.reserved1], [0, 0]);
      assert.deepEqual(c.values, ids.map((id) => byId.get(id).metadata[c.path]), c.path);
    }
  });

  test('checksums: XXH3-64 of the header and table, and of every section', () => {
    const head = Buffer.concat([bytes.subarray(0, HEADER.checksumOffset), bytes.subarray(HEADER.size, layout.tableEnd)]);
    assert.equal(xxh3(head), bytes.readBigUInt64LE(HEADER.checksumOffset).toString(16).padStart(16, '0'));
    for (const s of layout.sections) assert.equal(xxh3(bytes.subarray(s.offset, s.offset + s.length)), s.checksum, s.name);
  });

  test('records: each document\'s strings and embedding, each term\'s postings, as the store answers them', async () => {
    const { header: h, byName } = layout;
    const stride = Math.ceil((h.dimension * 4) / 64) * 64;
    const strings = bytes.subarray(byName.strings.offset, byName.strings.offset + byName.strings.length);
    const byId = new Map(seededDocs(SEED, COUNT, DIM).map((d) => [d.id, d]));
    const ids = [];
    let totalLength = 0;
    for (let i = 0; i < h.documents; i++) {
      const at = byName.documents.offset + i * RECORD.document;
      const stringsOffset = read(bytes, at, 'u64');
      const idLength = read(bytes, at + 24, 'u32');
      const textLength = read(bytes, at + 28, 'u32');
      const metadataLength = read(bytes, at + 32, 'u32');
      totalLength += read(bytes, at + 8, 'u64');
      let p = stringsOffset;
      const id = strings.subarray(p, p + idLength).toString('utf8');
      p += idLength;
      assert.equal(strings[p++], 0);
      const text = strings.subarray(p, p + textLength).toString('utf8');
      p += textLength;
      assert.equal(strings[p++], 0);
      const metadata = JSON.parse(strings.subarray(p, p + metadataLength).toString('utf8'));
      assert.equal(strings[p + metadataLength], 0);
      ids.push(id);
      const source = byId.get(id);
      assert.ok(source, `document ${i} has the unknown id ${id}`);
      assert.equal(text, source.text);
      assert.deepEqual(Object.keys(metadata), Object.keys(source.metadata));
      if (i % 40 === 0) {
        const e = byName.embeddings.offset + i * stride;
        const embedding = new Float32Array(bytes.buffer.slice(bytes.byteOffset + e, bytes.byteOffset + e + DIM * 4));
        const [hit] = await saved.query({ vector: embedding, k: 1, fields: ['embedding'] });
        assert.equal(hit.id, id);
        assert.deepEqual(hit.embedding, embedding);
      }
    }
    assert.equal(totalLength, h.totalDocLength);
    assert.equal(new Set(ids).size, COUNT);
    // Terms in byte order; each term's posting list names the documents a search for it finds.
    const termBytes = bytes.subarray(byName.term_bytes.offset, byName.term_bytes.offset + byName.term_bytes.length);
    let previous = null;
    for (let t = 0; t < h.terms; t++) {
      const at = byName.terms.offset + t * RECORD.term;
      const term = termBytes.subarray(read(bytes, at, 'u64'), read(bytes, at, 'u64') + read(bytes, at + 16, 'u32'));
      if (previous) assert.ok(Buffer.compare(previous, term) < 0, `term ${t} out of order`);
      previous = term;
      if (t % 5 !== 0) continue;
      const start = read(bytes, at + 8, 'u64');
      const count = read(bytes, at + 20, 'u32');
      const posted = [];
      for (let j = 0; j < count; j++) posted.push(ids[bytes.readUInt32LE(byName.postings.offset + (start + j) * RECORD.posting)]);
      const found = saved.searchBM25([term.toString('utf8')]).map((r) => r.id);
      assert.deepEqual(found.sort(), posted.sort(), `term ${term}`);
    }
  });
});
