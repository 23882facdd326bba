// vecfuse/llamaindex: a LlamaIndex.TS vector store over a vecfuse VectorStore (needs llamaindex).
import { BaseVectorStore, type BaseEmbedding, type BaseNode, type MetadataFilters, type VectorStoreQuery, type VectorStoreQueryResult } from 'llamaindex';
import type { VectorStore, VectorStoreOptions, Where } from './index';

export interface VecfuseVectorStoreOptions {
  /** A vecfuse store to answer from (for example one opened from a snapshot). */
  store?: VectorStore;
  /** The embeddings' dimension; by default the length of the first embeddings added. */
  dimension?: number;
  analyzer?: VectorStoreOptions['analyzer'];
  bm25?: VectorStoreOptions['bm25'];
  embedModel?: BaseEmbedding;
}

/**
 * The vecfuse store as LlamaIndex's vector store (storesText: true), usable by VectorStoreIndex.
 * Query modes: default, hybrid (alpha the vector's weight; customParams.candidates), sparse, mmr.
 * Filters map onto the store's where (text_match is refused). Scores: cosine similarity, fused
 * reciprocal rank in hybrid mode, the framework's MMR scores in mmr mode.
 */
export declare class VecfuseVectorStore extends BaseVectorStore<VectorStore | null> {
  static readonly PERSIST_FILE: string;
  storesText: boolean;
  constructor(options?: VecfuseVectorStoreOptions);
  client(): VectorStore | null;
  add(nodes: BaseNode[]): Promise<string[]>;
  /** Removes every node of the source document refDocId. */
  delete(refDocId: string): Promise<void>;
  query(query: VectorStoreQuery<{ candidates?: number }>): Promise<VectorStoreQueryResult>;
  /** The store's snapshot at persistPath. */
  persist(persistPath: string): Promise<void>;
  static fromPersistPath(persistPath: string, embedModel?: BaseEmbedding): Promise<VecfuseVectorStore>;
  /** persistDir/vector_store.vecfuse. */
  static fromPersistDir(persistDir: string, embedModel?: BaseEmbedding): Promise<VecfuseVectorStore>;
}

/** The where of MetadataFilters, or undefined for none. */
export declare function whereOf(filters: MetadataFilters | undefined): Where | undefined;
