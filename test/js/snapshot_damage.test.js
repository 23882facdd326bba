'use strict';

// Damaged and foreign snapshot files. From the file's layout as docs/format.md describes it
// (snapshot_files.js) a table of damaged files is made (cut at every section boundary and
// inside every section, a byte flipped in every section, the header and the table, a foreign
// magic, a newer major version, the other byte order, sections past the end, counts the
// sections cannot hold), and each is opened in both modes, with and without verification, in a
// child process: every one is refused with an Error naming the file and the reason, or (a byte
// of section data, without verification) opens and answers every kind of query; none crashes.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { VectorStore, seeded, packageRoot } = require('./support');
const { xxh3 } = require('./snapshot_support');
const {
  DIM, COUNT, MODES, childEnv, HEADER, ENTRY, RECORD, COLUMN, KIND, readColumns, resealHeader, savedSnapshot, runCases,
} = require('./snapshot_files');

let dir;
let good;
let bytes;
let layout;
let saved;

before(async () => {
  ({ dir, good, bytes, layout, saved } = await savedSnapshot());
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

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
    // An empty last section starts where the file ends: no cut.
    if (s.offset < size) cuts.set(s.offset, `the start of section ${s.name}`);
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
