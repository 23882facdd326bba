#!/usr/bin/env node
'use strict';

// Installs the package as applications do and checks that it works (run by .ci/run):
//   1. npm pack of the package (no addon in it, no install script, under 200 kB) and of its
//      platform packages (scripts/prebuild.js: linux-x64-gnu, and linux-arm64-gnu where Debian's
//      g++-aarch64-linux-gnu is installed), served with node-gyp-build by a registry on the
//      loopback address (scripts/local_registry.js) that knows no other package;
//   2. vecfuse added to a fresh application by npm (hoisted and nested), pnpm and yarn (its
//      node-modules linker), with compilers, CMake, make and ninja hidden from PATH: the install
//      exits 0 with no word about scripts, only the platform package that fits is installed, and
//      its addon answers every method (scripts/install-app.js);
//   3. the same with the arm64 Node under qemu-user (scripts/arm64.js), where it runs: the arm64
//      package chosen, its addon answering; each install's time is said next to that of a package
//      of one file added the same way just before (the package manager's own time, and under
//      emulation the emulator's: what no package can cut);
//   4. an install without the optional packages: require('vecfuse') names the platform and the
//      command that builds from source; that command builds with the toolchain, and without it, or
//      with a compiler that cannot build, says what to install.
//
//   node scripts/check-install.js [--keep]     (--keep leaves the temporary folder)
//
// pnpm and yarn come from the npm registry at the versions below, into the temporary folder.

const { spawn, spawnSync } = require('node:child_process');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const arm64 = require('./arm64');

const PNPM = 'pnpm@12.31.0';
const YARN = '@yarnpkg/cli-dist@4.19.0';
const MAIN_PACKAGE_LIMIT = 200 * 1000;
const BASELINE = 'install-baseline@1.0.0';

const root = path.join(__dirname, '..');
const manifest = require('../package.json');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vecfuse-install-check-'));
const said = [];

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

function listing(tarball) {
  return spawnSync('tar', ['tzf', tarball], { encoding: 'utf8' }).stdout.trim().split('\n');
}

// The main package: lean, no addon, no install script.
function packMain(dest) {
  run('npm', ['pack', '--pack-destination', dest], { env: { ...process.env, npm_config_update_notifier: 'false' } });
  const tarball = path.join(dest, `${manifest.name}-${manifest.version}.tgz`);
  const files = listing(tarball);
  const size = fs.statSync(tarball).size;
  said.push(`vecfuse-${manifest.version}.tgz: ${size} bytes packed, ${files.length} files`);
  assert.ok(size < MAIN_PACKAGE_LIMIT, `the main package is ${size} bytes packed (limit ${MAIN_PACKAGE_LIMIT})`);
  for (const file of files) {
    assert.doesNotMatch(file, /^package\/(test|bench|examples|build[^/]*|node_modules|prebuilds|\.ci|\.git|cmake)\/|^package\/scripts\/(?!build-from-source\.js$)|\.node$/, `file not for the package: ${file}`);
  }
  const packed = JSON.parse(spawnSync('tar', ['xzOf', tarball, 'package/package.json'], { encoding: 'utf8' }).stdout);
  for (const script of ['preinstall', 'install', 'postinstall']) assert.equal(packed.scripts?.[script], undefined, `the package has a ${script} script`);
  return tarball;
}

// The registry's folder: vecfuse, its platform packages, node-gyp-build.
function registryFolder() {
  const dir = path.join(work, 'registry');
  fs.mkdirSync(dir);
  packMain(dir);
  const arches = ['x64'];
  if (spawnSync('sh', ['-c', 'command -v aarch64-linux-gnu-g++']).status === 0) arches.push('arm64');
  else said.push('linux-arm64-gnu not made: aarch64-linux-gnu-g++ not found (Debian package g++-aarch64-linux-gnu)');
  run(process.execPath, [path.join(__dirname, 'prebuild.js'), '--arch', arches.join(','), '--source', '--pack', dir]);
  run('npm', ['pack', path.dirname(require.resolve('node-gyp-build/package.json', { paths: [root] })), '--pack-destination', dir]);
  // The baseline: a package of one file, no dependency.
  const baseline = path.join(work, 'baseline');
  fs.mkdirSync(baseline);
  fs.writeFileSync(path.join(baseline, 'package.json'), `${JSON.stringify({ name: BASELINE.split('@')[0], version: BASELINE.split('@')[1], main: 'index.js', license: 'MIT' }, null, 2)}\n`);
  fs.writeFileSync(path.join(baseline, 'index.js'), 'module.exports = 1;\n');
  run('npm', ['pack', '--pack-destination', dir], { cwd: baseline });
  for (const f of fs.readdirSync(dir)) said.push(`registry: ${f} (${fs.statSync(path.join(dir, f)).size} bytes)`);
  return { dir, arches };
}

function startRegistry(dir) {
  const child = spawn(process.execPath, [path.join(__dirname, 'local_registry.js'), dir], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /listening (\d+)/.exec(out);
      if (m) resolve({ child, url: `http://127.0.0.1:${m[1]}/` });
    });
    child.on('exit', (code) => reject(new Error(`the local registry exited with ${code}`)));
  });
}

// The package managers, by architecture: [command, arguments before the package manager's own].
// npm and yarn are JavaScript, run by the Node of the architecture (the arm64 one under
// emulation); pnpm is a native program, one npm package per platform, installed scripts off.
function installTools(arches, arm64Node) {
  const tools = {};
  for (const arch of arches) {
    const dir = path.join(work, `tools-${arch}`);
    fs.mkdirSync(dir);
    run('npm', ['install', '--prefix', dir, '--ignore-scripts', '--no-audit', '--no-fund', `--cpu=${arch}`, '--os=linux', '--libc=glibc', PNPM, YARN]);
    const node = arch === os.arch() ? process.execPath : arm64Node;
    tools[arch] = {
      npm: [node, [path.join(path.dirname(require.resolve('npm/package.json', { paths: [npmPrefix()] })), 'bin', 'npm-cli.js')]],
      pnpm: [path.join(dir, 'node_modules', '@pnpm', `exe.linux-${arch}`, 'pnpm'), []],
      yarn: [node, [path.join(dir, 'node_modules', '@yarnpkg', 'cli-dist', 'bin', 'yarn.js')]],
    };
  }
  return tools;
}

// Where this npm lives (the npm that runs this check).
function npmPrefix() {
  return path.join(spawnSync('npm', ['prefix', '-g'], { encoding: 'utf8' }).stdout.trim(), 'lib');
}

function app(name, registry, { scopeOnly = false } = {}) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name, version: '1.0.0', private: true }, null, 2));
  fs.writeFileSync(path.join(dir, '.npmrc'), `${scopeOnly ? '' : `registry=${registry}\n`}@vecfuse:registry=${registry}\n`);
  fs.writeFileSync(path.join(dir, '.yarnrc.yml'), [
    `npmRegistryServer: "${registry.replace(/\/$/, '')}"`,
    'unsafeHttpWhitelist: ["127.0.0.1"]',
    'nodeLinker: node-modules',
    'enableTelemetry: false',
    'enableGlobalCache: false',
    'enableMirror: false',
    // Yarn holds back versions published less than a day ago; these were published just now.
    'npmMinimalAgeGate: 0',
    '',
  ].join('\n'));
  fs.copyFileSync(path.join(__dirname, 'install-app.js'), path.join(dir, 'check.js'));
  return dir;
}

// Any word of a package manager about install or build scripts.
const SCRIPT_WORDS = /allowScripts|allow-scripts|install scripts?|build scripts?|ignored builds|IGNORED_BUILDS|approve-builds|must be built|YN0007|YN0004|lifecycle script|postinstall|preinstall/i;

// Adds vecfuse with one package manager (node runs its CLI: the arm64 Node under emulation) and
// checks what came, that nothing spoke of scripts, and that the addon of arch answers.
function addWith(manager, tools, { arch, registry, env, strategy }) {
  const label = `${manager}${strategy ? ` --install-strategy=${strategy}` : ''}${arch !== os.arch() ? ` (emulated ${arch})` : ''}`;
  const dir = app(`app-${manager}${strategy ? `-${strategy}` : ''}-${arch}`, registry);
  const spec = `vecfuse@${manifest.version}`;
  const argsFor = (what) => ({
    npm: ['install', ...(strategy ? [`--install-strategy=${strategy}`] : []), '--no-audit', '--no-fund', what],
    pnpm: ['add', what],
    yarn: ['add', what],
  }[manager]);
  const args = argsFor(spec);
  // Stores and caches of this check alone: a package of the same name and version from an earlier
  // run must not stand in for the one just packed.
  const toolEnv = {
    ...env, COREPACK_ENABLE_STRICT: '0', YARN_ENABLE_TELEMETRY: '0', YARN_GLOBAL_FOLDER: path.join(work, `yarn-global-${arch}`),
    npm_config_store_dir: path.join(work, `pnpm-store-${arch}`), npm_config_cache: path.join(work, 'npm-cache'),
  };
  const [cmd, pre] = tools[arch][manager];
  const node = tools[arch].npm[0];
  const baseline = run(cmd, [...pre, ...argsFor(BASELINE)], { cwd: app(`${path.basename(dir)}-baseline`, registry), env: toolEnv }).seconds;
  const { output, seconds } = run(cmd, [...pre, ...args], { cwd: dir, env: toolEnv });
  const words = output.split('\n').filter((l) => SCRIPT_WORDS.test(l));
  assert.deepEqual(words, [], `${label}: the install spoke of scripts`);
  const scope = path.join(dir, 'node_modules', '@vecfuse');
  const hoisted = fs.existsSync(scope) ? fs.readdirSync(scope) : [];
  if (manager !== 'pnpm' && strategy !== 'nested') assert.deepEqual(hoisted, [`linux-${arch}-gnu`], `${label}: platform packages installed`);
  assert.ok(!fs.existsSync(path.join(dir, 'node_modules', 'vecfuse', 'build')), `${label}: the install built from source`);
  const check = run(node, ['check.js'], { cwd: dir, env }).output;
  // The frameworks of the adapters are optional peers: not installed, and named when asked for.
  const top = fs.readdirSync(path.join(dir, 'node_modules')).filter((n) => !n.startsWith('.'));
  assert.ok(!top.some((n) => /^(@langchain|@llamaindex|llamaindex|langchain)$/.test(n)), `${label}: a framework came along: ${top}`);
  if (arch === os.arch()) {
    for (const [entry, framework] of [['vecfuse/langchain', '@langchain/core'], ['vecfuse/llamaindex', 'llamaindex']]) {
      const { output: said } = run(node, ['-e', `require(${JSON.stringify(entry)})`], { cwd: dir, env, expectFail: true });
      assert.ok(said.includes(`needs ${framework}, which is not installed: npm install ${framework}`), `${label}: ${entry} without ${framework}: ${said}`);
    }
  }
  const answered = /vecfuse answered from (\S+)/.exec(check);
  assert.ok(answered && answered[1].includes(`linux-${arch}-gnu`) && answered[1].includes(`prebuilds/linux-${arch}/vecfuse.napi.glibc.node`),
    `${label}: answered from ${answered && answered[1]}`);
  said.push(`${label}: install ${seconds.toFixed(2)} s (a package of one file just before: ${baseline.toFixed(2)} s), `
    + `exit 0, no word of scripts; ${answered[1]} answered`);
  return path.join(dir, answered[1]);
}

function fromSource(registry, env, reduced) {
  // The build fetches @vecfuse/source from the registry of the scope (the application's .npmrc),
  // its npm packages from npm's.
  const npmEnv = env;
  const noToolchain = reduced;
  const dir = app('app-from-source', registry, { scopeOnly: true });
  run('npm', ['install', '--registry', registry, '--omit=optional', '--no-audit', '--no-fund', `vecfuse@${manifest.version}`], { cwd: dir, env: npmEnv });
  assert.ok(!fs.existsSync(path.join(dir, 'node_modules', '@vecfuse')), 'an optional package came with --omit=optional');
  const refused = run(process.execPath, ['check.js'], { cwd: dir, env: npmEnv, expectFail: true }).output;
  const line = refused.split('\n').find((l) => /vecfuse: no addon for/.test(l)) || '';
  console.log(line);
  assert.match(line, new RegExp(`no addon for ${process.platform}-${process.arch} \\(glibc\\): its prebuilt addon, the package @vecfuse/linux-${process.arch}-gnu, is not installed`));
  assert.match(line, /npx vecfuse build-from-source/);

  // Without a toolchain: what to install. With a compiler that cannot build: its output, then that.
  const { output: none } = run('npx', ['vecfuse', 'build-from-source'], { cwd: dir, env: noToolchain, expectFail: true });
  const noneSaid = none.split('\n').filter((l) => /vecfuse: /.test(l));
  console.log(noneSaid.join('\n'));
  assert.ok(noneSaid.some((l) => /missing: .*package cmake/.test(l)) && noneSaid.some((l) => /missing: .*package g\+\+/.test(l)), 'the missing packages are not named');
  assert.ok(noneSaid.some((l) => /apt-get install -y cmake g\+\+ libboost1\.81-dev libutf8proc-dev libstemmer-dev libxxhash-dev libfmt-dev$/.test(l)), 'no apt command');
  const { output: failed } = run('npx', ['vecfuse', 'build-from-source'], { cwd: dir, env: { ...npmEnv, CXX: path.join(work, 'no-such-compiler') }, expectFail: true });
  const failedSaid = failed.split('\n').filter((l) => /vecfuse: /.test(l));
  console.log(failedSaid.join('\n'));
  assert.ok(/CMAKE|CMake|cmake/.test(failed.replace(/vecfuse: .*/g, '')), 'the output of the build is not shown');
  assert.ok(failedSaid.some((l) => /the build from source failed .*its output is above/.test(l)), 'no word of the failed build');
  fs.rmSync(path.join(dir, 'node_modules', 'vecfuse', 'build'), { recursive: true, force: true });

  const { seconds } = run('npx', ['vecfuse', 'build-from-source'], { cwd: dir, env: npmEnv });
  assert.ok(fs.existsSync(path.join(dir, 'node_modules', 'vecfuse', 'build', 'Release', 'vecfuse.node')), 'no build from source');
  const check = run(process.execPath, ['check.js'], { cwd: dir, env: npmEnv }).output;
  assert.match(check, /vecfuse answered from node_modules\/vecfuse\/build\/Release\/vecfuse\.node/);
  said.push(`npm install --omit=optional: require names the platform and the command; npx vecfuse build-from-source built in ${seconds.toFixed(1)} s`);
}

async function main() {
  const { dir: registryDir, arches } = registryFolder();
  // Emulated where this machine is not arm64 (scripts/arm64.js).
  let arm64Node = null;
  if (arches.includes('arm64') && os.arch() !== 'arm64') {
    arm64Node = arm64.fetchNode();
    if (!arm64.runs(arm64Node)) {
      said.push('emulated arm64 not checked: the arm64 Node does not run here');
      arches.splice(arches.indexOf('arm64'), 1);
    } else {
      const starts = [0, 1, 2].map(() => run(arm64Node, ['-e', '0']).seconds).sort((a, b) => a - b);
      said.push(`emulated arm64: node -e 0 takes ${starts[1].toFixed(2)} s (median of 3), the native Node `
        + `${run(process.execPath, ['-e', '0']).seconds.toFixed(2)} s`);
    }
  }
  const tools = installTools(arches, arm64Node);
  const { child, url } = await startRegistry(registryDir);
  try {
    const env = { ...process.env, npm_config_update_notifier: 'false', npm_config_audit: 'false', npm_config_fund: 'false' };
    const noToolchain = { ...env, PATH: pathWithoutToolchain() };
    const installed = {};
    for (const strategy of ['hoisted', 'nested']) {
      installed[os.arch()] = addWith('npm', tools, { arch: os.arch(), registry: url, env: noToolchain, strategy });
    }
    addWith('pnpm', tools, { arch: os.arch(), registry: url, env: noToolchain });
    addWith('yarn', tools, { arch: os.arch(), registry: url, env: noToolchain });
    for (const arch of arches.filter((a) => a !== os.arch())) {
      for (const manager of ['pnpm', 'yarn', 'npm']) installed[arch] = addWith(manager, tools, { arch, registry: url, env: noToolchain });
    }
    if (installed.arm64 && installed.x64) {
      // The addon the emulated application installed: the arm64 part of the node:test suite
      // (scripts/arm64.js says which) over it, and the same answers as the x86-64 addon.
      const started = Date.now();
      run(process.execPath, [path.join(__dirname, 'arm64.js'), '--test', installed.arm64]);
      said.push(`emulated arm64: the node:test files of scripts/arm64.js's ARM64_SUITE passed on the installed addon in ${((Date.now() - started) / 1000).toFixed(0)} s`);
      const digests = run(process.execPath, [path.join(__dirname, 'arm64.js'), '--digest', installed.x64, installed.arm64]).output;
      said.push(...digests.trim().split('\n').map((l) => `digest ${l}`));
    }
    fromSource(url, env, noToolchain);
  } finally {
    child.kill();
  }
  console.log(said.join('\n'));
  console.log('install check: passed');
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
}).finally(() => {
  if (!process.argv.includes('--keep')) fs.rmSync(work, { recursive: true, force: true });
});
