'use strict';

// The prebuilt addons, one npm package per platform, named in the package's optionalDependencies
// at its own version: the package manager installs only the one whose os, cpu and libc fit.
// scripts/prebuild.js makes them; lib/addon.js loads the one installed.

const PLATFORM_PACKAGES = [
  { name: '@vecfuse/linux-x64-gnu', os: 'linux', cpu: 'x64', libc: 'glibc' },
  { name: '@vecfuse/linux-arm64-gnu', os: 'linux', cpu: 'arm64', libc: 'glibc' },
];

// The C library of this process on Linux ('glibc' or 'musl', as npm's libc field names them);
// null elsewhere. glibc reports its version in the process report, musl does not.
function currentLibc() {
  if (process.platform !== 'linux') return null;
  const { header } = process.report.getReport();
  return header.glibcVersionRuntime ? 'glibc' : 'musl';
}

// The package of the platform, or undefined where none is published.
function packageFor(platform = process.platform, arch = process.arch, libc = currentLibc()) {
  return PLATFORM_PACKAGES.find((p) => p.os === platform && p.cpu === arch && (p.libc || null) === libc);
}

// linux-arm64 (glibc), darwin-arm64.
function platformName(platform = process.platform, arch = process.arch, libc = currentLibc()) {
  return `${platform}-${arch}${libc ? ` (${libc})` : ''}`;
}

const BUILD_COMMAND = 'npx vecfuse build-from-source';
// The sources of a build from source, at the version of vecfuse (scripts/build-from-source.js).
const SOURCE_PACKAGE = '@vecfuse/source';

// What require('vecfuse') says where no addon loads.
function noAddonMessage(platform = process.platform, arch = process.arch, libc = currentLibc()) {
  const wanted = packageFor(platform, arch, libc);
  const why = wanted
    ? `its prebuilt addon, the package ${wanted.name}, is not installed (an install with --omit=optional, `
      + '--no-optional or --ignore-optional leaves it out, and so does a lockfile made on another platform by an '
      + 'older package manager)'
    : `no prebuilt addon is published for ${platformName(platform, arch, libc)} (there are: `
      + `${PLATFORM_PACKAGES.map((p) => platformName(p.os, p.cpu, p.libc)).join(', ')})`;
  return `vecfuse: no addon for ${platformName(platform, arch, libc)}: ${why}, and none was built here. `
    + `Build it from source, in the application's folder: ${BUILD_COMMAND} `
    + '(needs CMake, g++, Boost 1.81+, utf8proc, libstemmer, xxHash and {fmt}; see README, Install)'
    + (wanted ? `, or install ${wanted.name} at the version of vecfuse.` : '.');
}

module.exports = { PLATFORM_PACKAGES, BUILD_COMMAND, SOURCE_PACKAGE, currentLibc, packageFor, platformName, noAddonMessage };
