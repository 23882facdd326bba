// Compiled by test/js/types.test.js: the declarations of vecfuse/langchain and vecfuse/llamaindex
// against the frameworks' own types.
import { Document } from '@langchain/core/documents';
import { SyntheticEmbeddings } from '@langchain/core/utils/testing';
import { VectorStoreIndex, storageContextFromDefaults, VectorStoreQueryMode } from 'llamaindex';
import { VecfuseStore } from '../../langchain';
import { VecfuseVectorStore } from '../../llamaindex';

async function langchain(): Promise<void> {
  const embeddings = new SyntheticEmbeddings({ vectorSize: 4 });
  const store = await VecfuseStore.fromDocuments([new Document({ pageContent: 'x', metadata: { a: 1 } })], embeddings, { analyzer: 'english' });
  const ids: string[] = await store.addDocuments([new Document({ pageContent: 'y', metadata: {} })], { ids: ['y'] });
  const hits = await store.similaritySearch('x', 2, { a: { gte: 1 } });
  await store.maxMarginalRelevanceSearch('x', { k: 1, fetchK: 4, lambda: 0.5 });
  await store.hybridSearchWithScore('x', { k: 2, candidates: 10, weights: { vector: 0.4 } });
  const retriever = store.asRetriever({ searchType: 'hybrid', k: 3, searchKwargs: { candidates: 10 } });
  await retriever.invoke('x');
  await store.delete({ ids });
  await store.save('dir');
  const loaded: VecfuseStore = await VecfuseStore.load('dir', embeddings);
  void hits, loaded;
  // @ts-expect-error a filter is a where, not a function
  await store.similaritySearch('x', 2, (d: Document) => d.metadata.a === 1);
}

async function llamaindex(): Promise<void> {
  const vectorStore = new VecfuseVectorStore({ dimension: 4 });
  const storageContext = await storageContextFromDefaults({ vectorStore });
  const index = await VectorStoreIndex.fromDocuments([], { storageContext });
  await index.asRetriever({ similarityTopK: 2, mode: VectorStoreQueryMode.HYBRID }).retrieve('x');
  await vectorStore.persist('store.vecfuse');
  const again: VecfuseVectorStore = await VecfuseVectorStore.fromPersistDir('dir');
  void again;
}

void langchain, llamaindex;
