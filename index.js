'use strict';

// VectorStore with its designed synchronous methods (native) and its asynchronous face (lib/).
module.exports = { VectorStore: require('./lib/async').VectorStore };
