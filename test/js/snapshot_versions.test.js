'use strict';

// Files that open, in both modes, verified or not, in a child process, and answer as the saved
// store: the undamaged file, and files this build reads but does not write (a newer minor
// version with a section of a kind this reader does not know, term bounds to be worked out
// again, a file of version 1.0).

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { xxh3 } = require('./snapshot_support');
const {
  MODES, ENTRY, SECTION_NAMES, readLayout, resealHeader, withUnknownSection, asVersion10, savedSnapshot, runCases,
  assertAnswersAsSaved,
} = require('./snapshot_files');

let dir;
let good;
let bytes;
let layout;
let expected;

before(async () => {
  ({ dir, good, bytes, layout, expected } = await savedSnapshot());
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

describe('files of other versions and undamaged variants open and answer as the saved store', () => {
  test('the undamaged file opens in both modes, verified or not, and answers as the saved store', () => {
    const r = runCases(MODES.flatMap((mode) => [true, false].map((verify, j) => ({ index: MODES.indexOf(mode) * 2 + j, label: 'good', file: good, mode, verify }))));
    assertAnswersAsSaved(r, expected);
  });

  test('a newer minor version with a section of an unknown kind opens and answers as the saved store', () => {
    const file = path.join(dir, 'later-minor.vfs');
    fs.writeFileSync(file, withUnknownSection(bytes));
    const r = runCases(MODES.map((mode, index) => ({ index, label: 'later minor', file, mode, verify: true })));
    assertAnswersAsSaved(r, expected);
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
    assertAnswersAsSaved(r, expected);
  });

  test('a file of version 1.0, without filter columns, term bounds or posting counts, opens and answers as the saved store (its columns read on first use)', () => {
    const file = path.join(dir, 'version-1.0.vfs');
    const old = asVersion10(bytes);
    fs.writeFileSync(file, old);
    assert.deepEqual([readLayout(old).header.minor, readLayout(old).sections.map((s) => s.name)], [0, SECTION_NAMES.slice(0, 7)]);
    const r = runCases(MODES.flatMap((mode, m) => [true, false].map((verify, v) => ({ index: 2 * m + v, label: '1.0', file, mode, verify }))));
    assertAnswersAsSaved(r, expected);
  });
});
