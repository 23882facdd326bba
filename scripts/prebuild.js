#!/usr/bin/env node
'use strict';

// Makes the platform packages of the prebuilt addons (lib/platform_packages.js), at the version of
// this package: a portable build (-march=x86-64-v2 on x86-64, the scans' instruction set chosen at
// load time; -march=armv8-a on arm64, cross-compiled with Debian's g++-aarch64-linux-gnu and
// cmake/aarch64-linux-gnu.cmake), built in build-prebuild-<arch>/ and copied, stripped, to
// build-packages/<platform>/prebuilds/<platform>-<arch>/vecfuse.napi.<libc>.node, the file
// node-gyp-build loads, beside the package's package.json and README.md.
//
//   npm run build:prebuilt [-- --arch x64|arm64|all] [--source] [--pack <dir>]
//       --arch   the architectures to build (default: this machine's); --source: also the
//                package @vecfuse/source (CMakeLists.txt, cmake/, src/), which a build from
//                source fetches; --pack: npm pack each package into <dir> too
//   node scripts/prebuild.js --sync-versions
//       sets every platform package in package.json's optionalDependencies, and in
//       package-lock.json, to the package's version (npm version runs it)
//
// The addon is checked in a fresh process where it can run: natively, or for arm64 under
// qemu-user with the arm64 Node that scripts/arm64.js fetches, when it has been fetched.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PLATFORM_PACKAGES, SOURCE_PACKAGE } = require('../lib/platform_packages');

const root = path.join(__dirname, '..');
const manifestPath = path.join(root, 'package.json');
const manifest = JSON.parse(fs.readFileSync(manifestPath, 'utf8'));
const option = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
};

function run(cmd, args, options = {}) {
  console.error(`$ ${cmd} ${args.join(' ')}`);
  const result = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    console.error(`${cmd} exited with ${result.status === null ? result.signal : result.status}`);
    process.exit(result.status || 1);
  }
}

if (process.argv.includes('--sync-versions')) {
  manifest.optionalDependencies = Object.fromEntries(PLATFORM_PACKAGES.map((p) => [p.name, manifest.version]));
  fs.writeFileSync(manifestPath, `${JSON.stringify(manifest, null, 2)}\n`);
  // The lockfile names them too, or npm ci refuses it: npm install leaves a platform package out
  // of the lock where the registry does not have it (a version not yet published), and keeps
  // the entry once it is there. The package manager skips those whose os, cpu or libc do not fit.
  const lockPath = path.join(root, 'package-lock.json');
  const lock = JSON.parse(fs.readFileSync(lockPath, 'utf8'));
  lock.packages[''].optionalDependencies = manifest.optionalDependencies;
  for (const p of PLATFORM_PACKAGES) {
    lock.packages[`node_modules/${p.name}`] = {
      version: manifest.version, cpu: [p.cpu], license: manifest.license, libc: [p.libc], optional: true, os: [p.os],
    };
  }
  fs.writeFileSync(lockPath, `${JSON.stringify(lock, null, 2)}\n`);
  console.error(`vecfuse: optionalDependencies at ${manifest.version}: ${PLATFORM_PACKAGES.map((p) => p.name).join(', ')}`);
  process.exit(0);
}

// How each architecture is built and stripped, on a Linux x86-64 or arm64 machine.
const TARGETS = {
  x64: { triple: 'x86_64-linux-gnu', cmake: [] },
  arm64: { triple: 'aarch64-linux-gnu', cmake: [`--CDCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake', 'aarch64-linux-gnu.cmake')}`] },
};

function makePackage(arch) {
  const pkg = PLATFORM_PACKAGES.find((p) => p.os === 'linux' && p.cpu === arch && p.libc === 'glibc');
  if (!pkg || !TARGETS[arch]) throw new Error(`no platform package is made for linux-${arch}`);
  const cross = arch !== os.arch();
  const target = TARGETS[arch];
  const buildDir = path.join(root, `build-prebuild-${arch}`);
  run(process.execPath, [
    require.resolve('cmake-js/bin/cmake-js', { paths: [root] }), 'compile',
    '--out', buildDir,
    '--CDVECFUSE_NATIVE=OFF',
    '--CDVECFUSE_PREBUILT=ON',
    `--CDNODE_EXECUTABLE=${process.execPath}`,
    ...(cross ? target.cmake : []),
  ]);
  const built = path.join(buildDir, 'Release', 'vecfuse.node');
  const dir = path.join(root, 'build-packages', pkg.name.split('/').pop());
  fs.rmSync(dir, { recursive: true, force: true });
  const addonDir = path.join(dir, 'prebuilds', `linux-${arch}`);
  fs.mkdirSync(addonDir, { recursive: true });
  const addon = path.join(addonDir, 'vecfuse.napi.glibc.node');
  fs.copyFileSync(built, addon);
  const strip = spawnSync(cross ? `${target.triple}-strip` : 'strip', ['--strip-unneeded', addon], { stdio: 'inherit' });
  if (strip.error || strip.status !== 0) console.error(`vecfuse: strip failed: ${addon} keeps its symbols`);
  fs.writeFileSync(path.join(dir, 'package.json'), `${JSON.stringify({
    name: pkg.name,
    version: manifest.version,
    description: `The prebuilt addon of vecfuse for ${pkg.os}-${pkg.cpu} (${pkg.libc}); installed through vecfuse's optionalDependencies`,
    license: manifest.license,
    os: [pkg.os],
    cpu: [pkg.cpu],
    libc: [pkg.libc],
    files: ['prebuilds/'],
    engines: manifest.engines,
  }, null, 2)}\n`);
  fs.writeFileSync(path.join(dir, 'README.md'), `# ${pkg.name}\n\nThe prebuilt addon of [vecfuse](https://www.npmjs.com/package/vecfuse) `
    + `${manifest.version} for Linux on ${arch === 'x64' ? 'x86-64' : 'arm64'} with glibc. Install \`vecfuse\`, not this package: `
    + 'vecfuse names it in its optionalDependencies, and the package manager installs it where it fits.\n');
  check(addon, arch);
  console.error(`vecfuse: ${path.relative(root, addon)} (${fs.statSync(addon).size} bytes), ${pkg.name}@${manifest.version}`);
  pack(dir);
}

function pack(dir) {
  const into = option('--pack', null);
  if (!into) return;
  fs.mkdirSync(into, { recursive: true });
  run('npm', ['pack', '--pack-destination', path.resolve(into)], { cwd: dir });
}

// The sources of the addon as a package of their own, at the same version.
function makeSourcePackage() {
  const dir = path.join(root, 'build-packages', 'source');
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  for (const entry of ['CMakeLists.txt', 'cmake', 'src']) fs.cpSync(path.join(root, entry), path.join(dir, entry), { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), `${JSON.stringify({
    name: SOURCE_PACKAGE,
    version: manifest.version,
    description: 'The C++ sources of the vecfuse addon, which npx vecfuse build-from-source compiles',
    license: manifest.license,
    files: ['CMakeLists.txt', 'cmake/', 'src/'],
  }, null, 2)}\n`);
  fs.writeFileSync(path.join(dir, 'README.md'), `# ${SOURCE_PACKAGE}\n\nThe sources of the [vecfuse](https://www.npmjs.com/package/vecfuse) `
    + `${manifest.version} addon. \`npx vecfuse build-from-source\`, run in an application that installed vecfuse, fetches and compiles them.\n`);
  console.error(`vecfuse: ${SOURCE_PACKAGE}@${manifest.version} in ${path.relative(root, dir)}`);
  pack(dir);
}

// The copy must load in a fresh process and answer a query.
function check(addon, arch) {
  let node = process.execPath;
  if (arch !== os.arch()) {
    node = require('./arm64').nodePath();
    if (arch !== 'arm64' || !fs.existsSync(node)) {
      console.error(`vecfuse: ${path.relative(root, addon)} not run here (no ${arch} Node: node scripts/arm64.js --fetch-node fetches one)`);
      return;
    }
  }
  // Through the package's JavaScript, which hands the addon what it needs when it loads.
  run(node, ['-e', `
    process.env.VECFUSE_ADDON = ${JSON.stringify(addon)};
    const { VectorStore } = require(${JSON.stringify(root)});
    const s = new VectorStore(2);
    s.addDocument({ id: 'a', text: 'x', metadata: { embedding: [1, 0] } });
    s.finalize();
    if (s.searchVector(new Float32Array([1, 0]), 1)[0].id !== 'a') throw new Error('prebuilt addon answers wrongly');
  `]);
}

const wanted = option('--arch', os.arch());
for (const arch of wanted === 'all' ? Object.keys(TARGETS) : wanted.split(',')) makePackage(arch);
if (process.argv.includes('--source')) makeSourcePackage();
