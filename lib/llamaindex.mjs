// vecfuse/llamaindex (import): the class of lib/llamaindex_store.js made from the ES module
// build of llamaindex, the one an application that imports the framework has.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { createLlamaIndexStore } = require('./llamaindex_store.js');

let framework;
try {
  framework = await import('llamaindex');
} catch (error) {
  if (error?.code !== 'ERR_MODULE_NOT_FOUND') throw error;
  throw new Error('vecfuse/llamaindex needs llamaindex, which is not installed: npm install llamaindex', { cause: error });
}

export const { VecfuseVectorStore, whereOf } = createLlamaIndexStore(framework);
