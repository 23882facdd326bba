'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { VectorStore, runNode, packageRoot } = require('./support');

describe('module', () => {
  test('require gives the class and nothing else', () => {
    const mod = require('../..');
    assert.deepEqual(Object.keys(mod), ['VectorStore']);
    assert.equal(typeof mod.VectorStore, 'function');
    assert.equal(mod.VectorStore.name, 'VectorStore');
  });

  test('ESM import gives the same class', () => {
    const entry = JSON.stringify(path.join(packageRoot, 'index.mjs'));
    const script = `import(${entry}).then((m) => { const s = new m.VectorStore(2); process.stdout.write(String(s.size()) + ' ' + (m.VectorStore === VectorStore)); });`;
    const { status, stdout, stderr } = runNode(script);
    assert.equal(status, 0, stderr);
    assert.equal(stdout, '0 true');
  });

  test('the declarations name exactly the prototype methods', () => {
    const declared = fs.readFileSync(path.join(packageRoot, 'index.d.ts'), 'utf8');
    const body = declared.slice(declared.indexOf('export class VectorStore'));
    const names = [...body.matchAll(/^ {2}([a-zA-Z0-9]+)(?:<[^(]*>)?\(/gm)].map((m) => m[1]).filter((n) => n !== 'constructor');
    const own = Object.getOwnPropertyNames(VectorStore.prototype).filter((n) => n !== 'constructor');
    assert.deepEqual([...new Set(names)].sort(), own.sort());
  });

  test('the addon reads documents with the JavaScript of lib/native_helpers.js, handed over when it loads', () => {
    // Loaded on its own, without lib/addon.js, it refuses a document with a clear Error instead
    // of reading it some other way; loaded through the package, the same document is added.
    const addonPath = JSON.stringify(require.resolve('../../lib/addon'));
    const script = `
      const path = require('node:path');
      const root = ${JSON.stringify(packageRoot)};
      const bare = require(process.env.VECFUSE_ADDON ? path.resolve(process.env.VECFUSE_ADDON) : require('node-gyp-build').path(root));
      const doc = { id: 'a', text: 'x', metadata: { embedding: Array.from({ length: 32 }, (_, i) => i + 1) } };
      const store = new bare.VectorStore(32);
      try { store.addDocument(doc); process.stdout.write('added bare\\n'); } catch (e) { process.stdout.write(e.message + '\\n'); }
      const packaged = new (require(${addonPath}).VectorStore)(32);
      packaged.addDocument(doc);
      process.stdout.write(String(packaged.size()));`;
    const { status, stdout, stderr } = spawnSync(process.execPath, ['-e', script], { cwd: packageRoot, encoding: 'utf8' });
    assert.equal(stdout, 'vecfuse: the addon was loaded without its JavaScript helpers (load it through the package)\n1');
  });
});

describe('new VectorStore(dimension)', () => {
  test('calling the class without new throws a TypeError', () => {
    assert.throws(() => VectorStore(3), { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" });
  });

  for (const [label, args] of [
    ['no argument', []],
    ['a string of digits', ['384']],
    ['null', [null]],
    ['a boolean', [true]],
    ['an object', [{}]],
  ]) {
    test(`${label} is refused with a TypeError`, () => {
      assert.throws(() => new VectorStore(...args), { name: 'TypeError', message: /number/i });
    });
  }

  for (const [given, dimension] of [
    [384, 384],
    [384.9, 384],
    [0, 0],
    [-1, 4294967295],
    [NaN, 0],
    [2 ** 32 + 3, 3],
  ]) {
    test(`${given} gives a store of dimension ${dimension}`, () => {
      const store = new VectorStore(given);
      assert.equal(store.size(), 0);
      assert.equal(store.isFinalized(), false);
      // The dimension shows in what the store accepts: an embedding of exactly that length.
      if (dimension <= 8) {
        store.addDocument({ id: 'a', text: 't', metadata: { embedding: new Array(dimension).fill(1) } });
        assert.equal(store.size(), 1);
        assert.throws(() => store.addDocument({ id: 'b', text: 't', metadata: { embedding: new Array(dimension + 1).fill(1) } }),
          { message: 'Document add error: Embedding dimension mismatch' });
      }
    });
  }

  // The second argument is the options object (analyzers.test.js); arguments after it are ignored.
  test('extra constructor arguments are ignored', () => {
    for (const args of [[2, undefined, 'x', {}], [2, {}, 'x'], [2, { analyzer: 'simple' }, 5]]) {
      const store = new VectorStore(...args);
      assert.equal(store.size(), 0);
    }
  });
});

describe('methods', () => {
  test('a fresh store is empty and accepting', () => {
    const store = new VectorStore(3);
    assert.equal(store.size(), 0);
    assert.equal(store.isFinalized(), false);
    assert.equal(store.size(1, 2, 3), 0);
  });

  test('methods called on another object throw and run nothing', () => {
    // The host checks the receiver before the method runs ("Illegal invocation").
    const store = new VectorStore(2);
    for (const name of Object.getOwnPropertyNames(VectorStore.prototype).filter((n) => n !== 'constructor')) {
      assert.throws(() => VectorStore.prototype[name].call({}), Error, name);
      assert.throws(() => VectorStore.prototype[name].call(Object.create(VectorStore.prototype)), Error, name);
    }
    assert.throws(() => store.finalize.call({ size: 1 }), Error);
    assert.equal(store.isFinalized(), false);
  });

  test('methods are non-enumerable, non-writable, non-configurable own properties of the prototype', () => {
    assert.deepEqual(Object.keys(VectorStore.prototype), []);
    for (const name of Object.getOwnPropertyNames(VectorStore.prototype).filter((n) => n !== 'constructor')) {
      const d = Object.getOwnPropertyDescriptor(VectorStore.prototype, name);
      assert.equal(typeof d.value, 'function', name);
      assert.equal(d.enumerable, false, name);
      assert.equal(d.writable, false, name);
      assert.equal(d.configurable, false, name);
    }
    const store = new VectorStore(2);
    assert.throws(() => { 'use strict'; store.size = 5; }, TypeError);
    assert.equal(store.size(), 0);
  });

  test('setBM25Parameters refuses a missing or non-number argument', () => {
    const store = new VectorStore(2);
    for (const args of [[], [2], [2, '0.5'], [2, 0.5, null]]) {
      assert.throws(() => store.setBM25Parameters(...args), { name: 'TypeError' }, JSON.stringify(args));
    }
    store.setBM25Parameters(2, 0.5);
    store.setBM25Parameters(2, 0.5, 0, 'ignored');
  });
});

describe('memory', () => {
  test('stores keep no thread of their own and cost a few mappings and little resident memory each', () => {
    const script = `
      const fs = require('node:fs');
      const threads = () => Number(/Threads:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
      const maps = () => fs.readFileSync('/proc/self/maps', 'utf8').split('\\n').length;
      new VectorStore(8).finalize(); // the module's pool is started
      const t0 = threads(), m0 = maps(), r0 = process.memoryUsage.rss();
      const kept = [];
      for (let s = 0; s < 300; s++) kept.push(new VectorStore(384));
      const r1 = process.memoryUsage.rss();
      for (const store of kept) {
        for (let i = 0; i < 300; i++) store.addDocument({ id: 'd' + i, text: 'w x', metadata: { embedding: Array.from({ length: 384 }, (_, j) => j + i) } });
      }
      process.stdout.write(JSON.stringify({ t0, t1: threads(), maps: (maps() - m0) / 300, resident: (r1 - r0) / 300 }));`;
    const { status, stdout, stderr } = runNode(script);
    assert.equal(status, 0, stderr);
    const { t0, t1, maps, resident } = JSON.parse(stdout);
    assert.equal(t1, t0);
    assert.ok(maps <= 6, `${maps} mappings per store`);
    assert.ok(resident <= 1 << 20, `${resident} bytes per empty store`);
  });

  test('an empty store reserves nothing: 2,000 held at once and 100,000 made in a loop', () => {
    // Each empty store once reserved its whole slot table and an arena chunk, about 140 MiB of
    // address space and two mappings: a loop of new VectorStore(2) reached the system's map
    // limit near 57,700 stores, and then the process aborted. The table and the chunks now come
    // with the documents.
    const script = `
      const fs = require('node:fs');
      const maps = () => fs.readFileSync('/proc/self/maps', 'utf8').split('\\n').length;
      const size = () => Number(/VmSize:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
      new VectorStore(2).finalize(); // the module's pool is started
      const m0 = maps(), v0 = size();
      const held = [];
      for (let i = 0; i < 2000; i++) held.push(new VectorStore(2));
      const heldMaps = maps() - m0, heldSpace = size() - v0;
      held.length = 0;
      for (let i = 0; i < 100000; i++) new VectorStore(2);
      const s = new VectorStore(2);
      s.addDocument({ id: 'a', text: 'still working', metadata: { embedding: [1, 0] } });
      s.finalize();
      process.stdout.write(JSON.stringify({ heldMaps, heldSpace, found: s.searchBM25('working')[0].id }));`;
    const { status, signal, stdout, stderr } = runNode(script, { timeout: 300_000 });
    assert.equal(signal, null, stderr);
    assert.equal(status, 0, stderr);
    const { heldMaps, heldSpace, found } = JSON.parse(stdout);
    // (Under the sanitizers' allocator the mappings and the address space are its own.)
    if (!process.env.LD_PRELOAD) {
      assert.ok(heldMaps < 200, `2,000 empty stores added ${heldMaps} mappings`);
      assert.ok(heldSpace < 2 ** 31, `2,000 empty stores added ${heldSpace} bytes of address space`);
    }
    assert.equal(found, 'a');
  });

  test('a store the system has no memory for is refused with an Error, and the process goes on', { skip: Boolean(process.env.LD_PRELOAD) && 'address space is the sanitizer\'s' }, () => {
    // An empty store reserves nothing; its first document takes an arena chunk, which the
    // address-space limit refuses after some stores.
    const script = `
      const { VectorStore } = require(${JSON.stringify(packageRoot)});
      let kept = [], message = '';
      try {
        for (let i = 0; i < 1000; i++) {
          const store = new VectorStore(384);
          kept.push(store);
          store.addDocument({ id: 'd', text: 'words', metadata: { embedding: new Array(384).fill(1) } });
        }
      } catch (e) { message = e.constructor.name + ': ' + e.message; }
      const made = kept.length;
      kept = null;
      global.gc();
      setTimeout(() => {
        const s = new VectorStore(2);
        s.addDocument({ id: 'a', text: 'still working', metadata: { embedding: [1, 0] } });
        process.stdout.write(made + '|' + message + '|' + s.size());
      }, 20);
    `;
    const result = spawnSync('bash', ['-c', `ulimit -v 4000000 && exec "$0" --expose-gc -e "$1"`, process.execPath, script], { encoding: 'utf8' });
    assert.equal(result.status, 0, result.stderr);
    const [made, message, size] = result.stdout.split('|');
    assert.ok(Number(made) >= 1 && Number(made) < 1000, `made ${made}`);
    assert.equal(message, 'Error: Document add error: Memory allocation failed');
    assert.equal(size, '1');
  });

  test('dropped stores are collected without an explicit gc', () => {
    // Each store reports its native memory to V8, so a loop that drops stores gets them
    // collected; without that the process would hold every store's mappings.
    const script = `
      let collected = 0;
      const registry = new FinalizationRegistry(() => { collected++; });
      for (let i = 0; i < 400; i++) {
        const s = new VectorStore(8);
        s.addDocument({ id: 'x', text: 'some words here', metadata: { embedding: [1, 2, 3, 4, 5, 6, 7, 8] } });
        registry.register(s, i);
      }
      setTimeout(() => { process.stdout.write(String(collected)); }, 50);
    `;
    const { status, stdout, stderr } = runNode(script);
    assert.equal(status, 0, stderr);
    assert.ok(Number(stdout) > 0, `collected ${stdout} of 400`);
  });

  test('a synchronous loop that fills and drops stores gets their memory back before it ends', () => {
    // Finalizers run only when the event loop turns; a loop that never yields once held the
    // native memory of every store it had dropped (400 stores: about 340 stores' worth of peak
    // resident memory). The memory of a store that a collection found unreachable is now
    // freed when the next store is made. A store's cost is measured in the same process, from
    // stores kept alive.
    const script = `
      const fs = require('node:fs');
      const bytes = (key) => Number(new RegExp(key + ':\\\\s+(\\\\d+)').exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
      const docs = [];
      for (let d = 0; d < 500; d++) {
        docs.push({ id: 'd' + d, text: 'word' + (d % 50) + ' other' + (d % 7) + ' number ' + d,
          metadata: { embedding: Array.from({ length: 64 }, (_, j) => Math.sin(d + j)) } });
      }
      const filled = () => { const s = new VectorStore(64); for (const doc of docs) s.addDocument(doc); s.finalize(); return s; };
      let before = bytes('VmRSS');
      const kept = [];
      for (let i = 0; i < 40; i++) kept.push(filled());
      const perStore = (bytes('VmRSS') - before) / kept.length;
      kept.length = 0;
      before = bytes('VmHWM');
      for (let i = 0; i < 400; i++) filled().searchBM25('word3');
      process.stdout.write(JSON.stringify({ perStore, stores: (bytes('VmHWM') - before) / perStore }));`;
    // Under AddressSanitizer, freed memory waits in its quarantine (256 MiB) before it is
    // reused, which would count as memory the loop still holds.
    const env = { ...process.env, ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'quarantine_size_mb=0'].filter(Boolean).join(':') };
    const { status, stdout, stderr } = runNode(script, { timeout: 120000, env });
    assert.equal(status, 0, stderr);
    const { perStore, stores } = JSON.parse(stdout);
    assert.ok(perStore > 256 * 1024, `a store of 500 documents holds ${perStore} bytes`);
    assert.ok(stores < 100, `the loop's peak grew by ${stores.toFixed(1)} stores' worth`);
  });
});
