'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { VectorStore, fixtureDir, runNode, runUnderAddressLimit, stderrLines } = require('./support');

const LOADERS = ['loadDir', 'loadDirMMap', 'loadDirAdaptive'];
const MMAP_THRESHOLD = 5242880;
const BOM = '\ufeff';

// One document as JSON text, dimension 3.
function docJson(id, { text = `body of ${id}`, embedding = [1, 2, 3], key = 'text' } = {}) {
  return JSON.stringify({ id, [key]: text, metadata: { embedding } });
}
const arrayOf = (...docs) => `[${docs.join(',')}]`;

// Every stored document's id, sorted (a vector search with k above the size returns them all).
function ids(store) {
  if (store.size() === 0) return [];
  return store.searchVector(new Float32Array([1, 1, 1]), store.size() + 1, false).map((r) => r.id).sort();
}

// Runs one load in a child process (diagnostics are written by native code to fd 2) and returns
// the sorted ids, the size and the standard error lines.
function loadInChild(method, dir, { cwd, timeout = 60000 } = {}) {
  const script = `
    const s = new VectorStore(3);
    let thrown = null;
    try { s.${method}(${JSON.stringify(dir)}); } catch (e) { thrown = e.message; }
    const ids = s.size() ? s.searchVector(new Float32Array([1, 1, 1]), s.size() + 1, false).map((r) => r.id).sort() : [];
    process.stdout.write(JSON.stringify({ ids, size: s.size(), finalized: s.isFinalized(), thrown }));`;
  const { status, stdout, stderr, signal } = runNode(script, { timeout, ...(cwd ? { cwd } : {}) });
  assert.equal(status, 0, `child ended with ${status ?? signal}: ${stderr}`);
  return { ...JSON.parse(stdout), lines: stderrLines(stderr) };
}

const sortedLines = (lines) => [...lines].sort();

describe('loadDir, loadDirMMap, loadDirAdaptive', () => {
  test('each loads the .json files of a directory, returns undefined and finalizes', (t) => {
    const dir = fixtureDir(t, {
      'a.json': arrayOf(docJson('a1'), docJson('a2')),
      'b.b.json': docJson('b'),
      'c.JSON': docJson('not-taken-1'),
      'c.json.bak': docJson('not-taken-2'),
      '.json': docJson('not-taken-3'),
      'plain': docJson('not-taken-4'),
      'nested/d.json': docJson('not-taken-5'),
    });
    for (const method of LOADERS) {
      const store = new VectorStore(3);
      assert.equal(store[method](dir), undefined, method);
      assert.equal(store.isFinalized(), true, method);
      assert.deepEqual(ids(store), ['a1', 'a2', 'b'], method);
    }
  });

  test('a path that is not a string throws a TypeError and loads nothing', (t) => {
    const dir = fixtureDir(t, { 'a.json': docJson('a') });
    for (const method of LOADERS) {
      for (const args of [[], [42], [{ toString: () => dir }], [Buffer.from(dir)], [null]]) {
        const store = new VectorStore(3);
        assert.throws(() => store[method](...args), TypeError, `${method}(${args.map(String)})`);
        assert.equal(store.isFinalized(), false);
        assert.equal(store.size(), 0);
      }
    }
  });

  test('a directory that cannot be listed throws an Error naming it and leaves the store open', (t) => {
    const dir = fixtureDir(t, { 'file.json': docJson('f') });
    const cases = [
      [path.join(dir, 'missing'), 'No such file or directory'],
      [path.join(dir, 'file.json'), 'Not a directory'],
      ['', 'No such file or directory'],
    ];
    for (const method of LOADERS) {
      for (const [target, reason] of cases) {
        const store = new VectorStore(3);
        assert.throws(() => store[method](target), (e) => {
          assert.equal(e.constructor, Error);
          assert.equal(e.message, `Cannot list directory ${target}: ${reason}`);
          return true;
        });
        assert.equal(store.isFinalized(), false);
        // The store still accepts documents and a later load.
        store.addDocument({ id: 'x', text: 'x', metadata: { embedding: [1, 0, 0] } });
        store[method](dir);
        assert.deepEqual(ids(store), ['f', 'x']);
      }
    }
  });

  test('the store is finalized once: a second load adds nothing and says nothing', (t) => {
    const first = fixtureDir(t, { 'a.json': docJson('a') });
    const second = fixtureDir(t, { 'b.json': docJson('b'), 'empty.json': '' });
    for (const method of LOADERS) {
      const script = `
        const s = new VectorStore(3);
        s.${method}(${JSON.stringify(first)});
        process.stderr.write('--\\n');
        for (const m of ${JSON.stringify(LOADERS)}) s[m](${JSON.stringify(second)});
        s.${method}(${JSON.stringify(path.join(second, 'missing'))});
        process.stdout.write(String(s.size()));`;
      const { status, stdout, stderr } = runNode(script);
      assert.equal(status, 0, stderr);
      assert.equal(stdout, '1');
      const after = stderr.slice(stderr.indexOf('--\n') + 3);
      assert.equal(after, '', method);
    }
  });

  test('an empty directory, or one without .json files, finalizes silently', (t) => {
    for (const files of [{}, { 'a.txt': docJson('a'), 'b.JSON': docJson('b') }]) {
      const dir = fixtureDir(t, files);
      for (const method of LOADERS) {
        const r = loadInChild(method, dir);
        assert.deepEqual(r, { ids: [], size: 0, finalized: true, thrown: null, lines: [] }, method);
      }
    }
  });
});

describe('file contents', () => {
  // What each file adds and which lines it prints, the same under all loaders (none of the
  // JavaScript loaders prints hint lines). Lines use {P} for the file's path.
  const cases = [
    { name: 'empty array', content: '[]', ids: [], lines: [] },
    { name: 'array', content: arrayOf(docJson('a1'), docJson('a2')), ids: ['a1', 'a2'], lines: [] },
    { name: 'non-objects skipped', content: `[${docJson('n1')}, 5, "x", null, [], ${docJson('n2')}]`, ids: ['n1', 'n2'], lines: [] },
    { name: 'pretty object', content: JSON.stringify(JSON.parse(docJson('o')), null, 2), ids: ['o'], lines: [] },
    { name: 'number', content: '42', ids: [], lines: [] },
    { name: 'string', content: '"doc"', ids: [], lines: [] },
    { name: 'null', content: 'null', ids: [], lines: [] },
    { name: 'empty', content: '', ids: [], lines: ['Error parsing {P}: EMPTY: no JSON found'] },
    { name: 'white space', content: ' \n\t ', ids: [], lines: ['Error parsing {P}: EMPTY: no JSON found'] },
    {
      name: 'unclosed array',
      content: `[${docJson('u')}`,
      ids: [],
      lines: ['Error getting array from {P}: INCOMPLETE_ARRAY_OR_OBJECT: JSON document ended early in the middle of an object or array.'],
    },
    {
      name: 'text after array',
      content: `[${docJson('t')}] x`,
      ids: [],
      lines: ['Error getting array from {P}: INCOMPLETE_ARRAY_OR_OBJECT: JSON document ended early in the middle of an object or array.'],
    },
    { name: 'bom array', content: BOM + arrayOf(docJson('bom1'), docJson('bom2')), ids: ['bom1', 'bom2'], lines: [] },
    { name: 'bom object', content: BOM + docJson('bom3'), ids: ['bom3'], lines: [] },
    {
      name: 'second document lacks its text',
      content: arrayOf(docJson('m1'), JSON.stringify({ id: 'm2', metadata: { embedding: [1, 2, 3] } }), docJson('m3')),
      ids: ['m1', 'm3'],
      lines: ["Missing required field 'text' or 'content'", 'Error adding document from {P}: JSON field not found'],
    },
    {
      name: 'wrong dimension',
      content: arrayOf(docJson('w1', { embedding: [1, 2] }), docJson('w2')),
      ids: ['w2'],
      lines: ['Wrong embedding dimension: expected 3, got 2', 'Error adding document from {P}: Embedding dimension mismatch'],
    },
    {
      name: 'two objects',
      content: docJson('two1') + '\n' + docJson('two2'),
      ids: ['two1'],
      lines: ['Error parsing {P}: TRAILING_CONTENT: Unexpected trailing content in the JSON input.'],
    },
    {
      name: 'missing comma between elements',
      content: `[${docJson('mc1')} ${docJson('mc2')}]`,
      ids: ['mc1'],
      lines: ['Error parsing {P}: TAPE_ERROR: The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.'],
    },
    {
      name: 'object not closed',
      content: docJson('nc').slice(0, -3),
      ids: [],
      lines: ['Error parsing {P}: INCOMPLETE_ARRAY_OR_OBJECT: JSON document ended early in the middle of an object or array.'],
    },
    {
      // Ends in the metadata's brace: the document is read, then the broken root is reported.
      name: 'object without its last brace',
      content: docJson('lb').slice(0, -1),
      ids: ['lb'],
      lines: ['Error parsing {P}: TAPE_ERROR: The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.'],
    },
    // Content before the root is no JSON value: the file is reported, not taken for a scalar.
    ...[
      ['comment before the root', `// c\n${docJson('pre1')}`],
      ['word before the root', `garbage ${docJson('pre2')}`],
      ['script around the root', `var x = ${docJson('pre3')};`],
      ['zero byte before the root', `\0${docJson('pre4')}`],
      ['two byte-order marks', BOM + BOM + docJson('pre5')],
    ].map(([name, content]) => ({
      name,
      content,
      ids: [],
      lines: ['Error parsing {P}: TAPE_ERROR: The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.'],
    })),
    { name: 'scalar before the root', content: `42 ${docJson('pre6')}`, ids: [], lines: ['Error parsing {P}: TRAILING_CONTENT: Unexpected trailing content in the JSON input.'] },
    {
      // Beyond the float range: refused as a number out of range, not stored as an infinity.
      name: 'embedding values beyond the float range',
      content: arrayOf(
        docJson('big1', { embedding: [1e39, 0, 0] }),
        docJson('big2', { embedding: [0, 3.5e38, 0] }),
        docJson('big3', { embedding: [0, 0, -1.5e308] }),
        docJson('big4', { embedding: [3.4028234e38, -3.4028234e38, 1] }),
      ),
      ids: ['big4'],
      lines: Array(3).fill('Error adding document from {P}: JSON number out of range'),
    },
  ];

  for (const method of LOADERS) {
    test(`${method}: every case in one directory`, (t) => {
      const files = {};
      cases.forEach((c, i) => { files[`case-${i}.json`] = c.content; });
      const dir = fixtureDir(t, files);
      const r = loadInChild(method, dir);
      const wantIds = cases.flatMap((c) => c.ids).sort();
      const wantLines = cases.flatMap((c, i) => c.lines.map((l) => l.replace('{P}', path.join(dir, `case-${i}.json`))));
      if (method !== 'loadDirMMap') wantLines.push(`Adaptive loader: ${cases.length} files via mmap, 0 files via standard`);
      assert.deepEqual(r.ids, wantIds);
      assert.deepEqual(sortedLines(r.lines), sortedLines(wantLines));
      // A document's own line comes before the loader's line for it.
      const own = r.lines.indexOf("Missing required field 'text' or 'content'");
      const loader = r.lines.findIndex((l) => l.startsWith('Error adding document from') && l.endsWith('JSON field not found'));
      assert.ok(own >= 0 && own < loader, r.lines.join('\n'));
    });
  }

  test('each body is its "text", or its "content" without one, whatever file a thread reads first', (t) => {
    // Files of documents under one key or the other, and one mixing both: every load, under
    // every loader, stores all of them with the body each one carries.
    const files = {};
    const bodies = new Map();
    for (let f = 0; f < 8; f++) {
      const docs = [];
      for (let d = 0; d < 10; d++) {
        const id = `k${f}-${d}`;
        const key = f === 7 ? (d % 2 ? 'content' : 'text') : (f % 2 ? 'content' : 'text');
        docs.push(docJson(id, { key, text: `${key} body ${id}` }));
        bodies.set(id, `${key} body ${id}`);
      }
      files[`part-${f}.json`] = arrayOf(...docs);
    }
    files['both.json'] = JSON.stringify({ id: 'both', content: 'the content', text: 'the text', metadata: { embedding: [1, 2, 3] } });
    bodies.set('both', 'the text');
    const want = [...bodies.keys()].sort();
    const dir = fixtureDir(t, files);
    for (const method of LOADERS) {
      for (let round = 0; round < 3; round++) {
        const store = new VectorStore(3);
        store[method](dir);
        const hits = store.searchVector(new Float32Array([1, 1, 1]), store.size() + 1, false);
        assert.deepEqual(hits.map((h) => h.id).sort(), want, method);
        for (const h of hits) assert.equal(h.text, bodies.get(h.id), method);
        // Both kinds are in the keyword index.
        assert.equal(store.searchBM25('body').length, want.length - 1, method);
      }
    }
  });
});

describe('reading files', () => {
  test('entries that are no regular file: one line each, alike in every loader, and no wait', (t) => {
    const dir = fixtureDir(t, { 'good.json': docJson('g'), 'empty.json': '', target: docJson('l') });
    const P = (name) => path.join(dir, name);
    fs.mkdirSync(P('sub.json'));
    fs.symlinkSync(P('nowhere'), P('dangling.json'));
    fs.symlinkSync(P('loop.json'), P('loop.json'));
    fs.symlinkSync(P('target'), P('link.json'));
    const fifo = spawnSync('mkfifo', [P('fifo.json')]);
    assert.equal(fifo.status, 0, String(fifo.stderr));
    const kinds = [['sub.json', 'directory'], ['dangling.json', 'dangling link'], ['loop.json', 'link loop'], ['fifo.json', 'FIFO']];
    const lines = [
      ...kinds.map(([name, kind]) => `Error opening ${P(name)}: not a regular file (${kind})`),
      `Error parsing ${P('empty.json')}: EMPTY: no JSON found`,
    ];
    for (const method of LOADERS) {
      // A FIFO once kept loadDirMMap waiting for a writer: the child has 20 s.
      const r = loadInChild(method, dir, { timeout: 20000 });
      assert.deepEqual(r.ids, ['g', 'l'], method);
      const expected = method === 'loadDirMMap' ? lines : [...lines, 'Adaptive loader: 3 files via mmap, 0 files via standard'];
      assert.deepEqual(sortedLines(r.lines), sortedLines(expected), method);
    }
  });

  test('the adaptive loader maps files below 5 MiB and streams the others', (t) => {
    // Two files of exactly 5,242,879 and 5,242,880 bytes: one document each, padded with spaces.
    const sized = (id, size) => {
      const json = arrayOf(docJson(id));
      return json + ' '.repeat(size - Buffer.byteLength(json));
    };
    const dir = fixtureDir(t, { 'below.json': sized('below', MMAP_THRESHOLD - 1), 'at.json': sized('at', MMAP_THRESHOLD) });
    assert.equal(fs.statSync(path.join(dir, 'below.json')).size, MMAP_THRESHOLD - 1);
    assert.equal(fs.statSync(path.join(dir, 'at.json')).size, MMAP_THRESHOLD);
    for (const method of LOADERS) {
      const r = loadInChild(method, dir);
      assert.deepEqual(r.ids, ['at', 'below'], method);
      assert.deepEqual(r.lines, method === 'loadDirMMap' ? [] : ['Adaptive loader: 1 files via mmap, 1 files via standard'], method);
    }
  });

  test('more files than the queue has slots: every document once, under every loader', (t) => {
    const files = {};
    const want = [];
    for (let f = 0; f < 1500; f++) {
      const docs = [];
      for (let d = 0; d < (f % 3) + 1; d++) {
        const id = `f${f}-${d}`;
        docs.push(docJson(id, { text: `w${f % 17} w${d} shared`, embedding: [1 + (f % 5), d, 1] }));
        want.push(id);
      }
      files[`part-${f}.json`] = f % 2 ? arrayOf(...docs) : (docs.length === 1 ? docs[0] : arrayOf(...docs));
    }
    want.sort();
    const dir = fixtureDir(t, files);
    for (const method of LOADERS) {
      const store = new VectorStore(3);
      store[method](dir);
      assert.deepEqual(ids(store), want, method);
      // The keyword index saw every document: "shared" is in each body.
      assert.equal(store.searchBM25('shared').length, want.length, method);
    }
  });

  test('a relative path is resolved against the working directory and printed as given', (t) => {
    const root = fixtureDir(t, { 'docs/a.json': docJson('a'), 'docs/empty.json': '' });
    for (const method of ['loadDir', 'loadDirMMap']) {
      const r = loadInChild(method, 'docs', { cwd: root });
      assert.deepEqual(r.ids, ['a']);
      assert.ok(r.lines.includes('Error parsing docs/empty.json: EMPTY: no JSON found'), r.lines.join('\n'));
    }
  });
});

describe('resource limits', () => {
  // A corpus loaded in a child process under an address-space limit that the parent sets
  // (prlimit --pid) once the child has started and warmed its JavaScript heap, a little above
  // what it uses then: files and documents are refused for want of memory, each with its line,
  // but the process goes on, the searches run over whole documents only, and none is lost
  // without a line. Before, a document refused for want of memory left a slot without an
  // embedding, and the next search crashed.
  // Two shapes: a few files of long documents, and many files of short ones (100,000 documents).
  const FEW = { FILES: 4, PER_FILE: 2200, FILLER: 700 };
  const MANY = { FILES: 20, PER_FILE: 5000, FILLER: 4 };
  const { FILES, PER_FILE } = FEW;
  const DIMENSION = 32;
  function corpus({ FILES, PER_FILE, FILLER } = FEW) {
    const filler = 'filler '.repeat(FILLER);
    const files = {};
    for (let f = 0; f < FILES; f++) {
      const docs = [];
      for (let d = 0; d < PER_FILE; d++) {
        const embedding = Array.from({ length: DIMENSION }, (_, j) => ((f * 31 + d * 7 + j) % 13) - 6 + 0.25);
        docs.push(docJson(`r${f}-${d}`, { text: `common uniq${f}x${d} ${filler}`, embedding }));
      }
      files[`part-${f}.json`] = arrayOf(...docs);
    }
    return files;
  }
  const script = (dir, method = 'loadDir', { FILES, PER_FILE } = FEW) => `
    const { VectorStore } = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
    const fs = require('node:fs');
    const vmSize = () => Number(/VmSize:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
    const s = new VectorStore(${DIMENSION});
    // The JavaScript heap grown ahead, so that the load, not the heap, meets the limit.
    let junk = [];
    for (let i = 0; i < 200000; i++) junk.push({ i, s: 'x' + i });
    junk = null;
    process.stdout.write('ready ' + vmSize() + '\\n');
    process.stdin.once('data', () => {
      s.${method}(${JSON.stringify(dir)});
      const n = s.size();
      const nearest = s.searchVector(new Float32Array(${DIMENSION}).fill(1), 10, false).length;
      // A sample of the documents, found by their own word: whole, or absent.
      let whole = true;
      let found = 0;
      for (let f = 0; f < ${FILES}; f++) {
        for (const d of [0, 1, ${PER_FILE} - 1, 1234]) {
          const hits = s.searchBM25('uniq' + f + 'x' + d);
          if (hits.length === 0) continue;
          found += 1;
          const h = hits[0];
          whole &&= hits.length === 1 && h.id === 'r' + f + '-' + d && h.text.startsWith('common uniq' + f + 'x' + d + ' filler')
            && JSON.parse(h.metadata_json).embedding.length === ${DIMENSION};
        }
      }
      process.stdout.write(JSON.stringify({ n, nearest, whole, found }) + '\\n');
      process.exit(0);
    });`;
  const known = [
    /^Error (mapping file|opening|reading|getting size of) .+: .+$/,
    /^Error parsing .+: .+$/,
    /^Error adding document from .+: .+$/,
    /^Error indexing a document: Memory allocation failed$/,
    /^Adaptive loader: \d+ files via mmap, \d+ files via standard$/,
  ];

  test('a load takes address space in proportion to its files and threads', (t) => {
    // Every parse thread once sized its parser for 512 MiB files when it started: 40 GiB and
    // more of address space for a corpus of megabytes. Now each parser is sized to the largest
    // file it meets; what a thread takes beyond that (its stack, its allocator's heap) is
    // bounded by 160 MiB here.
    const dir = fixtureDir(t, corpus());
    // A load starts a parse thread per processor the system has online, which under a CPU
    // affinity mask can be more than availableParallelism() counts.
    const threads = Math.max(os.cpus().length, os.availableParallelism ? os.availableParallelism() : 0);
    const r = runNode(`
      const fs = require('node:fs');
      const peak = () => Number(/VmPeak:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
      const s = new VectorStore(${DIMENSION});
      const before = peak();
      s.loadDir(${JSON.stringify(dir)});
      process.stdout.write(JSON.stringify({ size: s.size(), growth: peak() - before }));`, { timeout: 120000 });
    assert.equal(r.status, 0, r.stderr);
    const { size, growth } = JSON.parse(r.stdout);
    assert.equal(size, FILES * PER_FILE);
    const MiB = 1 << 20;
    assert.ok(growth < threads * 160 * MiB + 512 * MiB, `grew by ${growth / MiB} MiB with ${threads} threads`);
  });

  test('the module keeps no thread-local storage, which a new thread could not be refused softly', { skip: process.platform !== 'linux' }, () => {
    // The addon is loaded with dlopen, so a thread_local variable of it lives in the C library's
    // dynamic thread-local storage, allocated when a thread first touches it; when that fails
    // (an address-space limit) the C library ends the process. A load's threads, the pool's and
    // the JavaScript thread alike must find no such variable: the module has no TLS segment.
    const mapped = fs.readFileSync('/proc/self/maps', 'utf8').split('\n').map((line) => line.split(/\s+/)[5]);
    const modules = [...new Set(mapped.filter((file) => file && file.endsWith('.node')))];
    assert.ok(modules.length >= 1, 'the addon is mapped');
    const PT_TLS = 7;
    for (const file of modules) {
      const elf = fs.readFileSync(file);
      assert.equal(elf.toString('latin1', 0, 4), '\x7fELF', file);
      assert.equal(elf[4], 2, `${file}: a 64-bit object`);
      assert.equal(elf[5], 1, `${file}: little-endian`);
      const phoff = Number(elf.readBigUInt64LE(0x20));
      const phentsize = elf.readUInt16LE(0x36);
      const phnum = elf.readUInt16LE(0x38);
      assert.ok(phnum > 0, file);
      for (let i = 0; i < phnum; i++) {
        const header = phoff + i * phentsize;
        if (elf.readUInt32LE(header) !== PT_TLS) continue;
        assert.equal(Number(elf.readBigUInt64LE(header + 0x28)), 0, `${file} has ${elf.readBigUInt64LE(header + 0x28)} bytes of thread-local storage`);
      }
    }
  });

  // AddressSanitizer's allocator ends the process when memory runs out instead of refusing it.
  const sanitized = /libasan/.test(process.env.LD_PRELOAD || '');
  // Every child either loads the whole corpus or reports each loss with a line; none may end
  // abnormally. A parse thread that first touched a thread_local variable when memory was short
  // used to end the process inside the C library ("cannot allocate memory for thread-local data"
  // or "failed to register TLS destructor"), in about one load of ten near the limit; so the
  // limits are swept finely, with several loads under way at once.
  test('under address-space limits the load goes on and every loss has its line',
    { skip: sanitized && 'the sanitizer allocator aborts when memory runs out' }, async (t) => {
    const MiB = 1 << 20;
    const runs = [];
    for (const [shape, margins] of [[FEW, [64, 96, 128, 192, 256, 384, 512, 768, 4096]],
      [MANY, [512, 640, 768, 896, 1024, 1152, 1280, 4096]]]) {
      const dir = fixtureDir(t, corpus(shape));
      for (const method of ['loadDir', 'loadDirMMap']) {
        for (const margin of margins) runs.push({ dir, shape, method, margin: margin * MiB });
      }
    }
    const results = [];
    const AT_ONCE = 4;
    for (let i = 0; i < runs.length; i += AT_ONCE) {
      const batch = runs.slice(i, i + AT_ONCE);
      const done = await Promise.all(batch.map(({ dir, shape, method, margin }) => runUnderAddressLimit(script(dir, method, shape), margin)));
      done.forEach((r, j) => results.push({ ...batch[j], r }));
    }
    for (const { shape: { FILES, PER_FILE }, method, margin, r } of results) {
      const label = `${FILES} files, ${method}, margin ${margin / MiB} MiB`;
      assert.equal(r.signal, null, `${label}: ${r.signal}\n${r.stderr.slice(-3000)}`);
      assert.equal(r.status, 0, `${label}:\n${r.stderr.slice(-3000)}`);
      const out = JSON.parse(r.stdout);
      const lines = stderrLines(r.stderr);
      for (const line of lines) assert.ok(known.some((k) => k.test(line)), `${label}: unexpected line ${line}`);
      // Documents lost: those of files refused whole, and one per refused document.
      const refusedFiles = new Set(lines
        .filter((l) => /^Error (mapping file|opening|reading|getting size of|parsing|getting array from) /.test(l))
        .map((l) => /(\/[^:]+\.json)/.exec(l)[1]));
      const refusedDocs = lines.filter((l) => l.startsWith('Error adding document from ')).length;
      assert.equal(out.n, FILES * PER_FILE - refusedFiles.size * PER_FILE - refusedDocs, `${label}:\n${lines.join('\n')}`);
      assert.equal(out.nearest, Math.min(10, out.n), label);
      assert.equal(out.whole, true, label);
      if (margin === 4096 * MiB) assert.equal(out.n, FILES * PER_FILE, `${label}:\n${lines.join('\n')}`);
    }
  });
});
