'use strict';

// The LangChain.js vector store over a VectorStore, made from the framework's own classes
// (@langchain/core), which lib/langchain.js (require) and lib/langchain.mjs (import) each hand in
// from their own build of the framework, so that the store's classes are those of the
// application's framework.
//
// Conventions: a document's id is the id given (options.ids, else document.id) or a new UUID; its
// metadata is stored as the store's metadata, beside the embedding (so a metadata key
// "embedding" is refused); a filter is the store's where; scores are the store's: cosine
// similarity for similarity searches (higher is closer), the fused reciprocal-rank score for
// hybrid ones.

const { randomUUID } = require('node:crypto');
const fs = require('node:fs/promises');
const path = require('node:path');

const { VectorStore } = require('./async');

const SNAPSHOT_FILE = 'store.vecfuse';
const DEFAULT_FETCH_K = 20;
const DEFAULT_LAMBDA = 0.5;

// The Error of a write whose documents the store refused, listing them (at most a few).
function refusalError(what, report) {
  const shown = report.errors.slice(0, 3).map((e) => `${e.id ?? `#${e.index}`}: ${e.message}`).join('; ');
  const more = report.errors.length > 3 ? `; and ${report.errors.length - 3} more` : '';
  const error = new Error(`vecfuse refused ${report.rejected} of the documents to ${what}: ${shown}${more}`);
  error.report = report;
  return error;
}

function createLangChainStore({ SaveableVectorStore, VectorStoreRetriever, Document, maximalMarginalRelevance }) {
  class VecfuseStore extends SaveableVectorStore {
    _vectorstoreType() {
      return 'vecfuse';
    }

    // embeddings: the Embeddings documents and queries are embedded with. config.store: a
    // VectorStore to answer from (one opened from a snapshot, say); otherwise one is made for
    // config.dimension (or the length of the first vectors added), with config.analyzer and
    // config.bm25 as VectorStore takes them.
    constructor(embeddings, config = {}) {
      const { store, dimension, analyzer, bm25, ...rest } = config;
      super(embeddings, rest);
      this.options = {};
      if (analyzer !== undefined) this.options.analyzer = analyzer;
      if (bm25 !== undefined) this.options.bm25 = bm25;
      this.store = store ?? (dimension === undefined ? null : new VectorStore(dimension, this.options));
    }

    // The store, made for vectors of this length when there is none yet.
    storeFor(length) {
      if (!this.store) this.store = new VectorStore(length, this.options);
      return this.store;
    }

    // The store, finalized, for a query; null while nothing was ever added.
    async searchable() {
      const { store } = this;
      if (store && !store.isFinalized()) store.finalize();
      return store;
    }

    async addVectors(vectors, documents, options = {}) {
      if (vectors.length !== documents.length) {
        throw new Error(`addVectors: ${vectors.length} vectors for ${documents.length} documents`);
      }
      if (documents.length === 0) return [];
      const ids = options.ids ?? documents.map((d) => d.id ?? randomUUID());
      if (ids.length !== documents.length) throw new Error(`addVectors: ${ids.length} ids for ${documents.length} documents`);
      const docs = documents.map((d, i) => {
        const metadata = d.metadata ?? {};
        if (Object.hasOwn(metadata, 'embedding')) {
          throw new TypeError(`document ${ids[i]}: the metadata key 'embedding' is where vecfuse keeps the vector`);
        }
        return { id: ids[i], text: d.pageContent, metadata: { ...metadata, embedding: Float32Array.from(vectors[i]) } };
      });
      const store = this.storeFor(vectors[0].length);
      // One document per id, as the framework has it: a document added again under its id replaces it.
      const report = typeof store.upsert === 'function' ? await store.upsert(docs) : await store.add(docs);
      if (report.rejected !== 0) throw refusalError('add', report);
      return ids;
    }

    async addDocuments(documents, options) {
      const vectors = await this.embeddings.embedDocuments(documents.map((d) => d.pageContent));
      return this.addVectors(vectors, documents, options);
    }

    // { ids }: the documents with these ids; { filter }: the documents a where keeps.
    async delete(params = {}) {
      const store = await this.searchable();
      if (!store) return;
      if (typeof store.delete !== 'function') throw new Error('this build of vecfuse cannot delete documents');
      if (params.ids !== undefined) {
        if (params.ids.length !== 0) await store.delete(params.ids);
      } else if (params.filter !== undefined) {
        await store.delete({ where: params.filter });
      } else {
        throw new TypeError('delete: give { ids } or { filter }');
      }
    }

    static toDocument(hit) {
      return new Document({ pageContent: hit.text, metadata: hit.metadata, id: hit.id });
    }

    async similaritySearchVectorWithScore(query, k, filter) {
      const store = await this.searchable();
      if (!store || k < 1) return [];
      const hits = await store.query({ vector: Float32Array.from(query), k, where: filter });
      return hits.map((hit) => [VecfuseStore.toDocument(hit), hit.score]);
    }

    // The candidates (fetchK, by similarity) come with their stored embeddings, among which
    // the framework's maximalMarginalRelevance picks k.
    async maxMarginalRelevanceSearch(query, options = {}) {
      const { k = 4, fetchK = DEFAULT_FETCH_K, lambda = DEFAULT_LAMBDA, filter } = options;
      const queryEmbedding = await this.embeddings.embedQuery(query);
      const store = await this.searchable();
      if (!store || k < 1) return [];
      const hits = await store.query({ vector: Float32Array.from(queryEmbedding), k: Math.max(fetchK, k), where: filter, fields: ['text', 'metadata', 'embedding'] });
      const chosen = maximalMarginalRelevance(queryEmbedding, hits.map((h) => Array.from(h.embedding)), lambda, k);
      return chosen.map((i) => VecfuseStore.toDocument(hits[i]));
    }

    // A hybrid search: the query's text and its embedding together, fused by the store.
    // options: k (4), filter (a where), candidates (the depth of each list before fusion),
    // weights ({ vector, keyword }).
    async hybridSearchWithScore(query, options = {}) {
      const { k = 4, filter, candidates, weights } = options;
      const vector = Float32Array.from(await this.embeddings.embedQuery(query));
      const store = await this.searchable();
      if (!store || k < 1) return [];
      const q = { vector, text: query, k, where: filter };
      if (candidates !== undefined) q.candidates = candidates;
      if (weights !== undefined) q.weights = weights;
      const hits = await store.query(q);
      return hits.map((hit) => [VecfuseStore.toDocument(hit), hit.score]);
    }

    async hybridSearch(query, options) {
      return (await this.hybridSearchWithScore(query, options)).map(([d]) => d);
    }

    // A retriever; searchType 'hybrid' sends the query text and its embedding together, with
    // searchKwargs { candidates, weights }. 'similarity' and 'mmr' are the framework's.
    asRetriever(kOrFields, filter, callbacks, tags, metadata, verbose) {
      if (typeof kOrFields !== 'object' || kOrFields === null || kOrFields.searchType !== 'hybrid') {
        return super.asRetriever(kOrFields, filter, callbacks, tags, metadata, verbose);
      }
      return new VecfuseRetriever({ ...kOrFields, vectorStore: this, tags: [...(kOrFields.tags ?? []), this._vectorstoreType()] });
    }

    // The store's snapshot in directory (made when missing).
    async save(directory) {
      const store = await this.searchable();
      if (!store) throw new Error('save: the store holds no documents yet');
      await fs.mkdir(directory, { recursive: true });
      await store.save(path.join(directory, SNAPSHOT_FILE));
    }

    static async load(directory, embeddings) {
      return new this(embeddings, { store: await VectorStore.open(path.join(directory, SNAPSHOT_FILE)) });
    }

    static async fromTexts(texts, metadatas, embeddings, config) {
      const docs = texts.map((text, i) => new Document({ pageContent: text, metadata: Array.isArray(metadatas) ? metadatas[i] : metadatas }));
      return this.fromDocuments(docs, embeddings, config);
    }

    static async fromDocuments(docs, embeddings, config) {
      const instance = new this(embeddings, config);
      await instance.addDocuments(docs);
      return instance;
    }
  }

  // The framework's retriever, with one more searchType: 'hybrid'.
  class VecfuseRetriever extends VectorStoreRetriever {
    constructor(fields) {
      super({ ...fields, searchType: 'similarity' });
      this.searchType = fields.searchType;
      this.searchKwargs = fields.searchKwargs;
    }

    async _getRelevantDocuments(query, runManager) {
      if (this.searchType !== 'hybrid') return super._getRelevantDocuments(query, runManager);
      return this.vectorStore.hybridSearch(query, { ...this.searchKwargs, k: this.k, filter: this.filter });
    }
  }

  return { VecfuseStore, VecfuseRetriever };
}

// A clear error where the framework is not installed.
function requireFramework(load, name) {
  try {
    return load();
  } catch (error) {
    if (error && (error.code === 'MODULE_NOT_FOUND' || error.code === 'ERR_MODULE_NOT_FOUND')) {
      throw new Error(`vecfuse/${name === '@langchain/core' ? 'langchain' : 'llamaindex'} needs ${name}, which is not installed: npm install ${name}`, { cause: error });
    }
    throw error;
  }
}

module.exports = { createLangChainStore, requireFramework, refusalError };
