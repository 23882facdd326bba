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
