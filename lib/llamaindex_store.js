'use strict';

// The LlamaIndex.TS vector store over a VectorStore, made from the framework's own classes
// (llamaindex), which lib/llamaindex.js (require) and lib/llamaindex.mjs (import) hand in.
//
// A node is stored as a document: its id, its text, and as metadata its own metadata with the
// framework's node record beside it (nodeToMetadata: _node_content, _node_type, ref_doc_id...)
// and the embedding; so a metadata key "embedding" is refused. Filters are mapped onto the
// store's where; scores are the store's (cosine similarity; fused reciprocal rank in hybrid mode).

const path = require('node:path');

const { VectorStore } = require('./async');
const { refusalError } = require('./langchain_store');

const PERSIST_FILE = 'vector_store.vecfuse';
// What nodeToMetadata adds to a node's metadata: the node record.
const NODE_RECORD_KEYS = new Set(['_node_content', '_node_type', 'document_id', 'doc_id', 'ref_doc_id']);
const MMR_FETCH_FACTOR = 4;

// MetadataFilters ({ filters: [{ key, value, operator }], condition }) as a where.
function whereOf(metadataFilters) {
  if (!metadataFilters || !metadataFilters.filters || metadataFilters.filters.length === 0) return undefined;
  const parts = metadataFilters.filters.map(filterPart);
  if ((metadataFilters.condition ?? 'and') === 'or') return { or: parts };
  return allOf(parts);
}

// Every one of parts: one object when their keys differ, else not(or(not each)).
function allOf(parts) {
  if (parts.length === 1) return parts[0];
  const merged = {};
  for (const part of parts) {
    for (const key of Object.keys(part)) {
      if (Object.hasOwn(merged, key)) return { not: { or: parts.map((p) => ({ not: p })) } };
      merged[key] = part[key];
    }
  }
  return merged;
}

const OPERATORS = { '==': 'eq', '!=': 'ne', '>': 'gt', '<': 'lt', '>=': 'gte', '<=': 'lte', in: 'in', nin: 'nin' };

function filterPart({ key, value, operator }) {
  if (Object.hasOwn(OPERATORS, operator)) return { [key]: { [OPERATORS[operator]]: value } };
  switch (operator) {
    case 'any': return { [key]: { in: value } }; // an array field: any of its elements among value
    case 'all': return allOf(value.map((v) => ({ [key]: v })));
    case 'contains': return { [key]: value };
    case 'is_empty': return { or: [{ [key]: { exists: false } }, { [key]: null }, { [key]: '' }] };
    default: throw new TypeError(`vecfuse/llamaindex: the filter operator '${operator}' has no where of vecfuse`);
  }
}

function createLlamaIndexStore(li) {
  const { BaseVectorStore, VectorStoreQueryMode, MetadataMode, ObjectType, Settings, nodeToMetadata, metadataDictToNode, jsonToNode, getTopKMMREmbeddings } = li;

  // The node of a stored document, as the framework's metadataDictToNode rebuilds it from the
  // node record (a third of its time at 100k: its object spreads), its text the document's.
  function nodeOf(metadata, text) {
    if (typeof metadata._node_content !== 'string') return metadataDictToNode(metadata); // refused there, by name
    const fields = JSON.parse(metadata._node_content);
    const own = {};
    for (const key of Object.keys(metadata)) {
      if (!NODE_RECORD_KEYS.has(key)) own[key] = metadata[key];
    }
    fields.metadata = own;
    fields.text = text;
    return jsonToNode(fields, metadata._node_type === 'IndexNode' ? ObjectType.INDEX : ObjectType.TEXT);
  }
  const FROM_SETTINGS = Symbol('Settings.embedModel');

  class VecfuseVectorStore extends BaseVectorStore {
    // options.store: a VectorStore to answer from; otherwise one is made for options.dimension
    // (or the length of the first embeddings added) with options.analyzer and options.bm25.
    // options.embedModel: as the framework's stores take it.
    constructor(options = {}) {
      const { store, dimension, analyzer, bm25, ...rest } = options;
      super({ ...rest, embedModel: rest.embedModel ?? rest.embeddingModel ?? FROM_SETTINGS });
      // The store itself embeds nothing: without a model of its own, it reads the framework's
      // setting when asked, rather than requiring one to be set before it is made.
      if (this.embedModel === FROM_SETTINGS) {
        Object.defineProperty(this, 'embedModel', {
          get: () => Settings.embedModel,
          set(value) {
            Object.defineProperty(this, 'embedModel', { value, writable: true, enumerable: true, configurable: true });
          },
          enumerable: true,
          configurable: true,
        });
      }
      this.storesText = true;
      this.options = {};
      if (analyzer !== undefined) this.options.analyzer = analyzer;
      if (bm25 !== undefined) this.options.bm25 = bm25;
      this.store = store ?? (dimension === undefined ? null : new VectorStore(dimension, this.options));
    }

    client() {
      return this.store;
    }

    async searchable() {
      const { store } = this;
      if (store && !store.isFinalized()) store.finalize();
      return store;
    }

    async add(nodes) {
      if (nodes.length === 0) return [];
      const docs = nodes.map((node) => {
        const embedding = node.getEmbedding();
        const metadata = nodeToMetadata(node, true, 'text', false);
        if (Object.hasOwn(node.metadata ?? {}, 'embedding')) {
          throw new TypeError(`node ${node.id_}: the metadata key 'embedding' is where vecfuse keeps the vector`);
        }
        return { id: node.id_, text: node.getContent(MetadataMode.NONE), metadata: { ...metadata, embedding: Float32Array.from(embedding) } };
      });
      if (!this.store) this.store = new VectorStore(docs[0].metadata.embedding.length, this.options);
      const { store } = this;
      const report = typeof store.upsert === 'function' ? await store.upsert(docs) : await store.add(docs);
      if (report.rejected !== 0) throw refusalError('add', report);
      return nodes.map((node) => node.id_);
    }

    // Every node of the source document refDocId.
    async delete(refDocId) {
      const store = await this.searchable();
      if (!store) return;
      if (typeof store.delete !== 'function') throw new Error('this build of vecfuse cannot delete documents');
      await store.delete({ where: { ref_doc_id: refDocId } });
    }

    // Modes: default (the embedding), hybrid (the embedding and queryStr, alpha the vector's
    // weight, customParams.candidates the depth of each list), sparse (queryStr alone, by BM25+),
    // mmr (the framework's MMR, and its scores, over the similarityTopK x 4 most similar
    // candidates; mmrThreshold its lambda).
    async query(query) {
      const store = await this.searchable();
      const k = query.similarityTopK;
      if (!store || !(k >= 1)) return { nodes: [], similarities: [], ids: [] };
      if (query.docIds) throw new TypeError('vecfuse/llamaindex: a query by docIds is not supported');
      const where = whereOf(query.filters);
      const vector = query.queryEmbedding ? Float32Array.from(query.queryEmbedding) : undefined;
      const q = { k };
      if (where) q.where = where;
      switch (query.mode ?? VectorStoreQueryMode.DEFAULT) {
        case VectorStoreQueryMode.DEFAULT:
          q.vector = vector;
          break;
        case VectorStoreQueryMode.HYBRID:
          q.vector = vector;
          q.text = query.queryStr ?? '';
          if (query.alpha !== undefined) q.weights = { vector: query.alpha, keyword: 1 - query.alpha };
          if (query.customParams?.candidates !== undefined) q.candidates = query.customParams.candidates;
          break;
        case VectorStoreQueryMode.SPARSE:
          q.text = query.queryStr ?? '';
          break;
        case VectorStoreQueryMode.MMR:
          return this.mmr(store, query, q, vector);
        default:
          throw new TypeError(`vecfuse/llamaindex: the query mode '${query.mode}' is not supported`);
      }
      return this.result(await store.query(q));
    }

    async mmr(store, query, q, vector) {
      const hits = await store.query({ ...q, vector, k: q.k * MMR_FETCH_FACTOR, fields: ['text', 'metadata', 'embedding'] });
      const [scores, picked] = getTopKMMREmbeddings(query.queryEmbedding, hits.map((h) => Array.from(h.embedding)), null, q.k,
        hits.map((h, i) => i), null, query.mmrThreshold ?? 0.5);
      const result = this.result(picked.map((i) => hits[i]));
      result.similarities = scores; // the framework's MMR scores, as its own stores give them
      return result;
    }

    result(hits) {
      // The text was left out of the node record: it is the document's. (Not setContent, which
      // hashes the content at once; the node's hash is computed when it is first read.)
      const nodes = hits.map((hit) => nodeOf(hit.metadata, hit.text));
      return { nodes, similarities: hits.map((h) => h.score), ids: hits.map((h) => h.id) };
    }

    // The store's snapshot at persistPath (a file; its directory must exist).
    async persist(persistPath) {
      const store = await this.searchable();
      if (!store) throw new Error('persist: the store holds no nodes yet');
      await store.save(persistPath);
    }

    static async fromPersistPath(persistPath, embedModel) {
      return new this({ store: await VectorStore.open(persistPath), embedModel });
    }

    // The snapshot persistDir/vector_store.vecfuse, as persist(path.join(persistDir, ...)) wrote it.
    static async fromPersistDir(persistDir, embedModel) {
      return this.fromPersistPath(path.join(persistDir, PERSIST_FILE), embedModel);
    }
  }

  VecfuseVectorStore.PERSIST_FILE = PERSIST_FILE;
  return { VecfuseVectorStore, whereOf };
}

module.exports = { createLlamaIndexStore, whereOf };
