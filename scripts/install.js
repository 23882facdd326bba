#!/usr/bin/env node
'use strict';

// The install step of the package (npm's "install" script). Takes the prebuilt addon in
// prebuilds/ when one fits this platform and loads here; otherwise compiles the addon from
// source with cmake-js, found through Node's module resolution like the other build
// dependencies. A folder that has a source build already (build/, a developer's clone) is always
// rebuilt from source, incrementally.
//
//   VECFUSE_BUILD_FROM_SOURCE=1 npm install vecfuse   (or npm install --build-from-source)
//       compiles even where a prebuilt addon fits

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');
const say = (line) => console.error(`vecfuse: ${line}`);
const truthy = (v) => v !== undefined && v !== '' && v !== '0' && v !== 'false';

function fromSourceReason() {
  if (truthy(process.env.VECFUSE_BUILD_FROM_SOURCE)) return 'VECFUSE_BUILD_FROM_SOURCE is set';
  if (truthy(process.env.npm_config_build_from_source)) return '--build-from-source is set';
  if (fs.existsSync(path.join(root, 'build'))) return 'this folder has a source build (build/)';
  if (!fs.existsSync(path.join(root, 'prebuilds'))) return 'this package carries no prebuilt addon';
  let found;
  try {
    found = require('node-gyp-build').path(root);
  } catch {
    return `no prebuilt addon fits ${os.platform()}-${os.arch()}`;
  }
  // Loaded in a child process, so that a library the addon needs and this system lacks shows
  // as an error here instead of later in the application.
  const probe = spawnSync(process.execPath, ['-e', `
    const { VectorStore } = require(${JSON.stringify(found)});
    if (new VectorStore(4).size() !== 0) throw new Error('a new store is not empty');
  `], { encoding: 'utf8' });
  if (probe.status !== 0) {
    const error = (probe.stderr || '').split('\n').find((l) => /Error/.test(l)) || `exit ${probe.status}`;
    return `the prebuilt addon ${path.relative(root, found)} does not load here (${error.trim()})`;
  }
  say(`using the prebuilt addon ${path.relative(root, found)}`);
  return null;
}

// What a build from source needs, by Debian/Ubuntu package.
function missingTools() {
  const onPath = (cmd) => (process.env.PATH || '').split(path.delimiter)
    .some((dir) => dir && fs.existsSync(path.join(dir, cmd)));
  const missing = [];
  if (!onPath('cmake')) missing.push(['CMake 3.18 or newer', 'cmake']);
  if (!onPath('c++') && !onPath('g++') && !process.env.CXX) missing.push(['a C++20 compiler (g++ 11 or newer)', 'g++']);
  const boostHeader = 'boost/unordered/unordered_flat_map.hpp';
  if (!['/usr/include', '/usr/local/include'].some((d) => fs.existsSync(path.join(d, boostHeader)))) {
    missing.push(['Boost 1.81 or newer (headers only)', 'libboost1.81-dev']);
  }
  const header = (name) => ['/usr/include', '/usr/local/include'].some((d) => fs.existsSync(path.join(d, name)));
  if (!header('utf8proc.h')) missing.push(['utf8proc (Unicode text of the analyzers)', 'libutf8proc-dev']);
  if (!header('libstemmer.h')) missing.push(["Snowball's libstemmer (the english analyzer)", 'libstemmer-dev']);
  if (!header('xxhash.h')) missing.push(['xxHash (the checksums of snapshot files)', 'libxxhash-dev']);
  if (!header('fmt/compile.h')) missing.push(['{fmt} (the shortest digits of numbers)', 'libfmt-dev']);
  return missing;
}

const reason = fromSourceReason();
if (reason === null) process.exit(0);

// The npm packages of a build from source: a clone has them among its devDependencies, an
// application that installed the package (with its prebuilt addon in mind) does not, and they
// are then installed into this package's own node_modules, at the versions the package names.
// The other devDependencies (the type checker of the tests) play no part in a build.
const BUILD_PACKAGES = ['@nozbe/simdjson', 'cmake-js', 'node-addon-api', 'node-api-headers'];

function fetchBuildPackages() {
  const { devDependencies = {} } = require(path.join(root, 'package.json'));
  const entry = { 'cmake-js': 'cmake-js/bin/cmake-js' };
  const absent = BUILD_PACKAGES.filter((name) => {
    try {
      require.resolve(entry[name] || `${name}/package.json`, { paths: [root] });
      return false;
    } catch {
      return true;
    }
  });
  if (absent.length === 0) return;
  const specs = absent.map((name) => `${name}@${devDependencies[name]}`);
  say(`installing the packages of the build into ${path.join(root, 'node_modules')}: ${specs.join(' ')}`);
  // A plain install of this folder alone: none of the settings npm passes to the scripts of the
  // application's install (its prefix, its install strategy) applies to it.
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) =>
    !/^npm_/i.test(k) || /^npm_config_(cache|registry|userconfig|globalconfig|proxy|https_proxy|noproxy|strict_ssl|cafile|ca)$/i.test(k)));
  const npmCli = process.env.npm_execpath;
  // npm's own CLI when npm runs this script; npm from PATH under another package manager.
  const [cmd, args] = npmCli && /(^|[\\/])npm-cli\.c?js$/.test(npmCli) ? [process.execPath, [npmCli]] : ['npm', []];
  const result = spawnSync(cmd, [...args, 'install', '--prefix', root, '--no-save', '--no-package-lock',
    '--ignore-scripts', '--no-audit', '--no-fund', '--install-strategy=nested', ...specs],
  { cwd: root, env, stdio: 'inherit', shell: cmd === 'npm' && process.platform === 'win32' });
  if (result.status !== 0) {
    say(`installing ${specs.join(' ')} failed (output above)`);
    process.exit(result.status || 1);
  }
}

function needs(failure) {
  say(failure);
  say('A build from source needs CMake 3.18+, g++ 11+, the Boost 1.81+ headers, utf8proc and libstemmer:');
  for (const [what, pkg] of missingTools()) say(`  missing: ${what}: Debian/Ubuntu package ${pkg}`);
  say('On Debian 12 or Ubuntu: sudo apt-get update && sudo apt-get install -y cmake g++ libboost1.81-dev libutf8proc-dev libstemmer-dev libxxhash-dev libfmt-dev');
  say('(Ubuntu 24.04: libboost1.83-dev in place of libboost1.81-dev.)');
}

say(`${reason}: building the addon from source with cmake-js (CMake, g++, Boost, utf8proc, libstemmer)`);
// Without CMake or a compiler no build can start: said at once, before any package is fetched.
const noToolchain = missingTools().filter(([, pkg]) => pkg === 'cmake' || pkg === 'g++');
if (noToolchain.length) {
  needs(`cannot build from source: ${noToolchain.map(([what]) => what).join(' and ')} not found on PATH.`);
  process.exit(1);
}
fetchBuildPackages();
const cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [root] });
const build = spawnSync(process.execPath, [cmakeJs, 'compile', `--CDNODE_EXECUTABLE=${process.execPath}`],
  { cwd: root, stdio: 'inherit' });
if (build.status === 0) process.exit(0);
needs(`the build from source failed (${build.error ? build.error.message : `exit ${build.status}`}; its output is above).`);
process.exit(build.status || 1);
