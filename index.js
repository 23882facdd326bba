'use strict';

// VectorStore with its designed synchronous methods (native) and its asynchronous face (lib/).
module.exports = require('./lib/async');
