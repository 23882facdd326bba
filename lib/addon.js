'use strict';

// The addon: a build from source in build/ when there is one, else the prebuilt addon of
// prebuilds/ that fits this platform (node-gyp-build picks it). VECFUSE_ADDON names another
// build of it (the sanitizer build).
const path = require('node:path');

const root = path.join(__dirname, '..');

function load() {
  if (process.env.VECFUSE_ADDON) return require(path.resolve(process.env.VECFUSE_ADDON));
  try {
    return require('node-gyp-build')(root);
  } catch (error) {
    if (!/No native build was found/.test(error.message)) throw error;
    throw new Error(`vecfuse: no prebuilt addon fits ${process.platform}-${process.arch} and none was built here. `
      + 'Build it from source: add "allowScripts": { "vecfuse": true } to package.json, then npm rebuild vecfuse (needs CMake, g++, Boost 1.81+, utf8proc and libstemmer; see README, Install).\n'
      + error.message, { cause: error });
  }
}

// The JavaScript the addon calls while it reads documents, handed over once per environment.
function withHelpers(addon) {
  const { makeReadNumbers, makeMetadataParts } = require('./native_helpers');
  addon.useHelpers(makeReadNumbers, makeMetadataParts);
  return addon;
}

module.exports = withHelpers(load());
