'use strict';

// vecfuse/llamaindex (require): VecfuseVectorStore, a LlamaIndex.TS vector store over a
// VectorStore, usable by the framework's VectorStoreIndex. Needs llamaindex, which vecfuse does
// not install (an optional peer).

const { requireFramework } = require('./langchain_store');
const { createLlamaIndexStore } = require('./llamaindex_store');

module.exports = createLlamaIndexStore(requireFramework(() => require('llamaindex'), 'llamaindex'));
