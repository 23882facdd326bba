'use strict';

// The addon, the first of: VECFUSE_ADDON (another build of it, such as the sanitizer build); a
// build from source in this package's build/ (a clone, or npx vecfuse build-from-source); the
// prebuilt addon of the platform package installed beside this package (lib/platform_packages.js),
// which node-gyp-build picks from its prebuilds/ by platform, architecture and C library.
const fs = require('node:fs');
const path = require('node:path');
const { packageFor, noAddonMessage } = require('./platform_packages');

const root = path.join(__dirname, '..');

function platformPackageDir() {
  const wanted = packageFor();
  if (!wanted) return null;
  try {
    return path.dirname(require.resolve(`${wanted.name}/package.json`, { paths: [root] }));
  } catch {
    return null;
  }
}

function load() {
  if (process.env.VECFUSE_ADDON) return require(path.resolve(process.env.VECFUSE_ADDON));
  const gypBuild = require('node-gyp-build');
  if (fs.existsSync(path.join(root, 'build'))) {
    try {
      return gypBuild(root);
    } catch (error) {
      if (!/No native build was found/.test(error.message)) throw error;
    }
  }
  const dir = platformPackageDir();
  let cause;
  if (dir) {
    try {
      return gypBuild(dir);
    } catch (error) {
      if (!/No native build was found/.test(error.message)) throw error;
      cause = error;
    }
  }
  throw new Error(noAddonMessage(), cause ? { cause } : undefined);
}

// The JavaScript the addon calls while it reads documents, handed over once per environment.
function withHelpers(addon) {
  const { makeReadNumbers, makeMetadataParts } = require('./native_helpers');
  addon.useHelpers(makeReadNumbers, makeMetadataParts);
  return addon;
}

module.exports = withHelpers(load());
