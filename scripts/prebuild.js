#!/usr/bin/env node
'use strict';

// Builds the prebuilt addon that `npm pack` puts into the package (the prepack script): a
// portable build (-march=x86-64-v2 on x86-64, hot loops dispatched at run time), built in
// build-prebuild/ and copied, stripped, to
// prebuilds/<platform>-<arch>/vecfuse.napi.<libc>.node, the name node-gyp-build loads.
//
//   node scripts/prebuild.js            build and copy
//   VECFUSE_SKIP_PREBUILD=1 npm pack    a package without a prebuilt addon (installs build it)

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');

if (process.env.VECFUSE_SKIP_PREBUILD && process.env.VECFUSE_SKIP_PREBUILD !== '0') {
  console.error('vecfuse: VECFUSE_SKIP_PREBUILD is set: no prebuilt addon in this package');
  fs.rmSync(path.join(root, 'prebuilds'), { recursive: true, force: true });
  process.exit(0);
}

function run(cmd, args, options = {}) {
  console.error(`$ ${cmd} ${args.join(' ')}`);
  const result = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    console.error(`${cmd} exited with ${result.status === null ? result.signal : result.status}`);
    process.exit(result.status || 1);
  }
}

// glibc or musl, as node-gyp-build tells them apart.
const libc = os.platform() !== 'linux' ? null : fs.existsSync('/etc/alpine-release') ? 'musl' : 'glibc';
const buildDir = path.join(root, 'build-prebuild');
run(process.execPath, [
  require.resolve('cmake-js/bin/cmake-js', { paths: [root] }), 'rebuild',
  '--out', buildDir,
  '--CDVECFUSE_NATIVE=OFF',
  '--CDVECFUSE_PREBUILT=ON',
  `--CDNODE_EXECUTABLE=${process.execPath}`,
]);

const built = path.join(buildDir, 'Release', 'vecfuse.node');
const targetDir = path.join(root, 'prebuilds', `${os.platform()}-${os.arch()}`);
fs.rmSync(path.join(root, 'prebuilds'), { recursive: true, force: true });
fs.mkdirSync(targetDir, { recursive: true });
const target = path.join(targetDir, ['vecfuse', 'napi', libc, 'node'].filter(Boolean).join('.'));
fs.copyFileSync(built, target);
// A shared library the addon needs that a system without a compiler lacks goes beside it (the
// addon's run path is its own folder first): GNU OpenMP's runtime, which cannot be linked in,
// should the addon link it again (today it does not).
const bundled = ['libgomp.so.1'];
const ldd = spawnSync('ldd', [built], { encoding: 'utf8' });
for (const line of (ldd.stdout || '').split('\n')) {
  const m = line.match(/^\s*(\S+) => (\/\S+)/);
  if (m && bundled.includes(m[1])) fs.copyFileSync(fs.realpathSync(m[2]), path.join(targetDir, m[1]));
}
for (const file of fs.readdirSync(targetDir)) {
  const strip = spawnSync('strip', ['--strip-unneeded', path.join(targetDir, file)], { stdio: 'inherit' });
  if (strip.error || strip.status !== 0) console.error(`vecfuse: strip failed: ${file} keeps its symbols`);
}

// The copy must load in a fresh process and answer a query.
run(process.execPath, ['-e', `
  const { VectorStore } = require(${JSON.stringify(target)});
  const s = new VectorStore(2);
  s.addDocument({ id: 'a', text: 'x', metadata: { embedding: [1, 0] } });
  s.finalize();
  if (s.searchVector(new Float32Array([1, 0]), 1)[0].id !== 'a') throw new Error('prebuilt addon answers wrongly');
`]);
for (const file of fs.readdirSync(targetDir)) {
  console.error(`vecfuse: prebuilds/${path.basename(targetDir)}/${file} (${fs.statSync(path.join(targetDir, file)).size} bytes)`);
}
