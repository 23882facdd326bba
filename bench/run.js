#!/usr/bin/env node
'use strict';

// Runs every benchmark of bench/ (files named *.bench.js or *.bench.mjs), each in its own Node
// process with --expose-gc, passing the arguments on:
//
//   npm run bench                 full runs (minutes; peers from bench/node_modules when installed)
//   npm run bench -- --tiny       each benchmark once on small data, in seconds
//   npm run bench -- --only search   benchmarks whose file name contains "search"
//
// The tokenizer's native benchmark is built with -DVECFUSE_BENCH=ON (bench/native).

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const args = process.argv.slice(2);
const onlyAt = args.indexOf('--only');
const only = onlyAt >= 0 ? args[onlyAt + 1] : null;
const passed = onlyAt >= 0 ? args.filter((_, i) => i !== onlyAt && i !== onlyAt + 1) : args;

const files = fs.readdirSync(__dirname)
  .filter((f) => /\.bench\.m?js$/.test(f) && (!only || f.includes(only)))
  .sort();
let failed = 0;
for (const file of files) {
  console.log(`\n## ${file}`);
  const result = spawnSync(process.execPath, ['--expose-gc', path.join(__dirname, file), ...passed], { stdio: 'inherit' });
  if (result.status !== 0) {
    console.error(`${file} exited with ${result.status === null ? result.signal : result.status}`);
    failed++;
  }
}
process.exit(failed ? 1 : 0);
