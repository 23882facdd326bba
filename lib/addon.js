'use strict';

// The addon built by cmake-js; VECFUSE_ADDON names another build of it (the sanitizer build).
const path = require('node:path');

module.exports = require(process.env.VECFUSE_ADDON
  ? path.resolve(process.env.VECFUSE_ADDON)
  : path.join(__dirname, '..', 'build', 'Release', 'vecfuse.node'));
