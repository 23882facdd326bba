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

/**
 * A document as add takes it on a store made with embed: the text is embedded by the store's
 * function. The metadata is optional and is stored with the embedding added to it.
 */
export interface TextInput {
  id: string;
  text: string;
  metadata?: {
    embedding?: undefined;
    [key: string]: unknown;
  };
}

/** A value that a where compares a metadata field with. */
export type WhereValue = string | number | boolean | null;

/** The operators of one field; all of them must hold. */
export interface WhereOperators {
  eq?: WhereValue;
  /** Also matches a document without the field. */
  ne?: WhereValue;
  in?: WhereValue[];
  /** Also matches a document without the field. */
  nin?: WhereValue[];
  /** A number bound ranges over numbers, a string bound over strings (by UTF-8 bytes); any other value is outside. */
  gt?: number | string;
  gte?: number | string;
  lt?: number | string;
  lte?: number | string;
  exists?: boolean;
}

/**
 * Which documents a query ranks, by their metadata: every member must hold. A field is a dotted
 * name ("source.year") holding a value (eq) or operators; a field holding an array matches eq
 * and in when any element does. or: at least one of the objects holds; not: the object does not.
 * A where written in the call is checked as StrictWhere; a value declared as Where (one built
 * field by field) is taken as it is, and the runtime checks it.
 */
export interface Where {
  or?: Where[];
  not?: Where;
  [field: string]: WhereValue | WhereOperators | Where | Where[] | undefined;
}

/** The operators of a field as written, each known and with an operand of its type. */
export type StrictWhereOperators<O> = { [K in keyof O]: K extends keyof WhereOperators ? WhereOperators[K] : never };

/**
 * A where W as the runtime takes it, member by member: or a list of wheres, not a where, and a
 * field a value or an object of known operators with operands of their types (no undefined, no
 * unknown operator, no nested where under a field).
 */
export type StrictWhere<W> = {
  [K in keyof W]: K extends 'or'
    ? W[K] extends readonly (infer E)[] ? readonly StrictWhere<E>[] : never
    : K extends 'not'
      ? StrictWhere<W[K]>
      : W[K] extends WhereValue
        ? W[K]
        : W[K] extends readonly unknown[] ? never : W[K] extends object ? StrictWhereOperators<W[K]> : never;
};

/** A where as query takes it: checked as StrictWhere when written in the call. */
export type QueryWhere<W> = W & (string extends keyof W ? unknown : StrictWhere<W>);

/** A query vector: its numbers are rounded to floats once, as Float32Array.from rounds them. */
export type QueryVector = Float32Array | Float64Array | readonly number[];

/** What a hit may hold besides id and score. */
export type HitField = 'text' | 'metadata' | 'metadata_json' | 'embedding';

/** Options of every kind of query. */
export interface QueryControls<W = Where> {
  /** Only the documents this keeps are ranked (every list of a hybrid query), so k of them come back when k match. */
  where?: QueryWhere<W>;
  /** Each hit carries its rank and score in the lists it was ranked in (vector, keyword). */
  explain?: boolean;
  /** What a hit holds besides id and score; default ['text', 'metadata']. */
  fields?: HitField[];
  /** Ranks of the ranking left out before the first hit: `{ k: 10, offset: 10 }` is ranks 11 to 20 of `{ k: 20 }`; default 0. */
  offset?: number;
  /** Hits that score below this are left out (after the offset), so fewer than k may come back. */
  minScore?: number;
}

/** What query takes: a vector query, a keyword query or a hybrid query. Unknown keys are refused. */
export type Query<W = Where> =
  | (QueryControls<W> & { vector: QueryVector; k: number; normalize?: boolean; mode?: 'vector'; text?: never; weights?: never; candidates?: never })
  /**
   * A text alone: a keyword query, or on a store made with embed a hybrid query of the text and
   * its embedding. mode 'keyword' keeps it a keyword query on any store.
   */
  | (QueryControls<W> & { text: string; k: number; mode?: 'keyword'; vector?: never; weights?: never; normalize?: never; candidates?: never })
  /** On a store made with embed: the text and its embedding, with weights and candidates as a hybrid query takes them. */
  | (QueryControls<W> & HybridControls & { text: string; k: number; mode: 'hybrid'; vector?: never; normalize?: never })
  /** On a store made with embed: a vector query of the text's embedding. */
  | (QueryControls<W> & { text: string; k: number; mode: 'vector'; normalize?: boolean; vector?: never; weights?: never; candidates?: never })
  | (QueryControls<W> & HybridControls & { vector: QueryVector; text: string; k: number; mode?: 'hybrid'; normalize?: never });

/** What a hybrid query takes besides its vector and text. */
export interface HybridControls {
  weights?: { vector?: number; keyword?: number };
  /** How deep each list goes before fusion: an integer of at least k + offset; default k + offset, which fuses as searchHybrid with that k where that many documents hold a query term (the keyword list holds only those). */
  candidates?: number;
}

/** Where a hit stood in one ranking of its query. */
export interface ListPlace {
  /** 1 for the first. */
  rank: number;
  /** The score in that ranking: dot product, or BM25+ score as searchBM25 gives it. */
  score: number;
}

/** One ranked document of query. Which of the optional members it holds follows the query's fields and explain. */
export interface Hit {
  id: string;
  /** Cosine similarity, BM25+ score or fused reciprocal-rank score, as the synchronous searches give them. */
  score: number;
  text?: string;
  /** The document's metadata object, parsed, without its embedding. */
  metadata?: Record<string, unknown>;
  /** The metadata as stored, JSON text with the embedding. */
  metadata_json?: string;
  /** The stored embedding, unit length. */
  embedding?: Float32Array;
  /** With explain: the hit's place in the vector ranking, absent when it is not in it. */
  vector?: ListPlace;
  /** With explain: the hit's place in the keyword ranking, absent when it is not in it. */
  keyword?: ListPlace;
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
  /** true: no lines on standard error; the report's errors hold the problem lines all the same. */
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
 * The function a store embeds texts with: one embedding of the store's dimension per text, in
 * the order of the texts (Arrays or typed arrays of finite numbers). The store calls it; a
 * snapshot records nothing of it.
 */
export type EmbedFunction = (texts: string[]) => Promise<ArrayLike<number>[]> | ArrayLike<number>[];

/** A store's embedding function and how it is called. */
export interface EmbedOptions {
  /** Embeds the texts of documents added without an embedding, and of queries with a text and no vector. */
  embed?: EmbedFunction;
  /** Texts per call of embed for documents; default 64. */
  embedBatch?: number;
  /** Calls of embed for documents at once, per store; default 2. */
  embedConcurrency?: number;
}

/** What upsert did: each document added is counted once, as added (no live document had its id) or replaced. */
export interface UpsertReport {
  added: number;
  /** Documents that replaced every live document of their id (one earlier in the same array included). */
  replaced: number;
  rejected: number;
  errors: AddError[];
}

export interface CompactReport {
  /** Dead documents (deleted or replaced) whose memory came back. */
  removed: number;
}

export interface DeleteReport {
  /** Live documents removed; ids not present count 0. */
  deleted: number;
}

/** A stored document as get gives it: a Hit without score or explain places. */
export type StoredDocument = Omit<Hit, 'score' | 'vector' | 'keyword'>;

export interface GetOptions {
  /** What a document holds besides id; default ['text', 'metadata']. */
  fields?: HitField[];
}

/** Options of VectorStore.open. */
export interface OpenOptions extends EmbedOptions {
  /** Check every section's checksum before the promise resolves; default true. */
  verify?: boolean;
  /** 'map' (default): map the file; 'read': read it into memory, for files that may change. */
  mode?: 'map' | 'read';
  /**
   * With mode 'map': 'all' (default) keeps the file's pages in memory as the checks and queries
   * read them; 'screen' keeps only the 8-bit copy of the embeddings that vector queries screen
   * with: the float32 embeddings and the texts stay on the mapped file and are read where a query
   * scores a document exactly or returns it (so first queries may wait for the disk). The answers
   * are the same.
   */
  resident?: 'all' | 'screen';
  /**
   * Open for writing (default false): add, upsert and delete resolve once their change is
   * durable in the change log `<path>.log`, which the next writable open replays; one writer
   * per path (an advisory lock on the log, held until the store is collected or the process ends).
   */
  writable?: boolean;
  /** With writable: a path with no snapshot starts as an empty store of this dimension. */
  dimension?: number;
  /** With writable and dimension: the analyzer of that empty store; default 'simple'. */
  analyzer?: 'simple' | 'unicode' | 'english';
  /** With writable and dimension: the capacity of that empty store (as the constructor's); default 1,000,000. A snapshot that is there must have it. */
  capacity?: number;
  /** With writable: the log size in bytes past which the store checkpoints by itself; default a quarter of the snapshot's size, at least 1 MiB. */
  checkpointBytes?: number;
}

/** What a writable open replayed from the change log (store.openReport). */
export interface OpenReport {
  /** Change records applied over the snapshot. */
  recordsReplayed: number;
  /** Bytes of a torn last commit (a crash while it was written) cut off the log. */
  bytesDropped: number;
}

/**
 * The analyzers of languages that have a Snowball stemmer: 'unicode' with that language's stemmer
 * ('turkish' also drops the suffix after an apostrophe and lowercases I as ı, İ as i).
 */
export type LanguageAnalyzer =
  | 'arabic' | 'armenian' | 'basque' | 'catalan' | 'danish' | 'dutch' | 'finnish' | 'french' | 'german'
  | 'greek' | 'hindi' | 'hungarian' | 'indonesian' | 'irish' | 'italian' | 'lithuanian' | 'nepali'
  | 'norwegian' | 'portuguese' | 'romanian' | 'russian' | 'serbian' | 'spanish' | 'swedish' | 'tamil'
  | 'turkish' | 'yiddish';

/** Every analyzer a store can be made with. */
export type AnalyzerName = 'simple' | 'unicode' | 'english' | LanguageAnalyzer;

/** Options of the VectorStore constructor. Unknown keys are refused. */
export interface VectorStoreOptions extends EmbedOptions {
  analyzer?: AnalyzerName;
  /** The keyword scoring's parameters from the start, as setBM25Parameters(k1, b, delta) sets them. */
  bm25?: BM25Options;
  /**
   * The most live documents the store holds (deleted ones take no room, and an upsert that
   * replaces a document needs none): a whole number from 1 to 268,435,456, 1,000,000 when absent.
   * An add past it is refused with "Store capacity exceeded". Memory grows with the documents, not with the capacity; a snapshot keeps it, so
   * an opened store has the capacity it was saved with.
   */
  capacity?: number;
}

/** BM25+ parameters; each one absent keeps its default (k1 1.2, b 0.75, delta 1; delta 0 is plain BM25). */
export interface BM25Options {
  k1?: number;
  b?: number;
  delta?: number;
}

/**
 * An in-memory retrieval index of up to 1,000,000 documents with a fixed embedding dimension.
 * A store accepts documents until it is finalized (finalize(), normalize() or any directory load),
 * then answers searches; searches on a store that is not finalized return [].
 * Documents change after that through add, upsert and delete, every answer then that of a store
 * built afresh from the live documents in their order of arrival.
 * query, load, add, upsert, delete, get, save and VectorStore.open return promises and run on the module's own threads; the other methods
 * run synchronously, and arguments are never coerced (a number must be a number). While load,
 * add, upsert or delete is in flight every synchronous method but size and isFinalized throws
 * Error("VectorStore is busy: <operation> in progress").
 */
export class VectorStore {
  /**
   * An empty store whose documents carry embeddings of `dimension` floats.
   * @param dimension converted as an unsigned 32-bit integer (384.9 gives 384).
   * @param options.analyzer how document bodies and query texts are cut into terms, for the
   *   store's life: 'simple' (the default: words and punctuation marks, ASCII lowercased),
   *   'unicode' (Unicode words, case-folded and NFKC-normalized; Han, Kana, Hangul, Thai, Lao,
   *   Khmer and Myanmar by character and character pair), 'english' ('unicode' with possessives
   *   and stop words dropped and Snowball English stemming), or a language ('german', 'french',
   *   'turkish'...: 'unicode' with that language's Snowball stemmer).
   * @param options.bm25 the parameters of keyword scoring, each optional, exactly as a call of
   *   setBM25Parameters right after construction would set them.
   * @param options.embed the function the store embeds texts with (EmbedOptions): add embeds
   *   the documents that come without metadata.embedding, a query with a text and no vector
   *   becomes a hybrid query of the text and its embedding.
   * @throws TypeError when called without new or when dimension is not a number; TypeError
   *   "VectorStore options: ..." when options is neither undefined nor an object, has a key
   *   other than analyzer, bm25, capacity, embed, embedBatch and embedConcurrency, names no analyzer
   *   above (the message lists them all), or has a bm25 that is not an object of numbers k1, b
   *   and delta, an embed that is not a function, or embedBatch or embedConcurrency without embed
   *   (RangeError when not a positive integer), or a capacity that is not a number (RangeError
   *   when not a whole number from 1 to 268435456);
   *   Error "Cannot create store: Memory allocation failed" when the system has no memory for it.
   */
  constructor(dimension: number, options?: VectorStoreOptions);

  /**
   * One entry point for the three kinds of search, off the JavaScript thread: `{ vector, k }` as
   * searchVector (normalize as there), `{ text, k }` the top k of searchBM25, `{ vector, text, k,
   * weights }` as searchHybrid. Scores and order equal theirs, but that equal scores rank by
   * document id (bytewise), which also decides which of several tied documents enter the top k:
   * results do not depend on the order in which documents were loaded, and for the same
   * candidates the top k is a prefix of the top k + 1. A keyword query ranks only its top k.
   * where filters inside the search, candidates sets the fusion depth, offset and minScore
   * choose the hits of the ranking, explain and fields shape them (QueryControls). Concurrent
   * queries, filtered or not, share passes over the embeddings. A query made while a load or add
   * is in flight waits for it. On a store made with embed, `{ text, k }` is a
   * hybrid query of the text and its embedding (the texts of queries asked in one turn embedded
   * by one call); mode 'keyword' keeps the keyword query, mode 'vector' searches the embedding
   * alone, and a query that gives its vector embeds nothing.
   * @returns the hits, best first; [] on a store that is not finalized (not an error: a store
   *   loaded in stages with `finalize: false` answers [] until finalize(); isFinalized() tells).
   * @rejects TypeError or RangeError naming the field (k a positive integer, vector a
   *   Float32Array, Float64Array or Array of numbers of the store's dimension, text a string, no
   *   unknown keys, candidates an integer of at least k + offset on a hybrid query, offset a
   *   non-negative integer, minScore a number, explain a boolean, fields known names); TypeError
   *   naming the place of a where that is malformed (unknown operator, operand of the wrong type,
   *   undefined), which tsc refuses too when the where is written in the call;
   *   Error "Embedding error: ..." when the text's embedding fails, with the function's own
   *   error as its cause when it threw or rejected;
   *   RangeError for a NaN or an infinity in vector, a weight that is not a finite number of at
   *   least 0, and a where of more than 10,000 values; Error naming a hit's document whose stored
   *   metadata is not JSON (fields: ['metadata_json'] returns it as text).
   */
  query<W extends Where = Where>(query: Query<W>): Promise<Hit[]>;
  /**
   * loadDir off the JavaScript thread: the store waits for queries already running, and later
   * queries wait for the load.
   * @rejects AbortError when options.signal aborts (what was added stays, the store is not
   *   finalized; the error's `report` is the LoadReport of what was added); the Error of loadDir when the directory cannot be listed; TypeError for a bad option.
   */
  load(path: string, options?: LoadOptions): Promise<LoadReport>;
  /**
   * Adds the documents on all cores; each refused document is reported, the others are added.
   * On a store made with embed, the documents without metadata.embedding are embedded from
   * their texts in batches of embedBatch, at most embedConcurrency calls at once, and enter the
   * store in their order as their batches come in; a document whose embedding fails (the
   * function rejects, returns the wrong count, a wrong length or a number that is not finite) is
   * reported with "Embedding error: <reason>".
   * A finalized store takes them too, each embedding scaled to unit length as it enters, exactly
   * as finalize would have scaled it; duplicate ids are kept (upsert keeps one per id).
   * @rejects TypeError when docs is not an array; Error "VectorStore is busy" when another write is in flight.
   */
  add(docs: (AddInput | TextInput)[]): Promise<AddReport>;
  /**
   * Each document replaces every live document with its id, or is added when there is none; a
   * later document of the array with the same id wins. Works on a finalized store, as add does.
   * A refused document changes nothing; the others are applied.
   * @rejects TypeError when docs is not an array.
   */
  upsert(docs: (AddInput | TextInput)[]): Promise<UpsertReport>;
  /**
   * Removes every live document with one of the ids, or every document the where keeps (the
   * where of query). Every later answer is the one a store built afresh from the remaining
   * documents gives.
   * @rejects TypeError naming what was given for an id that is not a string, an empty array, or
   *   a malformed where; nothing is deleted then.
   */
  delete(ids: string | string[]): Promise<DeleteReport>;
  delete(target: { where: Where }): Promise<DeleteReport>;
  /**
   * The live documents with these ids, in the order asked, undefined for an id not present (of
   * several live documents sharing an id, the first added). One id gives one document.
   * @rejects TypeError for an id that is not a string or a bad option.
   */
  get(id: string, options?: GetOptions): Promise<StoredDocument | undefined>;
  get(ids: string[], options?: GetOptions): Promise<(StoredDocument | undefined)[]>;
  /**
   * Rebuilds the store from its live documents, giving back what deleted and replaced ones held,
   * off the JavaScript thread while queries keep running (a write asked for meanwhile waits for
   * it). The store also does this by itself once more than a fifth of its documents are dead.
   * Answers are the same before and after.
   * @rejects Error "Store must be finalized before searching" for a store that is not finalized.
   */
  compact(): Promise<CompactReport>;
  /**
   * Writes the finalized store to one file (format: docs/format.md) off the JavaScript thread:
   * into a temporary file beside path, synced, then renamed over path, so that a crash leaves
   * the old file or the new one. Queries may run meanwhile; a load or add waits for it. Only
   * the live documents are written: the file opens as the store built afresh from them.
   * @rejects Error "Store must be finalized before searching" for a store that is not finalized;
   *   Error "Cannot save snapshot <path>: <system reason>" with the system's code (ENOSPC,
   *   EACCES, ENOENT...) when the file cannot be written, the old file then left as it was;
   *   TypeError when path is not a string.
   */
  save(path: string): Promise<void>;
  /**
   * A finalized store that answers from the snapshot file at path in place (format:
   * docs/format.md): every method gives the results of the store that was saved, bit for bit.
   * It takes changes: deletes over the file (never written), and the first add or upsert moves
   * the store into memory first; save to the path it was opened from replaces the file while
   * stores that map it keep answering from the old one.
   * mode 'map' (default) maps the file, shared by every store and process that maps it; the file
   * must then not be truncated or rewritten in place while the store lives (SIGBUS on Linux):
   * mode 'read' reads it into memory instead. verify (default true) checks every section's
   * checksum first; the structure is checked either way.
   * @rejects Error "Cannot open snapshot <path>: <reason>" with code 'ERR_VECFUSE_SNAPSHOT' for a
   *   damaged or foreign file, or the system's code (ENOENT, EACCES, EISDIR) when it cannot be
   *   read; TypeError for a path that is not a string or a bad option.
   */
  static open(path: string, options?: OpenOptions): Promise<VectorStore>;
  /**
   * For a store opened for writing: writes its live documents as a new snapshot beside the old
   * one, renames it over the path and starts an empty log; a crash at any step leaves the store
   * as it was before the checkpoint or after it. A write that comes meanwhile waits for it. The
   * store checkpoints by itself once its log passes OpenOptions.checkpointBytes. save() to the
   * store's own path is this.
   * @rejects Error "checkpoint: the store was not opened for writing ..." for any other store;
   *   Error "Cannot checkpoint snapshot <path>: <reason>" (with the system's code) when the new
   *   snapshot cannot be written, the store and its files then as they were.
   */
  checkpoint(): Promise<void>;
  /**
   * Lets go of the store: once every call asked of it before has settled (writes durable,
   * queries answered), frees its documents, unmaps its snapshot and, for a store opened for
   * writing, closes its log and releases the log's lock. From the call on, every method throws
   * (synchronous) or rejects with Error "VectorStore is closed". A second close() resolves too.
   * @rejects Error "close: Memory allocation failed" when the empty store that takes its place
   *   cannot be made (the store is refused all the same).
   */
  close(): Promise<void>;
  /** For a store opened for writing: what its open replayed from the log; undefined otherwise. */
  readonly openReport?: OpenReport;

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
   *   embedding length, NaN or infinite values, values beyond the float range, no memory).
   *   A refused document leaves the store unchanged.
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
   *   is not a string or k or a weight is not a number; RangeError for a NaN or an infinity in
   *   query, or a weight that is not a finite number of at least 0.
   */
  searchHybrid(query: Float32Array, text: string, k: number, vectorWeight?: number, keywordWeight?: number): SearchResult[];

  /** The same as finalize(). */
  normalize(): void;
  /** Scales every embedding to unit length and closes the store to documents; once only. */
  finalize(): void;
  /** Whether the store is finalized. */
  isFinalized(): boolean;
  /** The number of live documents (stored and not deleted). */
  size(): number;
  /**
   * BM25+ parameters for later keyword and hybrid searches: k1 (term-frequency saturation, 1.2),
   * b (length normalization, 0.75), delta (added per matching term, 1.0; reset to 1.0 when
   * omitted). On a store opened for writing they are logged first (a record written and synced
   * before the call returns), so they survive a crash and are replayed in their place.
   * @throws TypeError when k1, b or a given delta is not a number; nothing changes then.
   * @throws Error "setBM25Parameters: the change could not be made durable: <reason>" (with the
   *   system's errno) when the log cannot take the record; nothing changes then.
   */
  setBM25Parameters(k1: number, b: number, delta?: number): void;
}
