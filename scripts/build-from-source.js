#!/usr/bin/env node
'use strict';

// Compiles the addon from source into this package's build/, which require('vecfuse') loads
// before any prebuilt addon: for a platform with no prebuilt addon, or a build tuned for the
// processor it runs on (-march=native). The package has no install script; this is the command
// an application runs, in its own folder:
//
//   npx vecfuse build-from-source
//
// CMake finds the compiler and the Debian packages below. The sources are the package
// @vecfuse/source at this package's version (the package itself carries none, to stay small),
// and the npm packages of the build (cmake-js, node-addon-api, node-api-headers,
// @nozbe/simdjson) come with it: all are installed into this package's node_modules when absent.
// In a clone, npm install runs it as the prepare script (--clone): a clone always builds from
// source, its own.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const say = (line) => console.error(`vecfuse: ${line}`);
const args = process.argv.slice(2);
const COMMANDS = ['build-from-source'];

if (args.includes('--clone')) {
  // npm runs prepare before it packs, too: the package carries no build.
  if (['pack', 'publish'].includes(process.env.npm_command)) process.exit(0);
} else if (args.length !== 1 || !COMMANDS.includes(args[0])) {
  console.error(`usage: npx vecfuse ${COMMANDS.join('|')}\n`
    + '  build-from-source   compile the addon for this machine into the package\'s build/ folder');
  process.exit(args.includes('--help') ? 0 : 2);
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

// The npm packages of a build from source: a clone has them among its devDependencies, an
// application that installed the package (with its prebuilt addon in mind) does not, and they
// are then installed into this package's own node_modules, at the versions the package names.
// The other devDependencies (the type checker of the tests) play no part in a build.
const BUILD_PACKAGES = ['@nozbe/simdjson', 'cmake-js', 'node-addon-api', 'node-api-headers'];
const { SOURCE_PACKAGE } = require('../lib/platform_packages');
const ownSources = fs.existsSync(path.join(root, 'CMakeLists.txt'));

function fetchBuildPackages() {
  const { devDependencies = {}, version } = require(path.join(root, 'package.json'));
  const wanted = { ...devDependencies, [SOURCE_PACKAGE]: version };
  const entry = { 'cmake-js': 'cmake-js/bin/cmake-js' };
  const absent = [...BUILD_PACKAGES, ...(ownSources ? [] : [SOURCE_PACKAGE])].filter((name) => {
    try {
      require.resolve(entry[name] || `${name}/package.json`, { paths: [root] });
      return false;
    } catch {
      return true;
    }
  });
  if (absent.length === 0) return;
  const specs = absent.map((name) => `${name}@${wanted[name]}`);
  say(`installing the packages of the build into ${path.join(root, 'node_modules')}: ${specs.join(' ')}`);
  // A plain install of this folder alone: none of the settings npm passes to the scripts of the
  // application's install (its prefix, its install strategy) applies to it.
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) =>
    !/^npm_/i.test(k) || /^npm_config_(cache|registry|userconfig|globalconfig|proxy|https_proxy|noproxy|strict_ssl|cafile|ca|@[^:]+:registry)$/i.test(k)));
  const npmCli = process.env.npm_execpath;
  // npm's own CLI when npm runs this script; npm from PATH under another package manager.
  const [cmd, args] = npmCli && /(^|[\\/])npm-cli\.c?js$/.test(npmCli) ? [process.execPath, [npmCli]] : ['npm', []];
  // The registries the application's folder (where the command runs) is set up with.
  const registries = [`${SOURCE_PACKAGE.split('/')[0]}:registry`, 'registry'].map((key) => {
    const got = spawnSync(cmd, [...args, 'config', 'get', key], { cwd: process.cwd(), env, encoding: 'utf8' });
    const value = (got.stdout || '').trim();
    return got.status === 0 && /^https?:\/\//.test(value) ? `--${key}=${value}` : null;
  }).filter(Boolean);
  const result = spawnSync(cmd, [...args, 'install', '--prefix', root, '--no-save', '--no-package-lock',
    '--ignore-scripts', '--no-audit', '--no-fund', '--install-strategy=nested', ...registries, ...specs],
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

say(`building the addon from source into ${path.join(root, 'build')} with cmake-js (CMake, g++, Boost, utf8proc, libstemmer)`);
// Without CMake or a compiler no build can start: said at once, before any package is fetched.
const noToolchain = missingTools().filter(([, pkg]) => pkg === 'cmake' || pkg === 'g++');
if (noToolchain.length) {
  needs(`cannot build from source: ${noToolchain.map(([what]) => what).join(' and ')} not found on PATH.`);
  process.exit(1);
}
fetchBuildPackages();
const cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [root] });
const sources = ownSources ? root : path.dirname(require.resolve(`${SOURCE_PACKAGE}/package.json`, { paths: [root] }));
const build = spawnSync(process.execPath, [cmakeJs, 'compile', '--directory', sources, '--out', path.join(root, 'build'),
  `--CDNODE_EXECUTABLE=${process.execPath}`], { cwd: root, stdio: 'inherit' });
if (build.status === 0) {
  say(`built ${path.join(root, 'build', 'Release', 'vecfuse.node')}: require('vecfuse') loads it`);
  process.exit(0);
}
needs(`the build from source failed (${build.error ? build.error.message : `exit ${build.status}`}; its output is above).`);
process.exit(build.status || 1);
