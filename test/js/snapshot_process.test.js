'use strict';

// Snapshots across processes and threads: a process killed while it saves over a snapshot leaves
// the old file or the new one, and nothing a later save trips on; a save that the file system
// refuses (no space, a file size limit, a read-only file system) rejects with the system's reason
// and leaves the old file as it was; worker threads open one file and answer as the main thread;
// a worker ended while it queries an opened store leaves the process running.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { VectorStore, seeded, runNode, packageRoot } = require('./support');
const { seededStore, answersOf } = require('./snapshot_support');

const SUPPORT = JSON.stringify(path.join(__dirname, 'snapshot_support.js'));
const LIMIT_MS = 60_000;
// A process ended mid-call leaves its heap to the system: no leak report under the sanitizer build.
const childEnv = { ...process.env, ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':') };

const plain = (x) => JSON.parse(JSON.stringify(x));
const tempFiles = (dir, base) => fs.readdirSync(dir).filter((f) => f !== base);

let dir;
before(() => { dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vecfuse-snapproc-')); });
after(() => fs.rmSync(dir, { recursive: true, force: true }));

describe('a process killed while it saves', () => {
  // Two stores big enough that a save takes a while (tens of MB), told apart by their answers.
  const big = [{ seed: 11, count: 20000, dim: 96, analyzer: 'simple' }, { seed: 12, count: 20000, dim: 96, analyzer: 'simple' }];

  test('leaves a file that opens as the old store or the new one, round after round', async (t) => {
    const file = path.join(dir, 'kill.vfs');
    const base = path.basename(file);
    // The two stores, saved once each beside the file; the child opens them and saves them over it.
    const sources = [];
    const expected = [];
    for (const [i, options] of big.entries()) {
      const store = await seededStore(options);
      sources.push(path.join(dir, `source-${i}.vfs`));
      await store.save(sources[i]);
      expected.push(JSON.stringify(await answersOf(store, 96, { queries: 2, sync: false })));
    }
    fs.copyFileSync(sources[0], file);
    const t0 = performance.now();
    await (await VectorStore.open(sources[1])).save(file);
    const saveMs = performance.now() - t0;
    t.diagnostic(`a save of ${fs.statSync(file).size} bytes takes ${saveMs.toFixed(0)} ms here`);

    const script = `
      (async () => {
        const stores = [];
        for (const f of ${JSON.stringify(sources)}) stores.push(await VectorStore.open(f));
        process.stdout.write('ready\\n');
        for (let i = 0; ; i++) {
          await stores[i % 2].save(${JSON.stringify(file)});
          process.stdout.write('saved ' + (i % 2) + '\\n');
        }
      })();`;
    const rnd = seeded(20261221);
    const rounds = 8;
    const seen = [0, 0];
    const saves = [];
    for (let round = 0; round < rounds; round++) {
      const delay = rnd() * saveMs * 3;
      const child = spawn(process.execPath, ['-e', `const { VectorStore } = require(${JSON.stringify(packageRoot)});\n${script}`], { stdio: ['ignore', 'pipe', 'pipe'], env: childEnv });
      let out = '';
      let err = '';
      child.stderr.on('data', (b) => { err += b; });
      const ended = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
      await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`the child never got ready: ${err}`)), LIMIT_MS);
        child.stdout.on('data', (b) => {
          out += b;
          if (out.startsWith('ready\n')) {
            clearTimeout(timer);
            resolve();
          }
        });
        child.on('close', () => reject(new Error(`the child ended before it was ready: ${err}`)));
      });
      await new Promise((resolve) => setTimeout(resolve, delay));
      child.kill('SIGKILL');
      const { signal } = await ended;
      assert.equal(signal, 'SIGKILL', `round ${round}: ${err}`);
      saves.push(out.split('\n').filter((l) => l.startsWith('saved')).length);

      // What the file holds opens, verified, in both modes, and answers as one of the stores.
      for (const mode of ['map', 'read']) {
        const answers = JSON.stringify(await answersOf(await VectorStore.open(file, { mode }), 96, { queries: 2, sync: false }));
        const which = expected.indexOf(answers);
        assert.ok(which >= 0, `round ${round} (killed after ${delay.toFixed(0)} ms, ${saves[round]} saves done, ${mode}): the file answers as neither store`);
        if (mode === 'map') seen[which]++;
      }
      // Files a killed save left beside the snapshot are its temporary files, hidden, and no
      // later save (the next round's) trips on them.
      for (const f of tempFiles(dir, base)) {
        if (!f.startsWith('source-')) assert.match(f, new RegExp(`^\\.${base.replace('.', '\\.')}\\..+\\.tmp$`));
      }
    }
    const leftovers = () => tempFiles(dir, base).filter((f) => !f.startsWith('source-')).sort();
    t.diagnostic(`${rounds} rounds: saves done before the kill ${saves.join(', ')}; the file held the first store ` +
      `${seen[0]} times, the second ${seen[1]} times; ${leftovers().length} temporary files left by the kills`);

    // A save after all of them succeeds, leaves no file of its own and opens as what it saved.
    const left = leftovers();
    await (await VectorStore.open(sources[1])).save(file);
    assert.deepEqual(leftovers(), left);
    assert.equal(JSON.stringify(await answersOf(await VectorStore.open(file), 96, { queries: 2, sync: false })), expected[1]);
  });

  test('two processes saving over one file at once both succeed, and it opens as one of their stores', async () => {
    const file = path.join(dir, 'race.vfs');
    const sources = [];
    const expected = [];
    for (const seed of [81, 82]) {
      const store = await seededStore({ seed, count: 3000, dim: 32 });
      sources.push(path.join(dir, `race-source-${seed}.vfs`));
      await store.save(sources[sources.length - 1]);
      expected.push(JSON.stringify(await answersOf(store, 32)));
    }
    const saver = (source) => new Promise((resolve) => {
      const child = spawn(process.execPath, ['-e', `
        const { VectorStore } = require(${JSON.stringify(packageRoot)});
        VectorStore.open(${JSON.stringify(source)}).then(async (s) => {
          for (let i = 0; i < 10; i++) await s.save(${JSON.stringify(file)});
        });`], { stdio: ['ignore', 'ignore', 'pipe'], env: childEnv });
      let err = '';
      child.stderr.on('data', (b) => { err += b; });
      child.on('close', (code, signal) => resolve({ code, signal, err }));
    });
    const ends = await Promise.all(sources.map(saver));
    for (const e of ends) assert.deepEqual([e.code, e.signal], [0, null], e.err);
    for (const mode of ['map', 'read']) {
      assert.ok(expected.includes(JSON.stringify(await answersOf(await VectorStore.open(file, { mode }), 32))), mode);
    }
    assert.deepEqual(fs.readdirSync(dir).filter((f) => f.startsWith('.race.vfs.')), []);
  });

  test('process.exit() during a save exits with its code, and the file opens as the old store or the new one', async () => {
    const file = path.join(dir, 'exit.vfs');
    const old = await seededStore({ seed: 21, count: 2000, dim: 32 });
    await old.save(file);
    const script = `
      const { seededStore } = require(${SUPPORT});
      seededStore({ seed: 22, count: 20000, dim: 96 }).then((s) => {
        s.save(${JSON.stringify(file)});
        setTimeout(() => process.exit(3), 5);
      });`;
    const { status, signal, stderr } = runNode(script, { timeout: LIMIT_MS, env: childEnv });
    assert.equal(signal, null, stderr);
    assert.equal(status, 3, stderr);
    const opened = await VectorStore.open(file);
    assert.ok([2000, 20000].includes(opened.size()), `size ${opened.size()}`);
    if (opened.size() === 2000) assert.deepEqual(plain(await answersOf(opened, 32)), plain(await answersOf(old, 32)));
  });
});

// ---- Saves the file system refuses -----------------------------------------------------------

// Runs script as root of its own mount namespace (a user namespace where unprivileged ones are
// allowed, else as root), where mounts are private to it. Returns null when neither is possible.
function inMountNamespace(script) {
  for (const prefix of [['-U', '-r', '-m'], ['-m']]) {
    const probe = spawnSync('unshare', [...prefix, 'sh', '-c', 'd=$(mktemp -d) && mount -t tmpfs -o size=64k none "$d" && umount "$d"; r=$?; rmdir "$d"; exit $r'], { encoding: 'utf8', env: childEnv });
    if (probe.status !== 0) continue;
    const r = spawnSync('unshare', [...prefix, process.execPath, '-e', `const { VectorStore } = require(${JSON.stringify(packageRoot)});\n${script}`],
      { encoding: 'utf8', timeout: LIMIT_MS, env: childEnv, maxBuffer: 64 << 20 });
    return { status: r.status, signal: r.signal, stdout: r.stdout, stderr: r.stderr, how: prefix.join(' ') };
  }
  return null;
}

// A child's script: mounts fs (a tmpfs of size bytes, or a read-only bind of a directory) at a
// fresh directory, saves the small store there, then tries to save the big one over it, and
// prints what happened as JSON.
function refusedSaveScript(mountCommand) {
  return `
    const { execFileSync } = require('node:child_process');
    const fs = require('node:fs');
    const path = require('node:path');
    const { seededStore, answersOf } = require(${SUPPORT});
    (async () => {
      const small = await seededStore({ seed: 31, count: 300, dim: 16 });
      const bigger = await seededStore({ seed: 32, count: 6000, dim: 64 });
      const mnt = fs.mkdtempSync(path.join(${JSON.stringify(dir)}, 'mnt-'));
      const file = path.join(mnt, 'store.vfs');
      ${mountCommand}
      const before = fs.readFileSync(file);
      const error = await bigger.save(file).then(() => null, (e) => ({ name: e.name, code: e.code, message: e.message }));
      const after = fs.readFileSync(file);
      const opened = await VectorStore.open(file);
      const same = JSON.stringify(await answersOf(opened, 16)) === JSON.stringify(await answersOf(small, 16));
      const files = fs.readdirSync(mnt);
      let again = null;
      try { await small.save(file); again = 'saved'; } catch (e) { again = e.code; }
      process.stdout.write(JSON.stringify({ error, unchanged: before.equals(after), same, files, again }));
    })().catch((e) => { process.stdout.write(JSON.stringify({ crashed: e.stack })); });`;
}

describe('a save the file system refuses rejects with the system\'s reason and keeps the old file', () => {
  test('no space left on the device (a small tmpfs)', (t) => {
    const r = inMountNamespace(refusedSaveScript(`
      execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=1m', 'none', mnt]);
      await small.save(file);`));
    if (!r) return t.skip('no mount namespace can be made here (unshare -U -r -m and unshare -m both refused)');
    t.diagnostic(`in a mount namespace of unshare ${r.how}`);
    assert.equal(r.status, 0, r.stderr);
    const out = JSON.parse(r.stdout);
    assert.equal(out.crashed, undefined, out.crashed);
    assert.equal(out.error && out.error.code, 'ENOSPC', JSON.stringify(out.error));
    assert.match(out.error.message, /no space left on device/i);
    assert.equal(out.unchanged, true);
    assert.equal(out.same, true);
    assert.deepEqual(out.files, ['store.vfs'], 'the temporary file is removed');
    assert.equal(out.again, 'saved', 'the space of the failed save is free again');
  });

  test('a read-only file system (a read-only bind mount)', (t) => {
    const r = inMountNamespace(refusedSaveScript(`
      await small.save(file);
      execFileSync('mount', ['--bind', mnt, mnt]);
      execFileSync('mount', ['-o', 'remount,bind,ro', mnt]);`));
    if (!r) return t.skip('no mount namespace can be made here (unshare -U -r -m and unshare -m both refused)');
    assert.equal(r.status, 0, r.stderr);
    const out = JSON.parse(r.stdout);
    assert.equal(out.crashed, undefined, out.crashed);
    assert.equal(out.error && out.error.code, 'EROFS', JSON.stringify(out.error));
    assert.match(out.error.message, /read-only file system/i);
    assert.equal(out.unchanged, true);
    assert.equal(out.same, true);
    assert.deepEqual(out.files, ['store.vfs']);
    assert.equal(out.again, 'EROFS');
  });

  test('a file size limit (RLIMIT_FSIZE): EFBIG, not a SIGXFSZ', (t) => {
    const probe = spawnSync('prlimit', ['--fsize=1000000', 'true'], { env: childEnv });
    if (probe.status !== 0) return t.skip('prlimit cannot set RLIMIT_FSIZE here');
    const file = path.join(dir, 'fsize', 'store.vfs');
    fs.mkdirSync(path.dirname(file));
    const script = `
      const fs = require('node:fs');
      const { seededStore, answersOf } = require(${SUPPORT});
      (async () => {
        const small = await seededStore({ seed: 41, count: 300, dim: 16 });
        const bigger = await seededStore({ seed: 42, count: 6000, dim: 64 });
        const file = ${JSON.stringify(file)};
        await small.save(file);
        const before = fs.readFileSync(file);
        const error = await bigger.save(file).then(() => null, (e) => ({ name: e.name, code: e.code, message: e.message }));
        const opened = await VectorStore.open(file);
        const same = JSON.stringify(await answersOf(opened, 16)) === JSON.stringify(await answersOf(small, 16));
        process.stdout.write(JSON.stringify({ error, unchanged: before.equals(fs.readFileSync(file)), same, files: fs.readdirSync(${JSON.stringify(path.dirname(file))}) }));
      })();`;
    const r = spawnSync('prlimit', ['--fsize=1000000', process.execPath, '-e', `const { VectorStore } = require(${JSON.stringify(packageRoot)});\n${script}`],
      { encoding: 'utf8', timeout: LIMIT_MS, env: childEnv });
    assert.equal(r.signal, null, `the child was ended by ${r.signal}: ${r.stderr}`);
    assert.equal(r.status, 0, r.stderr);
    const out = JSON.parse(r.stdout);
    assert.equal(out.error && out.error.code, 'EFBIG', JSON.stringify(out.error));
    assert.match(out.error.message, /file too large/i);
    assert.equal(out.unchanged, true);
    assert.equal(out.same, true);
    assert.deepEqual(out.files, ['store.vfs']);
  });
});

// ---- Beside queries --------------------------------------------------------------------------

describe('saves and opens beside queries', () => {
  test('a save asked for in the same turn as queries runs beside them, and each answers as alone', async () => {
    const store = await seededStore({ seed: 71, count: 2000, dim: 16 });
    const alone = plain(await answersOf(store, 16));
    const file = path.join(dir, 'beside.vfs');
    await store.save(file);
    const v = new Float32Array(16).fill(0.25);
    const asked = [() => store.query({ vector: v, k: 5 }), () => store.query({ text: 'river', k: 5, where: { year: { gte: 2000 } } }),
      () => store.query({ vector: v, text: 'stone', k: 4 })];
    const first = await Promise.all(asked.map((q) => q()));
    // Queries, two saves and an open of the file, all in one turn, run in the order asked.
    const results = await Promise.all([asked[0](), store.save(file), asked[1](), VectorStore.open(file), store.save(`${file}.2`), asked[2]()]);
    assert.deepEqual([results[0], results[2], results[5]], first);
    assert.equal(results[1], undefined);
    assert.deepEqual(plain(await answersOf(results[3], 16)), alone);
    assert.deepEqual(plain(await answersOf(await VectorStore.open(`${file}.2`), 16)), alone);
  });
});

describe('a file replaced while a store opened from it lives', () => {
  test('a new open answers as the new store, the store opened before as the old one, in both modes', async () => {
    const file = path.join(dir, 'replaced.vfs');
    const a = await seededStore({ seed: 91, count: 300, dim: 16 });
    const b = await seededStore({ seed: 92, count: 300, dim: 16 });
    const [expectA, expectB] = [JSON.stringify(await answersOf(a, 16)), JSON.stringify(await answersOf(b, 16))];
    for (const mode of ['map', 'read']) {
      await a.save(file);
      const before = await VectorStore.open(file, { mode });
      await b.save(file);
      const after = await VectorStore.open(file, { mode });
      assert.equal(JSON.stringify(await answersOf(after, 16)), expectB, mode);
      assert.equal(JSON.stringify(await answersOf(before, 16)), expectA, mode);
    }
  });
});

// ---- Worker threads --------------------------------------------------------------------------

describe('worker threads and one snapshot file', () => {
  test('two workers open one file and query at once, as the main thread does', async () => {
    const { Worker } = require('node:worker_threads');
    const file = path.join(dir, 'shared.vfs');
    const store = await seededStore({ seed: 51, count: 3000, dim: 24, analyzer: 'unicode' });
    await store.save(file);
    const source = `
      const { parentPort, workerData } = require('node:worker_threads');
      const { VectorStore } = require(${JSON.stringify(packageRoot)});
      const { answersOf } = require(${SUPPORT});
      (async () => {
        const s = await VectorStore.open(workerData.file, { mode: workerData.mode });
        const rounds = [];
        for (let i = 0; i < 3; i++) rounds.push(answersOf(s, 24, { queries: 4 }));
        parentPort.postMessage(JSON.stringify(await Promise.all(rounds)));
      })();`;
    const run = (mode) => new Promise((resolve, reject) => {
      const w = new Worker(source, { eval: true, workerData: { file, mode } });
      w.once('message', (m) => { resolve(JSON.parse(m)); w.terminate(); });
      w.once('error', reject);
    });
    const mainOpened = VectorStore.open(file);
    const [a, b, mine] = await Promise.all([run('map'), run('read'), mainOpened.then((s) => answersOf(s, 24, { queries: 4 }))]);
    const expected = plain(await answersOf(store, 24, { queries: 4 }));
    assert.deepEqual(plain(mine), expected);
    for (const rounds of [a, b]) for (const r of rounds) assert.deepEqual(r, expected);
  });

  for (const [label, work] of [
    ['synchronous searches in a loop', `for (;;) { s.searchHybrid(v, 'river stone', 10); s.searchBM25('frost'); }`],
    ['queries in flight', `(function more() { Promise.all(Array.from({ length: 32 }, () => s.query({ vector: v, text: 'river', k: 5, where: { year: { gte: 2000 } } }))).then(more); })();`],
    ['an open of the file in flight', `(function more() { VectorStore.open(file).then(more); })();`],
  ]) {
    test(`a worker terminated during ${label} on an opened store: the process goes on`, async () => {
      const file = path.join(dir, `terminate-${label.split(' ')[0]}.vfs`);
      await (await seededStore({ seed: 61, count: 5000, dim: 32 })).save(file);
      const workerSource = `
        const { parentPort } = require('node:worker_threads');
        const { VectorStore } = require(${JSON.stringify(packageRoot)});
        const file = ${JSON.stringify(file)};
        const v = new Float32Array(32).fill(0.5);
        VectorStore.open(file).then((s) => { parentPort.postMessage('ready'); ${work} });`;
      const script = `
        const { Worker } = require('node:worker_threads');
        VectorStore.open(${JSON.stringify(file)}).then((mine) => {
          const w = new Worker(${JSON.stringify(workerSource)}, { eval: true });
          w.on('message', () => setTimeout(() => w.terminate().then(async (code) => {
            const hits = await mine.query({ text: 'river', k: 3 });
            process.stdout.write('terminated ' + code + ' ' + hits.length);
            process.exitCode = 7;
          }), 30));
        });`;
      const { status, signal, stdout, stderr } = runNode(script, { timeout: LIMIT_MS, env: childEnv });
      assert.equal(signal, null, stderr);
      assert.equal(status, 7, stderr);
      assert.equal(stdout, 'terminated 1 3');
    });
  }
});
