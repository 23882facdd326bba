'use strict';

// Snapshot files for the tests that read, change and damage them: the file as docs/format.md lays
// it out (its header, section table, records and filter columns, read here from that document
// so that the document is held to the files the store writes), copies of it as other versions of
// the format lay it out, the saved store and its file, and opening files in a child process,
// where a crash ends the child and not the suite.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { packageRoot } = require('./support');
const { seededStore, answersOf, xxh3 } = require('./snapshot_support');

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
const SECTION_NAMES = ['embeddings', 'documents', 'strings', 'term_counts', 'terms', 'term_bytes', 'postings', 'filter_columns', 'term_bounds', 'posting_counts', 'screen'];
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

// The file cut before section first, as a writer of minor version minor laid it out: the sections
// from first on (the last ones) left out, the table as many entries shorter.
function withoutSectionsFrom(original, first, minor) {
  const { byName, sections } = readLayout(original);
  const from = sections.findIndex((s) => s.name === first);
  const last = sections[sections.length - 1];
  assert.equal(last.name, 'screen');
  assert.equal(last.offset + Math.ceil(last.length / 64) * 64, original.length, 'screen is the last section');
  const out = Buffer.from(original.subarray(0, byName[first].offset));
  out.fill(0, byName[first].entry, last.entry + ENTRY.size);
  out.writeUInt16LE(minor, HEADER.fields.minor[0]);
  out.writeUInt32LE(from, HEADER.fields.sectionCount[0]);
  out.writeBigUInt64LE(BigInt(out.length), HEADER.fields.fileSize[0]);
  return resealHeader(out);
}

// The file as a writer of 1.0 laid it out: no filter columns, term bounds, posting counts or
// screen (the last four sections), minor version 0.
function asVersion10(original) {
  assert.deepEqual(readLayout(original).sections.slice(7).map((s) => s.name), ['filter_columns', 'term_bounds', 'posting_counts', 'screen']);
  return withoutSectionsFrom(original, 'filter_columns', 0);
}

// The file as a writer of 1.1 laid it out: no screen (the last section) and no capacity in the
// header, minor version 1.
function asVersion11(original) {
  const out = withoutSectionsFrom(original, 'screen', 1);
  out.writeBigUInt64LE(0n, 112);  // the capacity of 1.2, reserved and 0 before
  return resealHeader(out);
}

// ---- The saved store and its file ------------------------------------------------------------

// The seeded store of SEED, COUNT documents of dimension DIM, saved into a new folder of the
// system's temporary folder: { dir, good (the file's path), bytes, layout, saved (the store),
// expected (its answers, as answersOf gives them) }.
async function savedSnapshot() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vecfuse-damage-'));
  const saved = await seededStore({ seed: SEED, count: COUNT, dim: DIM, analyzer: 'english' });
  // An array field's column too, so that the file holds an element table.
  await saved.query({ text: 'river', k: 1, where: { tags: 'news' } });
  const good = path.join(dir, 'good.vfs');
  await saved.save(good);
  const bytes = fs.readFileSync(good);
  return { dir, good, bytes, layout: readLayout(bytes), saved, expected: await answersOf(saved, DIM) };
}

// ---- Opening files in a child process --------------------------------------------------------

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

// Every case of a run of them opened its file and answered as expected (the saved store's answers).
function assertAnswersAsSaved(r, expected) {
  for (const line of r.values()) {
    assert.equal(line.opened, true, line.message);
    assert.equal(line.queryError, null);
    assert.deepEqual(line.answers, JSON.parse(JSON.stringify(expected)));
  }
}

module.exports = {
  DIM, COUNT, SEED, MODES, childEnv, HEADER, ENTRY, SECTION_NAMES, RECORD, COLUMN, KIND,
  read, readLayout, readColumns, resealHeader, withUnknownSection, asVersion10, asVersion11, savedSnapshot, runCases,
  assertAnswersAsSaved,
};
