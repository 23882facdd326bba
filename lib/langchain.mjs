// vecfuse/langchain (import): the classes of lib/langchain_store.js made from the ES module
// build of @langchain/core, the one an application that imports the framework has.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { createLangChainStore } = require('./langchain_store.js');

let framework;
try {
  const [vectorstores, documents, math] = await Promise.all([
    import('@langchain/core/vectorstores'),
    import('@langchain/core/documents'),
    import('@langchain/core/utils/math'),
  ]);
  framework = { ...vectorstores, ...documents, ...math };
} catch (error) {
  if (error?.code !== 'ERR_MODULE_NOT_FOUND') throw error;
  throw new Error('vecfuse/langchain needs @langchain/core, which is not installed: npm install @langchain/core', { cause: error });
}

export const { VecfuseStore, VecfuseRetriever } = createLangChainStore(framework);
