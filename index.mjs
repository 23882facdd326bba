import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
export const { VectorStore } = require('./index.js');
export default { VectorStore };
