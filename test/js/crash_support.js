'use strict';

// Crash trials of a store opened for writing (crash_trial.js is the child's side): a child
// applies seeded changes and is killed with SIGKILL at a random moment; with a power cut, the
// child runs with test/power_cut/power_cut.c preloaded and, once it is dead, its directory is
// put back to what a disk would then hold (every file as of its last completed sync, its names
// as of the directory's last sync, and, in half the trials, a stretch of the bytes written
// since: a random part of the stretch that changed, from its start (a torn tail). A second child then opens the store and checks it against the sequence.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { VectorStore } = require('./support');
const { seedDocuments, DIMENSION } = require('./crash_trial');

const TRIAL = path.join(__dirname, 'crash_trial.js');
const SHIM_SOURCE = path.join(__dirname, '..', 'power_cut', 'power_cut.c');

// The power-cut shim, compiled from its source into dir; its path.
function buildShim(dir) {
  const out = path.join(dir, 'power_cut.so');
  const cc = process.env.CC || 'cc';
  // The compiler runs without the sanitizer runtimes a sanitizer build of the tests preloads.
  const { LD_PRELOAD, ...env } = process.env;
  const built = spawnSync(cc, ['-shared', '-fPIC', '-O2', '-o', out, SHIM_SOURCE, '-ldl'], { encoding: 'utf8', env });
  if (built.status !== 0) throw new Error(`${cc} could not build the power-cut shim: ${built.stderr}`);
  return out;
}

// The store the trials start from: the seed documents' snapshot at path.
async function seedStore(storePath, seed) {
  const store = new VectorStore(DIMENSION);
  for (const d of seedDocuments(seed)) store.addDocument(d);
  store.finalize();
  await store.save(storePath);
}

// Puts directory back as the shim's state says a disk holds it (see power_cut.c).
function restore(directory, state, torn, next) {
  const current = new Map();
  for (const name of fs.readdirSync(directory)) {
    const file = path.join(directory, name);
    current.set(fs.statSync(file).ino, fs.readFileSync(file));
    fs.rmSync(file);
  }
  const names = fs.readFileSync(path.join(state, 'names'), 'utf8').split('\n').filter(Boolean);
  for (const line of names) {
    const space = line.indexOf(' ');
    const inode = Number(line.slice(0, space));
    const kept = path.join(state, 'data', String(inode));
    let bytes = fs.existsSync(kept) ? fs.readFileSync(kept) : Buffer.alloc(0);
    const now = current.get(inode);
    if (torn && now && !now.equals(bytes)) {
      // Some of the new bytes reached the disk: a random part of the stretch that changed.
      let first = 0;
      let last = now.length;
      while (first < now.length && first < bytes.length && now[first] === bytes[first]) first++;
      while (last > first && last <= bytes.length && now[last - 1] === bytes[last - 1]) last--;
      const keep = Math.floor(next() * (last - first + 1));
      const torn = Buffer.alloc(Math.max(bytes.length, first + keep));
      bytes.copy(torn);
      now.copy(torn, first, first, first + keep);
      bytes = torn;
    }
    fs.writeFileSync(path.join(directory, line.slice(space + 1)), bytes);
  }
}

// One trial: the writer from change from + 1, killed delay ms after its first change; then the check. Resolves
// with what the check held ({ held, report }) or rejects with what it printed.
async function trial({ directory, storePath, seed, from, delay, shim, state, torn, next }) {
  // The children's stores are left to the system at their exit: no leak report under the
  // sanitizer build.
  const env = { ...process.env, ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':') };
  if (shim) {
    fs.rmSync(state, { recursive: true, force: true });
    fs.mkdirSync(state, { recursive: true });
    Object.assign(env, {
      LD_PRELOAD: [process.env.LD_PRELOAD, shim].filter(Boolean).join(' '),
      VECFUSE_POWER_CUT_DIR: directory,
      VECFUSE_POWER_CUT_STATE: state,
    });
  }
  const child = spawn(process.execPath, [TRIAL, 'write', storePath, String(seed), String(from)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let stderr = '';
  // The delay counts from the writer's first change, so that a slow start (a sanitizer build)
  // does not leave it killed before it has opened the store.
  let timer = setTimeout(() => child.kill('SIGKILL'), 120000);
  child.stdout.on('data', (b) => {
    if (!out) {
      clearTimeout(timer);
      timer = setTimeout(() => child.kill('SIGKILL'), delay);
    }
    out += b;
  });
  child.stderr.on('data', (b) => { stderr += b; });
  const [status, signal] = await new Promise((resolve) => child.on('close', (...r) => resolve(r)));
  clearTimeout(timer);
  if (signal !== 'SIGKILL') throw new Error(`the writer ended by itself (${status}): ${out.slice(-2000)}${stderr}`);
  let acknowledged = from;
  let started = from;
  for (const line of out.split('\n')) {
    const m = /^(start|ack) (\d+)$/.exec(line);
    if (!m) continue;
    const i = Number(m[2]);
    if (m[1] === 'start') started = Math.max(started, i);
    else acknowledged = Math.max(acknowledged, i);
  }
  if (shim) restore(directory, state, torn, next);
  const check = spawnSync(process.execPath, [TRIAL, 'verify', storePath, String(seed), String(acknowledged), String(started)],
                          { encoding: 'utf8', maxBuffer: 16 << 20, env: { ...env, LD_PRELOAD: process.env.LD_PRELOAD ?? '' } });
  const held = /^held (\d+) (.*)$/m.exec(check.stdout);
  if (check.status !== 0 || !held) {
    throw new Error(`after changes ${acknowledged} acknowledged and ${started} started: ${check.stdout}${check.stderr}`);
  }
  return { held: Number(held[1]), acknowledged, started, report: JSON.parse(held[2]) };
}

// trials trials of one kind on a fresh store; what they saw, added up.
async function trials(count, { powerCut, seed = 1 }) {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'vecfuse-crash-'));
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vecfuse-crash-state-'));
  try {
    const storePath = path.join(directory, 'store.vfs');
    await seedStore(storePath, seed);
    const shim = powerCut ? buildShim(scratch) : null;
    let state = seed * 2654435761 >>> 0;
    const next = () => {
      state = (state * 1664525 + 1013904223) >>> 0;
      return state / 4294967296;
    };
    const seen = { trials: count, acknowledged: 0, inFlightHeld: 0, replayed: 0, bytesDropped: 0 };
    let from = 0;
    for (let t = 0; t < count; t++) {
      const result = await trial({
        directory, storePath, seed, from, delay: Math.floor(next() * 400), shim,
        state: path.join(scratch, 'state'), torn: next() < 0.5, next,
      });
      seen.acknowledged += result.acknowledged - from;
      seen.inFlightHeld += result.held - result.acknowledged;
      seen.replayed += result.report.recordsReplayed;
      seen.bytesDropped += result.report.bytesDropped;
      from = result.held;
    }
    seen.changes = from;
    return seen;
  } finally {
    fs.rmSync(directory, { recursive: true, force: true });
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

module.exports = { trials, buildShim, restore };
