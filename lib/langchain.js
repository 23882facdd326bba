'use strict';

// vecfuse/langchain (require): VecfuseStore, a LangChain.js vector store over a VectorStore, and
// its retriever. Needs @langchain/core, which vecfuse does not install (an optional peer).

const { createLangChainStore, requireFramework } = require('./langchain_store');

const framework = requireFramework(() => ({
  ...require('@langchain/core/vectorstores'),
  ...require('@langchain/core/documents'),
  ...require('@langchain/core/utils/math'),
}), '@langchain/core');

module.exports = createLangChainStore(framework);
