#!/usr/bin/env node
'use strict';

// Runs both test suites: the node:test suite against the addon, and the GoogleTest suite of the
// native core through CTest.
//
//   node scripts/test.js               build (incrementally), then both suites
//   node scripts/test.js --native-only the native suite only
//   node scripts/test.js --sanitize    both suites built with AddressSanitizer and UBSan, in
//                                      build-asan/ (addon) and build-asan-native/ (tests)
//   node scripts/test.js --tsan        the native suite under ThreadSanitizer (g++), in build-tsan/
//   node scripts/test.js --posix-only  both suites built with VECFUSE_POSIX_ONLY=1 (the POSIX
//                                      fallbacks of src/core/platform/system_calls.cc, the path a
//                                      macOS or BSD build takes), in build-posix/ and
//                                      build-posix-native/

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');
const args = new Set(process.argv.slice(2));
const jobs = String(Math.max(1, os.availableParallelism ? os.availableParallelism() : os.cpus().length));

function run(cmd, cmdArgs, options = {}) {
  console.log(`$ ${cmd} ${cmdArgs.join(' ')}`);
  const result = spawnSync(cmd, cmdArgs, { cwd: root, stdio: 'inherit', ...options });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    console.error(`${cmd} exited with ${result.status === null ? result.signal : result.status}`);
    process.exit(result.status || 1);
  }
}

function cmakeJs(cmakeArgs) {
  run(process.execPath, [require.resolve('cmake-js/bin/cmake-js'), 'compile', ...cmakeArgs]);
}

function nativeSuite(buildDir, cmakeArgs, env = process.env) {
  run('cmake', ['-S', '.', '-B', buildDir, '-DVECFUSE_TESTS=ON', '-DVECFUSE_ADDON=OFF', ...cmakeArgs], { env });
  run('cmake', ['--build', buildDir, '-j', jobs], { env });
  run('ctest', ['--test-dir', buildDir, '--output-on-failure', '-j', jobs], { env });
}

function jsSuite(env = process.env) {
  const files = fs.readdirSync(path.join(root, 'test', 'js'))
    .filter((f) => f.endsWith('.test.js'))
    .map((f) => path.join('test', 'js', f));
  run(process.execPath, ['--test', '--test-concurrency=1', ...files], { env });
}

function compilerRuntime(compiler, name) {
  const out = spawnSync(compiler, [`-print-file-name=${name}`], { encoding: 'utf8' });
  return out.stdout.trim();
}

if (args.has('--tsan')) {
  // The module has no OpenMP (whose GNU runtime ThreadSanitizer cannot see into), so the
  // compiler of the other builds serves.
  const env = { ...process.env, CC: 'gcc', CXX: 'g++', TSAN_OPTIONS: 'halt_on_error=1' };
  nativeSuite('build-tsan', ['-DVECFUSE_TSAN=ON', '-DCMAKE_BUILD_TYPE=RelWithDebInfo'], env);
} else if (args.has('--sanitize')) {
  const sanitize = ['-DVECFUSE_SANITIZE=ON', '-DCMAKE_BUILD_TYPE=Debug'];
  cmakeJs(['--out', 'build-asan', '--debug', ...sanitize.map((d) => `--CD${d.slice(2)}`)]);
  const env = {
    ...process.env,
    VECFUSE_ADDON: path.join(root, 'build-asan', 'Debug', 'vecfuse.node'),
    LD_PRELOAD: [compilerRuntime('g++', 'libasan.so'), compilerRuntime('g++', 'libubsan.so')].join(' '),
    ASAN_OPTIONS: 'detect_leaks=1',
    UBSAN_OPTIONS: 'halt_on_error=1 print_stacktrace=1',
  };
  jsSuite(env);
  nativeSuite('build-asan-native', sanitize);
} else if (args.has('--posix-only')) {
  cmakeJs(['--out', 'build-posix', '--CDVECFUSE_POSIX_ONLY=ON']);
  jsSuite({ ...process.env, VECFUSE_ADDON: path.join(root, 'build-posix', 'Release', 'vecfuse.node') });
  nativeSuite('build-posix-native', ['-DVECFUSE_POSIX_ONLY=ON']);
} else if (args.has('--native-only')) {
  nativeSuite('build-native', []);
} else {
  cmakeJs([]);
  jsSuite();
  nativeSuite('build-native', []);
}
