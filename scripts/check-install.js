#!/usr/bin/env node
'use strict';

// Installs the package as an application would and checks that it works (run by .ci/run):
//   1. npm pack (the prepack script builds the prebuilt addon into the tarball);
//   2. the tarball installed into a fresh application, hoisted and --install-strategy=nested,
//      with compilers, CMake, make and ninja hidden from PATH: the prebuilt addon must load and
//      answer (scripts/install-app.js calls every method);
//   3. a tarball without a prebuilt addon, its install script allowed: built from source with
//      the toolchain; refused with a message naming the packages to install without it; and
//      with a compiler that cannot build, the build's own output followed by that message.
//
//   node scripts/check-install.js [--keep]     (--keep leaves the temporary folder)

const { spawnSync } = require('node:child_process');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vecfuse-install-check-'));
const started = [];

function run(cmd, args, { cwd = root, env = process.env, expectFail = false } = {}) {
  console.log(`$ ${cmd} ${args.join(' ')}${cwd === root ? '' : `   (in ${cwd})`}`);
  const start = process.hrtime.bigint();
  const result = spawnSync(cmd, args, { cwd, env, encoding: 'utf8', maxBuffer: 256 << 20 });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const output = `${result.stdout || ''}${result.stderr || ''}`;
  if (result.error) throw result.error;
  if ((result.status === 0) === expectFail) {
    console.log(output);
    throw new Error(`${cmd} ${args.join(' ')} ${expectFail ? 'succeeded but should have failed' : `exited with ${result.status ?? result.signal}`}`);
  }
  return { output, seconds };
}

// A PATH of the same programs less every compiler, linker and build tool.
function pathWithoutToolchain() {
  const bin = path.join(work, 'bin-without-toolchain');
  fs.mkdirSync(bin);
  const hidden = /^(cc|c\+\+|c89|c99|cpp|gcc|g\+\+|clang|clang\+\+|ld|as|make|gmake|ninja|cmake|ctest|cpack|ccmake)([-.].*)?$|^x86_64-linux-gnu-|^aarch64-linux-gnu-/;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    let entries = [];
    try {
      entries = fs.readdirSync(dir);
    } catch {}
    for (const name of entries) {
      const link = path.join(bin, name);
      if (!hidden.test(name) && !fs.existsSync(link)) fs.symlinkSync(path.join(dir, name), link);
    }
  }
  for (const tool of ['cc', 'c++', 'g++', 'cmake', 'make']) {
    assert.notEqual(spawnSync('sh', ['-c', `command -v ${tool}`], { env: { PATH: bin } }).status, 0, `${tool} still on the reduced PATH`);
  }
  return bin;
}

function app(name, allowScriptsFor = null) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir);
  const pkg = { name, version: '1.0.0', private: true };
  if (allowScriptsFor) pkg.allowScripts = { [allowScriptsFor]: true };
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify(pkg, null, 2));
  fs.copyFileSync(path.join(__dirname, 'install-app.js'), path.join(dir, 'check.js'));
  return dir;
}

function pack(env, label) {
  const dest = path.join(work, label);
  fs.mkdirSync(dest);
  run('npm', ['pack', '--pack-destination', dest], { env });
  const tarball = path.join(dest, fs.readdirSync(dest).find((f) => f.endsWith('.tgz')));
  const listing = spawnSync('tar', ['tzf', tarball], { encoding: 'utf8' }).stdout.trim().split('\n');
  console.log(`${label}: ${path.basename(tarball)}, ${fs.statSync(tarball).size} bytes, ${listing.length} files`);
  // Lean: no tests, fixtures, benchmarks, examples or build trees.
  for (const file of listing) {
    assert.doesNotMatch(file, /^package\/(test|bench|examples|build[^/]*|node_modules|\.ci|\.git)\/|^package\/scripts\/(?!install\.js$)/, `file not for the package: ${file}`);
  }
  return { tarball, listing };
}

try {
  const npmEnv = { ...process.env, npm_config_audit: 'false', npm_config_fund: 'false', npm_config_update_notifier: 'false' };
  const noToolchain = { ...npmEnv, PATH: pathWithoutToolchain() };

  // 1-2. The prebuilt package, both layouts, no toolchain.
  const prebuilt = pack(npmEnv, 'prebuilt');
  assert.ok(prebuilt.listing.some((f) => /^package\/prebuilds\/linux-x64\/vecfuse\.napi\.glibc\.node$/.test(f)) || os.platform() !== 'linux' || os.arch() !== 'x64',
    'no linux-x64 prebuilt addon in the package');
  for (const strategy of ['hoisted', 'nested']) {
    const dir = app(`app-${strategy}`);
    const { seconds } = run('npm', ['install', `--install-strategy=${strategy}`, prebuilt.tarball], { cwd: dir, env: noToolchain });
    assert.ok(!fs.existsSync(path.join(dir, 'node_modules', 'vecfuse', 'build')), 'the install built from source');
    if (strategy === 'nested') assert.ok(fs.existsSync(path.join(dir, 'node_modules', 'vecfuse', 'node_modules', 'node-gyp-build')));
    started.push(`${strategy}: npm install took ${seconds.toFixed(2)} s`);
    console.log(run(process.execPath, ['check.js'], { cwd: dir, env: noToolchain }).output);
    // The frameworks of the adapters are optional peers: not installed, and named when asked for.
    const installed = fs.readdirSync(path.join(dir, 'node_modules')).filter((n) => !n.startsWith('.'));
    assert.ok(!installed.some((n) => /^(@langchain|@llamaindex|llamaindex|langchain)$/.test(n)), `a framework came along: ${installed}`);
    for (const [entry, framework] of [['vecfuse/langchain', '@langchain/core'], ['vecfuse/llamaindex', 'llamaindex']]) {
      const { output } = run(process.execPath, ['-e', `require(${JSON.stringify(entry)})`], { cwd: dir, env: noToolchain, expectFail: true });
      assert.ok(output.includes(`needs ${framework}, which is not installed: npm install ${framework}`), `${entry} without ${framework}: ${output}`);
    }
  }

  // 3. No prebuilt addon: from source with the toolchain, a clear refusal without it.
  const source = pack({ ...npmEnv, VECFUSE_SKIP_PREBUILD: '1' }, 'source');
  assert.ok(!source.listing.some((f) => f.includes('prebuilds/')), 'VECFUSE_SKIP_PREBUILD left a prebuilt addon in');
  {
    const dir = app('app-source', `file:${source.tarball}`);
    const { seconds } = run('npm', ['install', source.tarball], { cwd: dir, env: npmEnv });
    assert.ok(fs.existsSync(path.join(dir, 'node_modules', 'vecfuse', 'build', 'Release', 'vecfuse.node')), 'no build from source');
    started.push(`from source: npm install took ${seconds.toFixed(2)} s`);
    console.log(run(process.execPath, ['check.js'], { cwd: dir, env: npmEnv }).output);
  }
  {
    const dir = app('app-no-toolchain', `file:${source.tarball}`);
    const { output } = run('npm', ['install', source.tarball], { cwd: dir, env: noToolchain, expectFail: true });
    const said = output.split('\n').filter((l) => /vecfuse: /.test(l));
    console.log(said.join('\n'));
    assert.ok(said.some((l) => /building the addon from source/.test(l)), 'no line before the build');
    assert.ok(said.some((l) => /missing: .*package cmake/.test(l)) && said.some((l) => /missing: .*package g\+\+/.test(l)), 'the missing packages are not named');
    assert.ok(said.some((l) => /apt-get install -y cmake g\+\+ libboost1\.81-dev libutf8proc-dev libstemmer-dev libxxhash-dev libfmt-dev$/.test(l)), 'no apt command');
  }
  {
    // A toolchain that cannot build: the build's own output, then what it needs.
    const dir = app('app-failing-build', `file:${source.tarball}`);
    const { output } = run('npm', ['install', source.tarball], { cwd: dir, env: { ...npmEnv, CXX: path.join(work, 'no-such-compiler') }, expectFail: true });
    const said = output.split('\n').filter((l) => /vecfuse: /.test(l));
    console.log(said.join('\n'));
    assert.ok(/CMAKE|CMake|cmake/.test(output.replace(/vecfuse: .*/g, '')), 'the output of the build is not shown');
    assert.ok(said.some((l) => /the build from source failed .*its output is above/.test(l)), 'no word of the failed build');
    assert.ok(said.some((l) => /apt-get install -y cmake g\+\+ libboost1\.81-dev libutf8proc-dev libstemmer-dev libxxhash-dev libfmt-dev$/.test(l)), 'no apt command');
  }
  console.log(started.join('\n'));
  console.log('install check: passed');
} finally {
  if (!process.argv.includes('--keep')) fs.rmSync(work, { recursive: true, force: true });
}
