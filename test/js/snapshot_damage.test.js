'use strict';

// Damaged and foreign snapshot files. The header, the section table and the records are read
// here as docs/format.md describes them, so that the document is held to the files the store
// writes; from that layout a table of damaged files is made (cut at every section boundary and
// inside every section, a byte flipped in every section, the header and the table, a foreign
// magic, a newer major version, the other byte order, sections past the end, counts the
// sections cannot hold), and each is opened in both modes, with and without verification, in a
// child process: every one is refused with an Error naming the file and the reason, or (a byte
// of section data, without verification) opens and answers every kind of query; none crashes.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { VectorStore, seeded, packageRoot } = require('./support');
const { seededStore, answersOf, seededDocs, xxh3 } = require('./snapshot_support');

// The child's stores are left to the system at its exit: no leak report under the sanitizer build.
const childEnv = { ...process.env, ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':') };
const DIM = 12;
const COUNT = 240;
const SEED = 5;
const MODES = ['map', 'read'];

// ---- The file as docs/format.md lays it out --------------------------------------------------

const HEADER = {
  size: 128,
  checksumOffset: 120,
  fields: {
    major: [8, 'u16'], minor: [10, 'u16'], endianMark: [12, 'u32'], fileSize: [16, 'u64'], dimension: [24, 'u64'],
    documents: [32, 'u64'], terms: [40, 'u64'], totalDocLength: [48, 'u64'], k1: [56, 'f64'], b: [64, 'f64'],
    delta: [72, 'f64'], textField: [96, 'u32'], sectionCount: [100, 'u32'], headerSize: [104, 'u32'],
    entrySize: [108, 'u32'], checksum: [120, 'u64'],
  },
};
const ENTRY = { size: 64, kind: 0, flags: 4, name: 8, nameSize: 24, offset: 32, length: 40, itemCount: 48, checksum: 56 };
const SECTION_NAMES = ['embeddings', 'documents', 'strings', 'term_counts', 'terms', 'term_bytes', 'postings', 'filter_columns', 'term_bounds', 'posting_counts'];
const RECORD = { document: 40, term: 32, termCount: 8, posting: 4, column: 96, element: 16, string: 16 };
// A filter column record: twelve u64 fields, offsets from the start of section filter_columns.
const COLUMN = ['pathOffset', 'pathLength', 'kindsOffset', 'payloadsOffset', 'elementsOffset', 'elementCount',
  'stringsOffset', 'stringCount', 'stringBytesOffset', 'stringBytesLength', 'reserved0', 'reserved1'];
const KIND = { missing: 0, null: 1, false: 2, true: 3, number: 4, string: 5, array: 6, other: 7 };

// The filter columns of a file, each with its path, its values per document as plain data (a
// string for a string, an array of values for an array, null for a missing value and OTHER,
// { null: true } for null) and where its parts lie in the file.
function readColumns(bytes, { header: h, byName }) {
  const section = byName.filter_columns;
  const columns = [];
  for (let c = 0; c < section.itemCount; c++) {
    const at = section.offset + c * RECORD.column;
    const r = { record: at };
    COLUMN.forEach((name, i) => { r[name] = read(bytes, at + 8 * i, 'u64'); });
    const base = section.offset;
    r.path = bytes.subarray(base + r.pathOffset, base + r.pathOffset + r.pathLength).toString('utf8');
    const string = (id) => {
      const e = base + r.stringsOffset + id * RECORD.string;
      const o = base + r.stringBytesOffset + read(bytes, e, 'u64');
      return bytes.subarray(o, o + read(bytes, e + 8, 'u64')).toString('utf8');
    };
    const value = (kind, payloadAt) => {
      switch (kind) {
        case KIND.number: return bytes.readDoubleLE(payloadAt);
        case KIND.string: return string(read(bytes, payloadAt, 'u64'));
        case KIND.true: return true;
        case KIND.false: return false;
        case KIND.null: return { null: true };
        default: return null;
      }
    };
    r.values = [];
    for (let i = 0; i < h.documents; i++) {
      const kind = bytes[base + r.kindsOffset + i];
      const payloadAt = base + r.payloadsOffset + 8 * i;
      if (kind !== KIND.array) {
        r.values.push(value(kind, payloadAt));
        continue;
      }
      const first = bytes.readUInt32LE(payloadAt);
      const count = bytes.readUInt32LE(payloadAt + 4);
      const items = [];
      for (let e = first; e < first + count; e++) {
        const x = base + r.elementsOffset + e * RECORD.element;
        items.push(value(bytes[x], x + 8));
      }
      r.values.push(items);
    }
    columns.push(r);
  }
  return columns;
}

function read(bytes, at, type) {
  switch (type) {
    case 'u16': return bytes.readUInt16LE(at);
    case 'u32': return bytes.readUInt32LE(at);
    case 'u64': return Number(bytes.readBigUInt64LE(at));
    case 'f64': return bytes.readDoubleLE(at);
    default: throw new Error(type);
  }
}
const paddedText = (bytes, at, size) => {
  const field = bytes.subarray(at, at + size);
  const end = field.indexOf(0);
  return field.subarray(0, end < 0 ? size : end).toString('utf8');
};

function readLayout(bytes) {
  const header = {};
  for (const [name, [at, type]] of Object.entries(HEADER.fields)) header[name] = read(bytes, at, type);
  header.magic = bytes.subarray(0, 8);
  header.analyzer = paddedText(bytes, 80, 16);
  const sections = [];
  for (let s = 0; s < header.sectionCount; s++) {
    const at = header.headerSize + s * header.entrySize;
    sections.push({
      entry: at,
      kind: read(bytes, at + ENTRY.kind, 'u32'),
      name: paddedText(bytes, at + ENTRY.name, ENTRY.nameSize),
      offset: read(bytes, at + ENTRY.offset, 'u64'),
      length: read(bytes, at + ENTRY.length, 'u64'),
      itemCount: read(bytes, at + ENTRY.itemCount, 'u64'),
      checksum: bytes.readBigUInt64LE(at + ENTRY.checksum).toString(16).padStart(16, '0'),
    });
  }
  const tableEnd = header.headerSize + header.sectionCount * header.entrySize;
  return { header, sections, tableEnd, byName: Object.fromEntries(sections.map((s) => [s.name, s])) };
}

// The header's checksum over its first bytes and the table, written back after a patch.
function resealHeader(bytes) {
  const count = read(bytes, HEADER.fields.sectionCount[0], 'u32');
  const tableEnd = Math.min(bytes.length, HEADER.size + count * ENTRY.size);
  const sum = xxh3(Buffer.concat([bytes.subarray(0, HEADER.checksumOffset), bytes.subarray(HEADER.size, tableEnd)]));
  bytes.writeBigUInt64LE(BigInt(`0x${sum}`), HEADER.checksumOffset);
  return bytes;
}

// ---- The saved store and its file ------------------------------------------------------------

let dir;
let good;
let bytes;
let layout;
let saved;
let expected;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vecfuse-damage-'));
  saved = await seededStore({ seed: SEED, count: COUNT, dim: DIM, analyzer: 'english' });
  // An array field's column too, so that the file holds an element table.
  await saved.query({ text: 'river', k: 1, where: { tags: 'news' } });
  good = path.join(dir, 'good.vfs');
  await saved.save(good);
  bytes = fs.readFileSync(good);
  layout = readLayout(bytes);
  expected = await answersOf(saved, DIM);
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

// Every case of a run of them opened its file and answered as the saved store.
function assertAnswersAsSaved(r) {
  for (const line of r.values()) {
    assert.equal(line.opened, true, line.message);
    assert.equal(line.queryError, null);
    assert.deepEqual(line.answers, JSON.parse(JSON.stringify(expected)));
  }
}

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

// A copy of a 1.0 file with an extra section of a kind no reader of 1.0 knows, after the others,
// the table one entry longer, every known section moved 64 bytes on, and a newer minor version.
function withUnknownSection(original, kind = 99) {
  const { header: h, sections, tableEnd } = readLayout(original);
  const extra = Buffer.from('a section of a later minor version');
  const dataStart = sections[0].offset;
  const extraOffset = Math.ceil((original.length + 64) / 64) * 64;
  const out = Buffer.alloc(extraOffset + extra.length);
  original.copy(out, 0, 0, HEADER.size);
  original.copy(out, HEADER.size, HEADER.size, tableEnd);
  original.copy(out, dataStart + 64, dataStart);
  for (const s of sections) out.writeBigUInt64LE(BigInt(s.offset + 64), s.entry + ENTRY.offset);
  const e = tableEnd;
  out.writeUInt32LE(kind, e + ENTRY.kind);
  out.write('later', e + ENTRY.name, 'latin1');
  out.writeBigUInt64LE(BigInt(extraOffset), e + ENTRY.offset);
  out.writeBigUInt64LE(BigInt(extra.length), e + ENTRY.length);
  out.writeBigUInt64LE(BigInt(extra.length), e + ENTRY.itemCount);
  out.writeBigUInt64LE(BigInt(`0x${xxh3(extra)}`), e + ENTRY.checksum);
  extra.copy(out, extraOffset);
  out.writeUInt16LE(h.minor + 1, HEADER.fields.minor[0]);
  out.writeUInt32LE(h.sectionCount + 1, HEADER.fields.sectionCount[0]);
  out.writeBigUInt64LE(BigInt(out.length), HEADER.fields.fileSize[0]);
  return resealHeader(out);
}

// The file as a writer of 1.0 laid it out: no filter columns, term bounds or posting counts (the
// last three sections), the table three entries shorter, minor version 0.
function asVersion10(original) {
  const { byName, sections } = readLayout(original);
  const fc = byName.filter_columns;
  const last = byName.posting_counts;
  assert.deepEqual(sections.slice(7).map((s) => s.name), ['filter_columns', 'term_bounds', 'posting_counts']);
  assert.equal(last.offset + Math.ceil(last.length / 64) * 64, original.length, 'posting_counts is the last section');
  const out = Buffer.from(original.subarray(0, fc.offset));
  out.fill(0, fc.entry, last.entry + ENTRY.size);
  out.writeUInt16LE(0, HEADER.fields.minor[0]);
  out.writeUInt32LE(7, HEADER.fields.sectionCount[0]);
  out.writeBigUInt64LE(BigInt(out.length), HEADER.fields.fileSize[0]);
  return resealHeader(out);
}

// ---- The table of damaged files --------------------------------------------------------------

// A damaged copy: { label, cut } keeps the first cut bytes; { label, patch(bytes) } changes a copy
// in place; { label, file } is a path of its own. reason: what the refusal must say after
// "Cannot open snapshot <path>: " (a RegExp), or null where a changed byte of section data may
// also open when it is not verified.
function damageTable() {
  const { header: h, sections, tableEnd } = layout;
  const size = bytes.length;
  const cases = [];
  const truncated = (n) => new RegExp(`^file is truncated \\(${n} bytes, (header says ${size}|the header alone is ${HEADER.size})\\)$`);
  const cuts = new Map([[0, 'nothing (an empty file)'], [4, 'inside the magic'], [64, 'inside the header'], [HEADER.size, 'the end of the header'],
    [tableEnd - ENTRY.size / 2, 'inside the section table'], [tableEnd, 'the end of the section table']]);
  for (const s of sections) {
    cuts.set(s.offset, `the start of section ${s.name}`);
    if (s.length > 1) cuts.set(s.offset + Math.floor(s.length / 2), `the middle of section ${s.name}`);
  }
  cuts.set(size - 1, 'one byte short of the end');
  for (const [n, where] of [...cuts].sort((a, b) => a[0] - b[0])) {
    cases.push({ label: `cut at ${where} (${n} bytes)`, cut: n, reason: n < 8 ? /^(not a vecfuse snapshot \(bad magic\)|file is (empty|truncated).*)$/ : truncated(n) });
  }
  cases.push({ label: 'a byte more at the end', patch: (b) => Buffer.concat([b, Buffer.from([0])]), reason: /bytes, header says/ });

  const flip = (at) => (b) => { b[at] ^= 0xff; return b; };
  for (const s of sections) {
    if (s.length === 0) continue;
    const rnd = seeded(s.kind);
    const places = new Set([0, Math.floor(s.length / 2), s.length - 1]);
    while (places.size < Math.min(s.length, 11)) places.add(Math.floor(rnd() * s.length));
    for (const p of places) {
      cases.push({ label: `byte ${p} of section ${s.name} flipped`, patch: flip(s.offset + p), reason: new RegExp(`^checksum mismatch in section ${s.name}$`), data: true });
    }
  }
  // Records whose strings still lie inside their section but are cut elsewhere: a metadata text
  // that runs into the next document's strings, or stops short of its end.
  const docs = layout.byName.documents;
  for (const d of [0, 1, Math.floor(h.documents / 2), h.documents - 2]) {
    const at = docs.offset + d * RECORD.document + 32;
    for (const delta of [-7, 60, 200]) {
      cases.push({ label: `the metadata length of document ${d} changed by ${delta}`, patch: (b) => { b.writeUInt32LE(b.readUInt32LE(at) + delta, at); return b; },
        reason: new RegExp('^checksum mismatch in section documents$'), data: true });
    }
  }
  // Every byte of the header and the section table is guarded, verified or not.
  for (let at = 0; at < tableEnd; at++) {
    cases.push({ label: `byte ${at} of the ${at < HEADER.size ? 'header' : 'section table'} flipped`, patch: flip(at), reason: /./ });
  }

  const setU = (at, value, type) => (b) => {
    if (type === 'u16') b.writeUInt16LE(value, at);
    else if (type === 'u32') b.writeUInt32LE(value, at);
    else b.writeBigUInt64LE(BigInt(value), at);
    return b;
  };
  const sealed = (change) => (b) => resealHeader(change(b));
  const sealedReason = (reason) => reason;
  cases.push({ label: 'a foreign magic', patch: (b) => { b.write('SQLite f', 0, 'latin1'); return b; }, reason: /^not a vecfuse snapshot \(bad magic\)$/ });
  cases.push({ label: 'a zero-filled file of the same size', patch: (b) => b.fill(0), reason: /^not a vecfuse snapshot \(bad magic\)$/ });
  for (const [label, change] of [['', (x) => x], [', its checksum resealed', sealed((x) => x)]]) {
    cases.push({ label: `major version ${h.major + 1}${label}`, patch: (b) => change(setU(8, h.major + 1, 'u16')(b)), reason: new RegExp(`^format version ${h.major + 1}\\.${h.minor} is newer than this reader \\(${h.major}\\.x\\)$`) });
    cases.push({ label: `the other byte order's mark${label}`, patch: (b) => change(setU(12, 0x04030201, 'u32')(b)), reason: /^written on a big-endian machine$/ });
  }
  for (const s of sections) {
    const e = s.entry;
    cases.push({ label: `section ${s.name} starts past the end`, patch: sealed(setU(e + ENTRY.offset, Math.ceil(size / 64) * 64 + 64, 'u64')), reason: sealedReason(new RegExp(`^section ${s.name} runs past the end of the file$`)) });
    cases.push({ label: `section ${s.name} runs one byte past the end`, patch: sealed(setU(e + ENTRY.length, size - s.offset + 1, 'u64')), reason: sealedReason(new RegExp(`^section ${s.name} runs past the end of the file$`)) });
    cases.push({ label: `section ${s.name}'s offset plus length wraps around`, patch: sealed(setU(e + ENTRY.length, 2n ** 64n - BigInt(s.offset) + 64n, 'u64')), reason: sealedReason(new RegExp(`^section ${s.name} runs past the end of the file$`)) });
  }
  // Counts and sizes in the header that the sections cannot hold; refused before any record is read.
  {
    const F = HEADER.fields;
    for (const [label, at, type, value] of [
      ['one document more than the sections hold', F.documents[0], 'u64', h.documents + 1],
      ['2^40 documents', F.documents[0], 'u64', 2 ** 40],
      ['no documents but full sections', F.documents[0], 'u64', 0],
      ['a dimension whose embeddings do not fit their section', F.dimension[0], 'u64', h.dimension + 64],
      ['dimension 0', F.dimension[0], 'u64', 0],
      ['one term more than the sections hold', F.terms[0], 'u64', h.terms + 1],
      ['a section table of 2^32 - 1 entries', F.sectionCount[0], 'u32', 2 ** 32 - 1],
      ['a section table of 3 entries', F.sectionCount[0], 'u32', 3],
    ]) {
      cases.push({ label: `a header of ${label}`, patch: sealed(setU(at, value, type)), reason: /./ });
    }
    // Values outside their domain, the checksums computed again: refused by the structure
    // checks, verified or not, rather than scoring every document NaN or below those without
    // the term.
    for (const [name, value] of [['k1', NaN], ['b', Infinity], ['delta', -Infinity]]) {
      const at = F[name][0];
      cases.push({ label: `a header whose BM25 ${name} is ${value}`, patch: sealed((b) => { b.writeDoubleLE(value, at); return b; }), reason: /^BM25 parameters are not finite numbers \(k1 .*\)$/ });
    }
    const tc = layout.byName.term_counts;
    for (const [item, count] of [[0, -3], [Math.floor(tc.itemCount / 2), 0], [tc.itemCount - 1, -2147483648]]) {
      const at = tc.offset + item * RECORD.termCount + 4;
      cases.push({
        label: `term count ${item} set to ${count}, its section's checksum computed again`,
        patch: (b) => {
          b.writeInt32LE(count, at);
          b.writeBigUInt64LE(BigInt(`0x${xxh3(b.subarray(tc.offset, tc.offset + tc.length))}`), tc.entry + ENTRY.checksum);
          return resealHeader(b);
        },
        reason: new RegExp(`^section term_counts holds a count of ${count}, below 1$`),
      });
    }
    const { byName } = layout;
    cases.push({ label: 'section documents moved off its 64-byte alignment', patch: sealed(setU(byName.documents.entry + ENTRY.offset, byName.documents.offset + 8, 'u64')), reason: /aligned|past the end|checksum/ });
    cases.push({ label: 'section terms given the kind of section documents', patch: sealed(setU(byName.terms.entry + ENTRY.kind, byName.documents.kind, 'u32')), reason: /./ });

    // Filter columns whose records or values cannot be read: the section's checksum is computed
    // again, so that the structure checks are what refuses them, verified or not.
    const fc = byName.filter_columns;
    const resealed = (change) => (b) => {
      change(b);
      b.writeBigUInt64LE(BigInt(`0x${xxh3(b.subarray(fc.offset, fc.offset + fc.length))}`), fc.entry + ENTRY.checksum);
      return resealHeader(b);
    };
    const columns = readColumns(bytes, layout);
    const [category, tags] = columns;
    const field = (c, name) => c.record + 8 * COLUMN.indexOf(name);
    const docWith = (c, kind) => c.values.findIndex((v) => (kind === KIND.array ? Array.isArray(v) && v.length > 0 : typeof v === 'string'));
    const kindAt = (c, doc) => fc.offset + c.kindsOffset + doc;
    const payloadAt = (c, doc) => fc.offset + c.payloadsOffset + 8 * doc;
    const firstElement = fc.offset + tags.elementsOffset;
    const u64 = (at, value) => (b) => b.writeBigUInt64LE(BigInt(value), at);
    const column = (c) => `filter column ${columns.indexOf(c)}`;
    for (const [label, change, reason] of [
      ['more columns than the section holds', u64(fc.entry + ENTRY.itemCount, Math.floor(fc.length / RECORD.column) + 1), /^section filter_columns is too short for its \d+ columns$/],
      ['a path past the end of the section', u64(field(category, 'pathOffset'), fc.length - 2), /^filter column 0 has its path past the end of its section$/],
      ['two columns of one path', (b) => { u64(field(tags, 'pathOffset'), category.pathOffset)(b); u64(field(tags, 'pathLength'), category.pathLength)(b); }, /^filter column 1 repeats the path of another$/],
      ['payloads off their 8-byte alignment', u64(field(category, 'payloadsOffset'), category.payloadsOffset + 4), /^filter column 0 has an array that is not 8-byte aligned$/],
      ['kinds past the end of the section', u64(field(category, 'kindsOffset'), fc.length - COUNT + 1), /^filter column 0 has an array past the end of its section$/],
      ['an element table past the end of the section', u64(field(tags, 'elementCount'), 2 ** 40), /^filter column 1 has an array past the end of its section$/],
      ['dictionary bytes that overlap the parts after them', u64(field(category, 'stringBytesLength'), fc.length - category.stringBytesOffset), /^section filter_columns is too short for the arrays of its columns$/],
      ['a dictionary entry past its bytes', u64(fc.offset + category.stringsOffset + 8, category.stringBytesLength + 1), /^filter column 0 has a string past the end of its bytes$/],
      ['a value of kind 8', (b) => { b[kindAt(category, 3)] = 8; }, /^filter column 0 has a value of an unknown kind$/],
      ['a string number past the dictionary', u64(payloadAt(category, docWith(category, KIND.string)), category.stringCount), /^filter column 0 has a string past the end of its dictionary$/],
      ['an array past the element table', u64(payloadAt(tags, docWith(tags, KIND.array)), (2 ** 32) + tags.elementCount), /^filter column 1 has an array past the end of its element table$/],
      ['a missing value with a payload', (b) => { b[kindAt(category, 0)] = KIND.missing; u64(payloadAt(category, 0), 5)(b); }, /^filter column 0 has a payload for a value of a kind that has none$/],
      ['an array element of kind array', (b) => { b[firstElement] = KIND.array; }, /^filter column 1 has an array inside an array$/],
      ['an array element of kind 200', (b) => { b[firstElement] = 200; }, /^filter column 1 has a value of an unknown kind$/],
      ['an array element with a byte of padding set', (b) => { b[firstElement + 3] = 1; }, /^filter column 1 has an array element whose padding is not zero$/],
      ['an array element naming a string past the dictionary', u64(firstElement + 8, tags.stringCount + 7), /^filter column 1 has a string past the end of its dictionary$/],
    ]) {
      cases.push({ label: `filter columns: ${label}`, patch: resealed(change), reason });
    }
  }
  return cases;
}

// Opens every case in a child process, in both modes, verified or not, and when one opens asks
// it every kind of query. Each result is a line of JSON; a crash leaves the case it died in.
const CHILD = `
  const fs = require('node:fs');
  const { VectorStore } = require(${JSON.stringify(packageRoot)});
  const { answersOf } = require(${JSON.stringify(path.join(__dirname, 'snapshot_support.js'))});
  const [work, dim] = JSON.parse(fs.readFileSync(0, 'utf8'));
  (async () => {
    for (const { index, file, mode, verify } of work) {
      process.stdout.write(JSON.stringify({ index, started: true }) + '\\n');
      let line;
      try {
        const store = await VectorStore.open(file, { mode, verify });
        let answers = null;
        let queryError = null;
        try { answers = await answersOf(store, dim); } catch (e) { queryError = e.name + ': ' + e.message; }
        line = { index, opened: true, answers, queryError };
      } catch (e) {
        line = { index, opened: false, name: e.name, code: e.code, message: e.message };
      }
      process.stdout.write(JSON.stringify(line) + '\\n');
    }
  })();`;

// Results by index; a case the child died in is { index, crashed: <status or signal> }, and the
// cases after it go to a new child.
function runCases(work) {
  const done = new Map();
  let left = work;
  while (left.length) {
    const r = spawnSync(process.execPath, ['-e', CHILD], { input: JSON.stringify([left, DIM]), encoding: 'utf8', maxBuffer: 512 << 20, timeout: 240_000, env: childEnv });
    const lines = r.stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l));
    for (const l of lines) if (!l.started) done.set(l.index, l);
    if (r.status === 0 && lines.filter((l) => !l.started).length === left.length) break;
    const died = lines.filter((l) => l.started).map((l) => l.index).find((i) => !done.has(i));
    if (died === undefined) assert.fail(`the child ended with ${r.status ?? r.signal} before its first case: ${r.stderr.slice(-2000)}`);
    done.set(died, { index: died, crashed: r.signal ?? r.status, stderr: r.stderr.slice(-500) });
    left = left.filter((w) => !done.has(w.index));
  }
  return done;
}

describe('damaged files are refused with their reason, never a crash', () => {
  let cases;
  let results;
  before(() => {
    cases = damageTable();
    const work = [];
    cases.forEach((c, i) => {
      let file = c.file;
      if (!file) {
        file = path.join(dir, `case-${i}.vfs`);
        fs.writeFileSync(file, c.cut !== undefined ? bytes.subarray(0, c.cut) : c.patch(Buffer.from(bytes)));
      }
      c.path = file;
      for (const mode of MODES) for (const verify of [true, false]) work.push({ index: work.length, case: i, label: c.label, file, mode, verify });
    });
    results = runCases(work).values();
    results = [...results].map((r) => ({ ...r, ...work[r.index] }));
  });

  test('the undamaged file opens in both modes, verified or not, and answers as the saved store', () => {
    const r = runCases(MODES.flatMap((mode) => [true, false].map((verify, j) => ({ index: MODES.indexOf(mode) * 2 + j, label: 'good', file: good, mode, verify }))));
    assertAnswersAsSaved(r);
  });

  test('a newer minor version with a section of an unknown kind opens and answers as the saved store', () => {
    const file = path.join(dir, 'later-minor.vfs');
    fs.writeFileSync(file, withUnknownSection(bytes));
    const r = runCases(MODES.map((mode, index) => ({ index, label: 'later minor', file, mode, verify: true })));
    assertAnswersAsSaved(r);
  });

  test('term bounds that are no finite number of at least 0 are worked out again: the store answers as the saved one', () => {
    const tb = layout.byName.term_bounds;
    const odd = [NaN, -1, -0.5, Infinity, -Infinity];
    const changed = Buffer.from(bytes);
    for (let t = 0; t < layout.header.terms; t++) changed.writeDoubleLE(odd[t % odd.length], tb.offset + 8 * t);
    changed.writeBigUInt64LE(BigInt(`0x${xxh3(changed.subarray(tb.offset, tb.offset + tb.length))}`), tb.entry + ENTRY.checksum);
    const file = path.join(dir, 'odd-bounds.vfs');
    fs.writeFileSync(file, resealHeader(changed));
    const r = runCases(MODES.map((mode, index) => ({ index, label: 'odd bounds', file, mode, verify: true })));
    assertAnswersAsSaved(r);
  });

  test('a file of version 1.0, without filter columns, term bounds or posting counts, opens and answers as the saved store (its columns read on first use)', () => {
    const file = path.join(dir, 'version-1.0.vfs');
    const old = asVersion10(bytes);
    fs.writeFileSync(file, old);
    assert.deepEqual([readLayout(old).header.minor, readLayout(old).sections.map((s) => s.name)], [0, SECTION_NAMES.slice(0, 7)]);
    const r = runCases(MODES.flatMap((mode, m) => [true, false].map((verify, v) => ({ index: 2 * m + v, label: '1.0', file, mode, verify }))));
    assertAnswersAsSaved(r);
  });

  test('every damaged file: refused with "Cannot open snapshot <path>: <reason>", or a changed byte of data unverified', () => {
    const problems = [];
    for (const r of results) {
      const c = cases[r.case];
      const where = `${c.label} (${r.mode}, verify ${r.verify})`;
      if (r.crashed !== undefined) {
        problems.push(`${where}: the process ended with ${r.crashed}`);
        continue;
      }
      if (r.opened) {
        // Only a byte of section data that was not verified may pass; it still answers every query.
        if (!(c.data && !r.verify)) problems.push(`${where}: opened`);
        // A damaged metadata text is named, never a bare SyntaxError of the whole answer.
        else if (r.queryError && !/^Error: Cannot read the metadata of document "s\d+-\d+": its stored text is not JSON/.test(r.queryError)) problems.push(`${where}: a query failed with ${r.queryError}`);
        continue;
      }
      const prefix = `Cannot open snapshot ${c.path}: `;
      if (r.name !== 'Error' || r.code !== 'ERR_VECFUSE_SNAPSHOT' || !r.message.startsWith(prefix)) {
        problems.push(`${where}: ${r.name} ${r.code} ${JSON.stringify(r.message)}`);
        continue;
      }
      const reason = r.message.slice(prefix.length);
      if (c.data && !r.verify) continue; // refused by the structure checks: any reason
      if (!c.reason.test(reason)) problems.push(`${where}: reason ${JSON.stringify(reason)} is not ${c.reason}`);
    }
    assert.deepEqual(problems, []);
    assert.ok(results.length >= cases.length * 4);
  });

  test('a document whose stored metadata is not JSON: a query that returns it rejects naming it; metadata_json returns it as it is', async () => {
    // The metadata text of document 7 with its first colon made a semicolon, the checksums
    // computed again: every check of the file passes, verified or not.
    const d = 7;
    const docs = layout.byName.documents;
    const strings = layout.byName.strings;
    const record = docs.offset + d * RECORD.document;
    const start = strings.offset + Number(bytes.readBigUInt64LE(record)) + bytes.readUInt32LE(record + 24) + 1 + bytes.readUInt32LE(record + 28) + 1;
    const metadata = bytes.subarray(start, start + bytes.readUInt32LE(record + 32)).toString('utf8');
    const changed = Buffer.from(bytes);
    const colon = start + Buffer.from(metadata.slice(0, metadata.indexOf(':'))).length;
    changed[colon] = 0x3b;
    changed.writeBigUInt64LE(BigInt(`0x${xxh3(changed.subarray(strings.offset, strings.offset + strings.length))}`), strings.entry + ENTRY.checksum);
    const file = path.join(dir, 'bad-metadata.vfs');
    fs.writeFileSync(file, resealHeader(changed));
    const idAt = strings.offset + Number(bytes.readBigUInt64LE(record));
    const id = bytes.subarray(idAt, idAt + bytes.readUInt32LE(record + 24)).toString('utf8');
    for (const mode of MODES) {
      for (const verify of [true, false]) {
        const store = await VectorStore.open(file, { mode, verify });
        const everything = { vector: Float32Array.from({ length: DIM }, () => 1), k: COUNT };
        await assert.rejects(store.query(everything), (e) => {
          assert.equal(e.message, `Cannot read the metadata of document ${JSON.stringify(id)}: its stored text is not JSON (fields: ['metadata_json'] returns it as it is)`);
          assert.equal(e.cause.name, 'SyntaxError');
          return true;
        });
        const hits = await store.query({ ...everything, fields: ['metadata_json'] });
        assert.equal(hits.length, COUNT);
        assert.equal(hits.find((h) => h.id === id).metadata_json, metadata.replace(':', ';'));
        // Queries whose hits do not hold it answer as the saved store does.
        const others = { text: 'river', k: 5, where: { category: { ne: 'no such category' } } };
        const answer = await store.query(others);
        if (!answer.some((h) => h.id === id)) assert.deepEqual(answer, await saved.query(others));
      }
    }
  });

  test('a directory, a missing file and a file that cannot be read keep the system\'s code; a FIFO is no file', async (t) => {
    const cases = [
      [dir, ['EISDIR', 'ERR_VECFUSE_SNAPSHOT']],
      [path.join(dir, 'missing.vfs'), ['ENOENT']],
      [path.join(dir, 'missing-dir', 'x.vfs'), ['ENOENT']],
    ];
    for (const mode of MODES) {
      for (const [file, codes] of cases) {
        const error = await VectorStore.open(file, { mode }).then(() => null, (e) => e);
        assert.ok(error instanceof Error, `${file} (${mode}) opened`);
        assert.ok(codes.includes(error.code), `${file} (${mode}): code ${error.code}`);
        assert.ok(error.message.startsWith(`Cannot open snapshot ${file}: `), error.message);
      }
    }
    // A FIFO would make a plain open wait for a writer: it is refused at once (in a child, so
    // that a wait cannot hold up the suite).
    const fifo = path.join(dir, 'fifo.vfs');
    if (spawnSync('mkfifo', [fifo]).status === 0) {
      const r = spawnSync(process.execPath, ['-e', `
        const { VectorStore } = require(${JSON.stringify(packageRoot)});
        Promise.all(['map', 'read'].map((mode) => VectorStore.open(${JSON.stringify(fifo)}, { mode }).then(() => 'opened', (e) => e.code + ': ' + e.message)))
          .then((r) => process.stdout.write(JSON.stringify(r)));`], { encoding: 'utf8', timeout: 20_000, env: childEnv });
      assert.equal(r.signal, null, 'open of a FIFO did not return');
      assert.deepEqual(JSON.parse(r.stdout), Array(2).fill(`ERR_VECFUSE_SNAPSHOT: Cannot open snapshot ${fifo}: not a regular file`));
    } else {
      t.diagnostic('mkfifo is not available: a FIFO is not tried');
    }
    if (process.getuid && process.getuid() !== 0) {
      const locked = path.join(dir, 'locked.vfs');
      fs.copyFileSync(good, locked);
      fs.chmodSync(locked, 0);
      for (const mode of MODES) {
        const error = await VectorStore.open(locked, { mode }).then(() => null, (e) => e);
        assert.equal(error && error.code, 'EACCES');
      }
    } else {
      t.diagnostic('running as root: a file without read permission still reads, so EACCES is not tried');
    }
  });
});
