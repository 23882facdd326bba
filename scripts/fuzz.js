#!/usr/bin/env node
'use strict';

// Builds the libFuzzer targets of test/native/fuzz with clang (AddressSanitizer and UBSan, in
// build-fuzz/) and runs each for the given number of seconds, one after the other, keeping
// each target's corpus in build-fuzz/corpus/<target> from run to run.
//
//   npm run fuzz                 each target for 60 seconds
//   npm run fuzz -- 3600         each target for an hour
//   npm run fuzz -- 600 ingestion_fuzz
//
// A finding stops the run with the target's report; the input that caused it is written to
// build-fuzz/artifacts/. Exit status 0 when every target ran its time without a finding.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const build = path.join(root, 'build-fuzz');
const fuzzDir = path.join(root, 'test', 'native', 'fuzz');

// Per target: the longest input and the dictionary (none for the tokenizer, whose input is text).
const TARGETS = {
  tokenizer_fuzz: { maxLen: 512 },
  ingestion_fuzz: { maxLen: 4096, dict: path.join(fuzzDir, 'ingestion.dict'), seeds: path.join(fuzzDir, 'seeds', 'ingestion') },
  // Patches of 8 bytes to a sound snapshot: a few at a time.
  snapshot_fuzz: { maxLen: 64 },
  analyzer_fuzz: { maxLen: 1024 },
  // The choices of a store, its parameters, a filter and a few queries; seeded with random bytes,
  // which reach stores and queries of every shape at once where the fuzzer grows its inputs slowly.
  ranking_fuzz: { maxLen: 128, seeds: path.join(fuzzDir, 'seeds', 'ranking') },
};

const args = process.argv.slice(2);
const seconds = args.length > 0 ? Number(args[0]) : 60;
if (!Number.isInteger(seconds) || seconds <= 0) {
  console.error(`usage: npm run fuzz -- [seconds] [target...]; got ${args[0]}`);
  process.exit(2);
}
const chosen = args.length > 1 ? args.slice(1) : Object.keys(TARGETS);
for (const name of chosen) {
  if (!TARGETS[name]) {
    console.error(`unknown fuzz target ${name}; the targets are ${Object.keys(TARGETS).join(', ')}`);
    process.exit(2);
  }
}

function run(cmd, cmdArgs, options = {}) {
  console.log(`$ ${cmd} ${cmdArgs.join(' ')}`);
  const result = spawnSync(cmd, cmdArgs, { cwd: root, stdio: 'inherit', ...options });
  if (result.error) throw result.error;
  return result.status === null ? 128 : result.status;
}

const env = { ...process.env, CC: 'clang', CXX: 'clang++' };
const jobs = process.env.VECFUSE_FUZZ_JOBS || '4';
if (run('cmake', ['-S', '.', '-B', build, '-DVECFUSE_FUZZ=ON', '-DVECFUSE_ADDON=OFF', '-DCMAKE_BUILD_TYPE=RelWithDebInfo'], { env }) !== 0
    || run('cmake', ['--build', build, '-j', jobs, '--target', ...chosen], { env }) !== 0) {
  process.exit(1);
}

let failed = 0;
for (const name of chosen) {
  const target = TARGETS[name];
  const corpus = path.join(build, 'corpus', name);
  const artifacts = path.join(build, 'artifacts');
  fs.mkdirSync(corpus, { recursive: true });
  fs.mkdirSync(artifacts, { recursive: true });
  const fuzzArgs = [
    `-max_total_time=${seconds}`,
    `-max_len=${target.maxLen}`,
    `-artifact_prefix=${path.join(artifacts, name)}-`,
    '-print_final_stats=1',
  ];
  if (target.dict) fuzzArgs.push(`-dict=${target.dict}`);
  fuzzArgs.push(corpus);
  if (target.seeds) fuzzArgs.push(target.seeds);
  const status = run(path.join(build, 'test', 'native', 'fuzz', name), fuzzArgs, {
    env: { ...process.env, UBSAN_OPTIONS: 'halt_on_error=1 print_stacktrace=1' },
  });
  if (status !== 0) {
    console.error(`${name}: finding (exit status ${status}); see ${artifacts}`);
    failed += 1;
  }
}
process.exit(failed === 0 ? 0 : 1);
