// vecfuse/langchain: a LangChain.js vector store over a vecfuse VectorStore (needs @langchain/core).
import type { EmbeddingsInterface } from '@langchain/core/embeddings';
import type { DocumentInterface } from '@langchain/core/documents';
import type { CallbackManagerForRetrieverRun, Callbacks } from '@langchain/core/callbacks/manager';
import { SaveableVectorStore, VectorStoreRetriever, type MaxMarginalRelevanceSearchOptions, type VectorStoreRetrieverInput } from '@langchain/core/vectorstores';
import type { VectorStore, VectorStoreOptions, Where, AddReport } from './index';

export interface VecfuseStoreConfig {
  /** A vecfuse store to answer from (for example one opened from a snapshot). */
  store?: VectorStore;
  /** The embeddings' dimension; by default the length of the first vectors added. */
  dimension?: number;
  analyzer?: VectorStoreOptions['analyzer'];
  bm25?: VectorStoreOptions['bm25'];
}

export interface HybridSearchOptions {
  /** Default 4. */
  k?: number;
  filter?: Where;
  /** How deep each ranking goes before fusion: an integer of at least k; default k. */
  candidates?: number;
  weights?: { vector?: number; keyword?: number };
}

/**
 * The vecfuse store as LangChain's VectorStore. Ids: options.ids, else document.id, else a new
 * UUID; a document added again under its id replaces it (where the store has upsert). filter:
 * the store's where. Scores: cosine similarity (similarity searches), fused reciprocal rank
 * (hybrid).
 */
export declare class VecfuseStore extends SaveableVectorStore {
  FilterType: Where;
  /** The vecfuse store; null until the first documents are added when no dimension was given. */
  store: VectorStore | null;
  constructor(embeddings: EmbeddingsInterface, config?: VecfuseStoreConfig);
  _vectorstoreType(): string;
  /** @rejects Error "vecfuse refused N of the documents to add: ..." with its report when the store refuses some. */
  addVectors(vectors: number[][], documents: DocumentInterface[], options?: { ids?: string[] }): Promise<string[]>;
  addDocuments(documents: DocumentInterface[], options?: { ids?: string[] }): Promise<string[]>;
  delete(params: { ids: string[] } | { filter: Where }): Promise<void>;
  similaritySearchVectorWithScore(query: number[], k: number, filter?: Where): Promise<[DocumentInterface, number][]>;
  maxMarginalRelevanceSearch(query: string, options: MaxMarginalRelevanceSearchOptions<Where>, callbacks?: Callbacks): Promise<DocumentInterface[]>;
  /** The query's text and its embedding together, fused by the store. */
  hybridSearchWithScore(query: string, options?: HybridSearchOptions): Promise<[DocumentInterface, number][]>;
  hybridSearch(query: string, options?: HybridSearchOptions): Promise<DocumentInterface[]>;
  /** searchType 'hybrid': a VecfuseRetriever whose searches are hybridSearch with searchKwargs. */
  asRetriever(fields: VecfuseRetrieverInput): VecfuseRetriever<this>;
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  asRetriever(kOrFields?: number | Partial<VectorStoreRetrieverInput<any>>, filter?: Where, callbacks?: Callbacks, tags?: string[], metadata?: Record<string, unknown>, verbose?: boolean): VectorStoreRetriever<this>;
  /** The store's snapshot in directory/store.vecfuse. */
  save(directory: string): Promise<void>;
  static load(directory: string, embeddings: EmbeddingsInterface): Promise<VecfuseStore>;
  static fromTexts(texts: string[], metadatas: object[] | object, embeddings: EmbeddingsInterface, config?: VecfuseStoreConfig): Promise<VecfuseStore>;
  static fromDocuments(docs: DocumentInterface[], embeddings: EmbeddingsInterface, config?: VecfuseStoreConfig): Promise<VecfuseStore>;
}

export interface VecfuseRetrieverInput {
  searchType: 'hybrid';
  k?: number;
  filter?: Where;
  searchKwargs?: { candidates?: number; weights?: { vector?: number; keyword?: number } };
  tags?: string[];
  metadata?: Record<string, unknown>;
  verbose?: boolean;
  callbacks?: Callbacks;
}

export declare class VecfuseRetriever<V extends VecfuseStore = VecfuseStore> extends VectorStoreRetriever<V> {
  _getRelevantDocuments(query: string, runManager?: CallbackManagerForRetrieverRun): Promise<DocumentInterface[]>;
}

export type { AddReport };
