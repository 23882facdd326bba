'use strict';

// VectorStore with its synchronous methods (native) and its asynchronous face (lib/).
module.exports = { VectorStore: require('./lib/async').VectorStore };
