'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const { packageRoot } = require('./support');

test('index.d.ts under tsc --strict: right calls compile, wrong ones do not', () => {
  const tsc = require.resolve('typescript/bin/tsc');
  const file = path.join(packageRoot, 'test', 'types', 'async.ts');
  const result = spawnSync(process.execPath, [tsc, '--strict', '--noEmit', '--target', 'es2022', '--module', 'commonjs', '--lib', 'es2022,dom', file], {
    encoding: 'utf8',
    cwd: packageRoot,
    // tsc needs no addon: not under the sanitizer runtime of a sanitizer run.
    env: { ...process.env, LD_PRELOAD: '' },
  });
  assert.equal(result.status, 0, result.stdout + result.stderr);
});

test('langchain.d.ts and llamaindex.d.ts under tsc --strict, against the frameworks\' own types', () => {
  const tsc = require.resolve('typescript/bin/tsc');
  const file = path.join(packageRoot, 'test', 'types', 'frameworks.ts');
  const result = spawnSync(process.execPath, [tsc, '--strict', '--noEmit', '--pretty', 'false', '--target', 'es2022', '--module', 'node16',
    '--moduleResolution', 'node16', '--lib', 'es2022,dom', '--listFiles', file], {
    encoding: 'utf8',
    cwd: packageRoot,
    env: { ...process.env, LD_PRELOAD: '' },
  });
  // The frameworks' own declarations do not all pass this compiler's strict checks: only the
  // errors in our files count (skipLibCheck would skip our declarations too).
  const ours = result.stdout.split('\n').filter((line) => /^(langchain\.d\.ts|llamaindex\.d\.ts|test\/types\/)/.test(line));
  assert.deepEqual(ours, []);
  for (const name of ['langchain.d.ts', 'llamaindex.d.ts']) assert.ok(result.stdout.includes(path.join(packageRoot, name)), `${name} compiled`);
});
