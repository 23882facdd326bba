/** One ranked document of a search. */
export interface SearchResult {
  /** Cosine similarity (vector search), BM25+ score (keyword search) or fused reciprocal-rank score (hybrid). */
  score: number;
  id: string;
  text: string;
  /** The document's metadata object as JSON text, exactly as stored; parse it with JSON.parse. */
  metadata_json: string;
}

/** A document as addDocument takes it. Other properties of the document are ignored. */
export interface DocumentInput {
  id: string;
  text: string;
  metadata: {
    /** Exactly the store's dimension numbers; a plain Array, not a typed array. */
    embedding: number[];
    /** Kept in the stored metadata as JSON.stringify writes them. */
    [key: string]: unknown;
  };
}

/** A document as add takes it: the addDocument shape, the embedding also a Float32Array. */
export interface AddInput {
  id: string;
  text: string;
  metadata: {
    embedding: number[] | Float32Array;
    [key: string]: unknown;
  };
}

/** What query takes: a vector query, a keyword query or a hybrid query. Unknown keys are refused. */
export type Query =
  | { vector: Float32Array; k: number; normalize?: boolean; text?: never; weights?: never }
  | { text: string; k: number; vector?: never; weights?: never; normalize?: never }
  | { vector: Float32Array; text: string; k: number; weights?: { vector?: number; keyword?: number }; normalize?: never };

/** One ranked document of query. */
export interface Hit {
  id: string;
  /** Cosine similarity, BM25+ score or fused reciprocal-rank score, as the designed searches give them. */
  score: number;
  text: string;
  /** The document's metadata object, parsed, without its embedding. */
  metadata: Record<string, unknown>;
}

/** Progress of a load, given to onProgress. */
export interface LoadProgress {
  /** Files finished so far. */
  files: number;
  /** .json entries listed. */
  filesTotal: number;
  /** Documents added so far. */
  documents: number;
}

export interface LoadOptions {
  /** 'adaptive' (default): files below 5 MiB mapped, larger ones streamed; 'mmap'; 'stream'. */
  mode?: 'adaptive' | 'mmap' | 'stream';
  /** false: the store stays open to documents after the load (call finalize() later). Default true. */
  finalize?: boolean;
  /** true: no lines on standard error; the report's errors hold them all the same. */
  quiet?: boolean;
  /** Called on the JavaScript thread at most every 100 ms while the load runs. */
  onProgress?: (progress: LoadProgress) => void;
  /** Stops the load at its next file; the promise then rejects with an AbortError. */
  signal?: AbortSignal;
}

/** One problem of a load: the file and the diagnostic line, as written to standard error. */
export interface LoadError {
  file: string;
  message: string;
}

export interface LoadReport {
  /** Files the load finished (read or refused). */
  files: number;
  documents: number;
  rejected: number;
  errors: LoadError[];
  seconds: number;
}

/** One refused document of add: its position in the array, its id when it had one, the reason. */
export interface AddError {
  index: number;
  id: string | undefined;
  message: string;
}

export interface AddReport {
  added: number;
  rejected: number;
  errors: AddError[];
}

/**
 * An in-memory retrieval index of up to 1,000,000 documents with a fixed embedding dimension.
 * A store accepts documents until it is finalized (finalize(), normalize() or any directory load),
 * then answers searches; searches on a store that is not finalized return [].
 * query, load and add return promises and run on the module's own threads; the other methods
 * run synchronously, and arguments are never coerced (a number must be a number). While load or
 * add is in flight every synchronous method but size and isFinalized throws
 * Error("VectorStore is busy: <operation> in progress").
 */
export class VectorStore {
  /**
   * An empty store whose documents carry embeddings of `dimension` floats.
   * @param dimension converted as an unsigned 32-bit integer (384.9 gives 384).
   * @throws TypeError when called without new or when dimension is not a number;
   *   Error "Cannot create store: Memory allocation failed" when the system has no memory for it.
   */
  constructor(dimension: number);

  /**
   * One entry point for the three kinds of search, off the JavaScript thread: `{ vector, k }` as
   * searchVector (normalize as there), `{ text, k }` the top k of searchBM25, `{ vector, text, k,
   * weights }` as searchHybrid. Scores and order equal theirs; only equal scores may come in
   * another order. Concurrent queries share passes over the embeddings. A query made while a
   * load or add is in flight waits for it.
   * @returns the hits, best first; [] on a store that is not finalized.
   * @rejects TypeError or RangeError naming the field (k a positive integer, vector a
   *   Float32Array of the store's dimension, text a string, no unknown keys).
   */
  query(query: Query): Promise<Hit[]>;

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
   * Adds one document. Its id, text and whole metadata object are stored, the metadata as
   * JSON.stringify writes it but with each embedding number in its shortest round-trip form.
   * @throws TypeError or Error when a property has the wrong type, TypeError naming the property
   *   for a cycle or a BigInt in the metadata;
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
