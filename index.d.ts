/** One ranked document of a search. */
export interface SearchResult {
  /** Cosine similarity (vector search), BM25+ score (keyword search) or fused reciprocal-rank score (hybrid). */
  score: number;
  id: string;
  text: string;
  /** The document's metadata object as JSON text, exactly as stored; parse it with JSON.parse. */
  metadata_json: string;
}

/** A document as addDocument takes it. Other properties are ignored. */
export interface DocumentInput {
  id: string;
  text: string;
  metadata: {
    /** Exactly the store's dimension numbers; a plain Array, not a typed array. */
    embedding: number[];
    [key: string]: unknown;
  };
}

/** Options of the VectorStore constructor. */
export interface VectorStoreOptions {
  analyzer?: 'simple' | 'unicode' | 'english';
}

/**
 * An in-memory retrieval index of up to 1,000,000 documents with a fixed embedding dimension.
 * A store accepts documents until it is finalized (finalize(), normalize() or any directory load),
 * then answers searches; searches on a store that is not finalized return [].
 * Every method runs synchronously; arguments are never coerced (a number must be a number).
 */
export class VectorStore {
  /**
   * An empty store whose documents carry embeddings of `dimension` floats.
   * @param dimension converted as an unsigned 32-bit integer (384.9 gives 384).
   * @param options.analyzer how document bodies and query texts are cut into terms, for the
   *   store's life: 'simple' (the default: words and punctuation marks, ASCII lowercased),
   *   'unicode' (Unicode words, case-folded and NFKC-normalized; Han, Kana and Hangul by character
   *   and character pair) or 'english' ('unicode' with possessives and stop words dropped and
   *   Snowball English stemming).
   * @throws TypeError when called without new or when dimension is not a number; TypeError
   *   "VectorStore options: ..." when options is neither undefined nor an object, or names no analyzer above;
   *   Error "Cannot create store: Memory allocation failed" when the system has no memory for it.
   */
  constructor(dimension: number, options?: VectorStoreOptions);

  /**
   * Loads every `.json` file of the directory (not of its subdirectories) on all cores: each file
   * holds one array of documents or one document. Small files are mapped, files of 5 MiB or more
   * streamed. Problems with files or documents are lines on standard error beginning with
   * "Error "; the load goes on. Finalizes the store; on a finalized store it does nothing.
   * @throws TypeError when path is not a string; Error naming the path and the system's reason
   *   when the directory cannot be listed (the store is then left as it was).
   */
  loadDir(path: string): void;
  /** As loadDir, mapping every file into memory. */
  loadDirMMap(path: string): void;
  /** The same operation as loadDir. */
  loadDirAdaptive(path: string): void;

  /**
   * Adds one document. Its id, text and embedding are stored; the metadata kept for it is
   * `{"embedding":[...]}` with each number in its shortest round-trip form.
   * @throws TypeError or Error when a property has the wrong type;
   *   Error "Document add error: <reason>" when the store refuses it (finalized, full, wrong
   *   embedding length, NaN or infinite values). A refused document leaves the store unchanged.
   */
  addDocument(document: DocumentInput): void;

  /**
   * With a non-empty `text`, a hybrid search with both weights 0.5; otherwise exactly
   * searchVector(query, k, normalize) with the third argument as its normalize flag.
   * @throws Error when query is not a Float32Array of the store's dimension; TypeError when k is
   *   not a number or a third argument is neither a string nor a boolean.
   */
  search(query: Float32Array, k: number, text?: string | boolean): SearchResult[];
  /**
   * The k documents whose embeddings have the highest dot product with the query (cosine
   * similarity: stored embeddings are unit length), best first. The query is normalized first
   * unless normalize is false.
   * @throws Error when query is not a Float32Array of the store's dimension; TypeError when k is
   *   not a number or normalize is not a boolean.
   */
  searchVector(query: Float32Array, k: number, normalize?: boolean): SearchResult[];
  /**
   * Every document holding at least one query term, ranked by BM25+, best first. A string is cut
   * into terms like document texts; an array gives its strings as whole terms. Terms are
   * lowercased (ASCII).
   * @throws TypeError when an element of the array is not a string.
   */
  searchBM25(query: string | string[]): SearchResult[];
  /**
   * The vector ranking and the keyword ranking of the k best each, fused by weighted reciprocal
   * rank (weight / (60 + rank) from each list); at most k results, best first.
   * @throws Error when query is not a Float32Array of the store's dimension; TypeError when text
   *   is not a string or k or a weight is not a number.
   */
  searchHybrid(query: Float32Array, text: string, k: number, vectorWeight?: number, keywordWeight?: number): SearchResult[];

  /** The same as finalize(). */
  normalize(): void;
  /** Scales every embedding to unit length and closes the store to documents; once only. */
  finalize(): void;
  /** Whether the store is finalized. */
  isFinalized(): boolean;
  /** The number of stored documents. */
  size(): number;
  /**
   * BM25+ parameters for later keyword and hybrid searches: k1 (term-frequency saturation, 1.2),
   * b (length normalization, 0.75), delta (added per matching term, 1.0; reset to 1.0 when
   * omitted).
   * @throws TypeError when k1, b or a given delta is not a number; nothing changes then.
   */
  setBM25Parameters(k1: number, b: number, delta?: number): void;
}
