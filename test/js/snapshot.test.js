'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { VectorStore } = require('../..');
const { doc, storeWith, fixtureDir } = require('./support');

// The header fields that docs/format.md places at fixed offsets.
function readHeader(file) {
  const b = fs.readFileSync(file);
  return {
    magic: b.subarray(0, 8).toString('latin1'),
    major: b.readUInt16LE(8),
    minor: b.readUInt16LE(10),
    fileSize: Number(b.readBigUInt64LE(16)),
    dimension: Number(b.readBigUInt64LE(24)),
    documents: Number(b.readBigUInt64LE(32)),
    k1: b.readDoubleLE(56),
    b: b.readDoubleLE(64),
    delta: b.readDoubleLE(72),
    analyzer: b.subarray(80, 96).toString('latin1').replace(/\0+$/, ''),
    sections: b.readUInt32LE(100),
    length: b.length,
  };
}

const SMALL = [
  doc('a', 'Red apples and green pears', [1, 0, 0]),
  doc('b', 'A blue sky over the sea', [0, 1, 0]),
  doc('c', 'Green sea, blue apples', [0.5, 0.5, 0.1]),
];

test('save writes one file with the store\'s header, and nothing beside it', async (t) => {
  const dir = fixtureDir(t);
  const store = storeWith(SMALL);
  store.setBM25Parameters(0.9, 0.4, 0.5);
  const file = path.join(dir, 'small.vecfuse');
  assert.equal(await store.save(file), undefined);
  assert.deepEqual(fs.readdirSync(dir), ['small.vecfuse']);
  const h = readHeader(file);
  assert.deepEqual(
    { ...h },
    { magic: 'VECFUSE\0', major: 1, minor: 0, fileSize: h.length, dimension: 3, documents: 3, k1: 0.9, b: 0.4, delta: 0.5,
      analyzer: 'simple', sections: 7, length: h.length },
  );
  // Saving again replaces the file whole.
  await store.save(file);
  assert.deepEqual(fs.readdirSync(dir), ['small.vecfuse']);
});

test('save refuses an unfinalized store and reports system failures with their code', async (t) => {
  const dir = fixtureDir(t);
  const open = storeWith(SMALL, { finalize: false });
  await assert.rejects(open.save(path.join(dir, 'x')), { message: 'Store must be finalized before searching' });
  assert.deepEqual(fs.readdirSync(dir), []);

  const store = storeWith(SMALL);
  const missing = path.join(dir, 'no', 'such', 'x');
  await assert.rejects(store.save(missing), (e) => {
    assert.equal(e.code, 'ENOENT');
    assert.match(e.message, new RegExp(`^Cannot save snapshot ${missing}: No such file or directory$`));
    return true;
  });
  await assert.rejects(store.save(42), { name: 'TypeError', message: 'path must be a string' });
  // A receiver that is not a store throws at once, as with every other method.
  assert.throws(() => VectorStore.prototype.save.call({}, 'x'));
});

test('a save that the system refuses midway leaves the old file as it was', (t) => {
  const dir = fixtureDir(t);
  const file = path.join(dir, 'kept.vecfuse');
  // A child under a file size limit of 64 KiB (ulimit -f), which fails the larger save with
  // EFBIG as a full disk fails it with ENOSPC: it saves a small store, then a larger one over it.
  const script = `
    const fs = require('node:fs');
    const { VectorStore } = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
    process.on('SIGXFSZ', () => {});
    const small = new VectorStore(4);
    small.addDocument({ id: 'old', text: 'old', metadata: { embedding: [1, 0, 0, 0] } });
    small.finalize();
    const big = new VectorStore(4);
    for (let i = 0; i < 5000; i++) big.addDocument({ id: 'n' + i, text: 'new text ' + i, metadata: { embedding: [1, i, 0, 0] } });
    big.finalize();
    (async () => {
      const file = ${JSON.stringify(file)};
      await small.save(file);
      const before = fs.readFileSync(file);
      try {
        await big.save(file);
        console.log('{}');
      } catch (e) {
        console.log(JSON.stringify({ code: e.code, message: e.message, same: before.equals(fs.readFileSync(file)) }));
      }
    })();`;
  const r = spawnSync('bash', ['-c', 'ulimit -f 64 && exec "$0" -e "$1"', process.execPath, script], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout.trim());
  assert.equal(out.code, 'EFBIG');
  assert.equal(out.message, `Cannot save snapshot ${file}: File too large`);
  assert.equal(out.same, true);
  assert.deepEqual(fs.readdirSync(dir), ['kept.vecfuse']);
});
