'use strict';

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { packageRoot } = require('./support');
const { PLATFORM_PACKAGES, packageFor, noAddonMessage, currentLibc } = require('../../lib/platform_packages');

const manifest = JSON.parse(fs.readFileSync(path.join(packageRoot, 'package.json'), 'utf8'));

describe('the package', () => {
  test('has no install script: npm, pnpm and yarn run nothing when it is installed', () => {
    for (const script of ['preinstall', 'install', 'postinstall']) assert.equal(manifest.scripts[script], undefined, script);
    assert.ok(!manifest.files.some((f) => /prebuilds|\.node$/.test(f)), 'the package itself carries an addon');
  });

  test('names every platform package at its own version, with the os, cpu and libc it fits', () => {
    assert.deepEqual(manifest.optionalDependencies,
      Object.fromEntries(PLATFORM_PACKAGES.map((p) => [p.name, manifest.version])));
    for (const p of PLATFORM_PACKAGES) assert.equal(p.name, `@vecfuse/${p.os}-${p.cpu}-${{ glibc: 'gnu', musl: 'musl' }[p.libc]}`);
  });

  test('its lockfile lists the platform packages, or npm ci refuses it (node scripts/prebuild.js --sync-versions restores them)', () => {
    const lock = JSON.parse(fs.readFileSync(path.join(packageRoot, 'package-lock.json'), 'utf8'));
    for (const p of PLATFORM_PACKAGES) {
      const entry = lock.packages[`node_modules/${p.name}`];
      assert.ok(entry, `${p.name} is missing from package-lock.json`);
      assert.deepEqual([entry.version, entry.optional, entry.os, entry.cpu, entry.libc], [manifest.version, true, [p.os], [p.cpu], [p.libc]]);
    }
  });
});

describe('packageFor', () => {
  for (const [platform, arch, libc, name] of [
    ['linux', 'x64', 'glibc', '@vecfuse/linux-x64-gnu'],
    ['linux', 'arm64', 'glibc', '@vecfuse/linux-arm64-gnu'],
    ['linux', 'arm64', 'musl', undefined],
    ['linux', 'riscv64', 'glibc', undefined],
    ['darwin', 'arm64', null, undefined],
    ['win32', 'x64', null, undefined],
  ]) {
    test(`${platform}-${arch} ${libc || ''}: ${name || 'none'}`, () => assert.equal(packageFor(platform, arch, libc)?.name, name));
  }

  test('this process is told apart by its C library', () => {
    assert.equal(currentLibc(), os.platform() === 'linux' ? 'glibc' : null);
  });
});

describe('require where no addon is found', () => {
  test('the message names the platform, why, and the one command that builds from source', () => {
    const missing = noAddonMessage('linux', 'arm64', 'glibc');
    assert.match(missing, /^vecfuse: no addon for linux-arm64 \(glibc\): its prebuilt addon, the package @vecfuse\/linux-arm64-gnu, is not installed/);
    assert.match(missing, /npx vecfuse build-from-source/);
    const unpublished = noAddonMessage('darwin', 'arm64', null);
    assert.match(unpublished, /^vecfuse: no addon for darwin-arm64: no prebuilt addon is published for darwin-arm64 \(there are: linux-x64 \(glibc\), linux-arm64 \(glibc\)\)/);
    assert.match(unpublished, /npx vecfuse build-from-source/);
  });

  test('a copy of the package with neither build/ nor its platform package throws that message', (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vecfuse-bare-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const copy = path.join(dir, 'node_modules', 'vecfuse');
    fs.mkdirSync(path.join(copy, 'lib'), { recursive: true });
    for (const file of ['index.js', 'package.json']) fs.copyFileSync(path.join(packageRoot, file), path.join(copy, file));
    for (const file of fs.readdirSync(path.join(packageRoot, 'lib'))) fs.copyFileSync(path.join(packageRoot, 'lib', file), path.join(copy, 'lib', file));
    fs.symlinkSync(path.join(packageRoot, 'node_modules', 'node-gyp-build'), path.join(dir, 'node_modules', 'node-gyp-build'));
    const env = { ...process.env };
    delete env.VECFUSE_ADDON;
    const r = spawnSync(process.execPath, ['-e', "require('vecfuse')"], { cwd: dir, env, encoding: 'utf8' });
    assert.notEqual(r.status, 0);
    assert.ok(r.stderr.includes(noAddonMessage()), r.stderr);
  });
});
