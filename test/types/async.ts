// Compiled by test/js/types.test.js with tsc --strict: the right calls compile, and each call under an
// expect-error marker must fail to compile (tsc reports an unused marker as an error).
import { VectorStore, Hit, LoadReport, AddReport, AnalyzerName, UpsertReport, DeleteReport, StoredDocument, CompactReport, Where } from '../..';

async function rightCalls(store: VectorStore, q: Float32Array): Promise<void> {
  const hits: Hit[] = await store.query({ vector: q, k: 10 });
  const first: number = hits[0].score;
  const meta: Record<string, unknown> | undefined = hits[0].metadata;
  await store.query({ vector: q, k: 3, normalize: false });
  await store.query({ text: 'apples', k: 5 });
  await store.query({ vector: q, text: 'apples', k: 5, weights: { vector: 0.7, keyword: 0.3 } });
  const explained: Hit[] = await store.query({
    vector: q,
    text: 'apples',
    k: 5,
    candidates: 50,
    explain: true,
    fields: ['text', 'embedding'],
    where: { category: { in: ['a', 'b'] }, 'source.year': { gte: 2000 }, or: [{ tags: 'x' }, { not: { flag: null } }] },
  });
  await store.query({ vector: [0.1, 0.2, 0.3], k: 10, offset: 10, minScore: 0.2 });
  await store.query({ vector: new Float64Array(3), text: 'apples', k: 5, offset: 5, candidates: 20 });
  await store.query({ text: 'apples', k: 5, where: { year: 2020, tags: { in: ['x', 1, null, true] }, n: { gte: 'a', lt: 3 } } });
  const built: Where = {};
  built.category = 'x';
  await store.query({ text: 'apples', k: 5, where: built });
  const field = 'year';
  await store.query({ text: 'apples', k: 5, where: { [field]: { exists: true }, not: { or: [] } } });
  const rank: number | undefined = explained[0].vector?.rank;
  const stored: Float32Array | undefined = explained[0].embedding;
  void rank, stored;
  const report: LoadReport = await store.load('corpus', {
    mode: 'stream',
    finalize: false,
    quiet: true,
    onProgress: (p) => console.log(p.files, p.filesTotal, p.documents),
    signal: new AbortController().signal,
  });
  const lines: string[] = report.errors.map((e) => `${e.file}: ${e.message}`);
  await store.load('corpus');
  const added: AddReport = await store.add([
    { id: 'a', text: 'x', metadata: { embedding: [1, 2, 3], year: 2020 } },
    { id: 'b', text: 'y', metadata: { embedding: new Float32Array(3) } },
  ]);
  const index: number = added.errors.length ? added.errors[0].index : added.added;
  const saved: void = await store.save('store.vecfuse');
  const opened: VectorStore = await VectorStore.open('store.vecfuse', { verify: false, mode: 'read' });
  await VectorStore.open('store.vecfuse');
  const writer: VectorStore = await VectorStore.open('store.vecfuse', { writable: true, dimension: 384, analyzer: 'english', capacity: 4_000_000, checkpointBytes: 1 << 24 });
  const replayed: number | undefined = writer.openReport?.recordsReplayed;
  const dropped: number | undefined = writer.openReport?.bytesDropped;
  const checkpointed: void = await writer.checkpoint();
  const closed: void = await writer.close();
  void saved, opened, replayed, dropped, checkpointed, closed;
  const upserted: UpsertReport = await store.upsert([{ id: 'a', text: 'x', metadata: { embedding: new Float32Array(3) } }]);
  const replaced: number = upserted.replaced + upserted.added + upserted.errors.length;
  const removed: DeleteReport = await store.delete(['a', 'b']);
  const removedOne: number = (await store.delete('a')).deleted + removed.deleted;
  await store.delete({ where: { year: { lt: 2000 }, or: [{ tag: 'x' }] } });
  const one: StoredDocument | undefined = await store.get('a');
  const some: (StoredDocument | undefined)[] = await store.get(['a', 'b'], { fields: ['text', 'embedding'] });
  const storedVector: Float32Array | undefined = some[0]?.embedding;
  const compacted: CompactReport = await store.compact();
  void replaced, removedOne, one, storedVector, compacted.removed;
  void first, meta, lines, index;
  const embedded = new VectorStore(3, {
    embed: async (texts: string[]) => texts.map(() => new Float32Array(3)),
    embedBatch: 32,
    embedConcurrency: 1,
  });
  await embedded.add([{ id: 'c', text: 'z' }, { id: 'd', text: 'w', metadata: { year: 2021 } }, { id: 'e', text: 'v', metadata: { embedding: [1, 0, 0] } }]);
  await embedded.query({ text: 'apples', k: 5, mode: 'keyword' });
  await embedded.query({ text: 'apples', k: 5, mode: 'hybrid', weights: { vector: 0.3 }, candidates: 20 });
  await embedded.query({ text: 'apples', k: 5, mode: 'vector', normalize: false });
  await VectorStore.open('store.vecfuse', { embed: (texts: string[]) => texts.map(() => [0, 0, 1]) });
  const plain = new VectorStore(384, { analyzer: 'english', bm25: { delta: 0 } });
  void plain, new VectorStore(384, { bm25: { k1: 0.9, b: 0.4, delta: 1 } });
  const language: AnalyzerName = 'turkish';
  void new VectorStore(384, { analyzer: language }), new VectorStore(384, { analyzer: 'german' });
  void new VectorStore(384, { capacity: 16_000_000, analyzer: 'english' });
}

async function wrongCalls(store: VectorStore, q: Float32Array): Promise<void> {
  // @ts-expect-error a capacity is a number of documents
  void new VectorStore(384, { capacity: '16000000' });
  // @ts-expect-error an analyzer is one of the known names
  void new VectorStore(384, { analyzer: 'klingon' });
  // @ts-expect-error k is required
  await store.query({ vector: q });
  // @ts-expect-error a vector is a typed float array or an array of numbers
  await store.query({ vector: ['1', '2', '3'], k: 1 });
  // @ts-expect-error not an array of floats
  await store.query({ vector: new Int32Array(3), k: 1 });
  // @ts-expect-error offset is a number
  await store.query({ text: 'a', k: 1, offset: '10' });
  // @ts-expect-error minScore is a number
  await store.query({ text: 'a', k: 1, minScore: null });
  // @ts-expect-error no such operator
  await store.query({ text: 'a', k: 1, where: { year: { gtt: 1 } } });
  // @ts-expect-error in takes an array
  await store.query({ text: 'a', k: 1, where: { tags: { in: 'x' } } });
  // @ts-expect-error a range operator takes a number or a string
  await store.query({ text: 'a', k: 1, where: { n: { gte: true } } });
  // @ts-expect-error a field's value is not undefined
  await store.query({ text: 'a', k: 1, where: { cat: undefined } });
  // @ts-expect-error one unknown operator among known ones
  await store.query({ text: 'a', k: 1, where: { year: { gte: 1, ltt: 2 } } });
  // @ts-expect-error the wheres of or are checked too
  await store.query({ text: 'a', k: 1, where: { or: [{ year: { gtt: 1 } }] } });
  // @ts-expect-error and the where of not
  await store.query({ text: 'a', k: 1, where: { not: { tags: { nin: 'x' } } } });
  // @ts-expect-error or takes a list of wheres
  await store.query({ text: 'a', k: 1, where: { or: { a: 1 } } });
  // @ts-expect-error a field holds a value or operators, not an array
  await store.query({ text: 'a', k: 1, where: { tags: ['x'] } });
  // @ts-expect-error weights need both a vector and a text
  await store.query({ text: 'a', k: 1, weights: { vector: 1 } });
  // @ts-expect-error normalize belongs to a vector query
  await store.query({ text: 'a', k: 1, normalize: true });
  // @ts-expect-error unknown keys are refused
  await store.query({ text: 'a', k: 1, filter: {} });
  // @ts-expect-error candidates belongs to a hybrid query
  await store.query({ vector: q, k: 1, candidates: 10 });
  // @ts-expect-error no such field of a hit
  await store.query({ text: 'a', k: 1, fields: ['vector'] });
  // @ts-expect-error explain is a boolean
  await store.query({ text: 'a', k: 1, explain: 1 });
  // @ts-expect-error no such mode
  await store.load('corpus', { mode: 'fast' });
  // @ts-expect-error onProgress gets a progress object
  await store.load('corpus', { onProgress: (p: string) => p });
  // @ts-expect-error add takes an array
  await store.add({ id: 'a', text: 'x', metadata: { embedding: [1] } });
  // @ts-expect-error save takes a path
  await store.save();
  // @ts-expect-error a path is a string
  await store.save(new URL('file:///x'));
  // @ts-expect-error writable is a boolean
  await VectorStore.open('s', { writable: 'yes' });
  // @ts-expect-error no such analyzer
  await VectorStore.open('s', { writable: true, dimension: 3, analyzer: 'klingon' });
  // @ts-expect-error a capacity is a number
  await VectorStore.open('s', { writable: true, dimension: 3, capacity: '10' });
  // @ts-expect-error checkpoint takes nothing
  await store.checkpoint('s');
  // @ts-expect-error close takes nothing
  await store.close(true);
  // @ts-expect-error openReport is read-only
  store.openReport = { recordsReplayed: 0, bytesDropped: 0 };
  // @ts-expect-error no such open mode
  await VectorStore.open('s', { mode: 'mmap' });
  // @ts-expect-error verify is a boolean
  await VectorStore.open('s', { verify: 'yes' });
  // @ts-expect-error a hit's score is a number
  const s: string = (await store.query({ text: 'a', k: 1 }))[0].score;
  // @ts-expect-error embed is a function
  void new VectorStore(3, { embed: 'model' });
  // @ts-expect-error unknown constructor keys are refused
  void new VectorStore(3, { analyser: 'english' });
  // @ts-expect-error weights without a vector need mode 'hybrid'
  await store.query({ text: 'a', k: 1, mode: 'keyword', weights: { vector: 1 } });
  // @ts-expect-error no such query mode
  await store.query({ text: 'a', k: 1, mode: 'semantic' });
  // @ts-expect-error a BM25 parameter is a number
  void new VectorStore(3, { bm25: { k1: '1.2' } });
  // @ts-expect-error no such BM25 parameter
  void new VectorStore(3, { bm25: { K1: 1.2 } });
  // @ts-expect-error the report has no such field
  (await store.load('corpus')).cancelled;
  // @ts-expect-error delete takes ids or a where
  await store.delete(3);
  // @ts-expect-error a where is an object of fields
  await store.delete({ where: 'year < 2000' });
  // @ts-expect-error upsert takes an array
  await store.upsert({ id: 'a', text: 'x', metadata: { embedding: [1] } });
  // @ts-expect-error ids are strings
  await store.get([1, 2]);
  // @ts-expect-error a stored document has no score
  void (await store.get('a'))?.score;
  // @ts-expect-error compact takes no options
  await store.compact({ now: true });
  // @ts-expect-error one id gives one document, not an array
  const many: StoredDocument[] = await store.get('a');
  void s, many;
}

void rightCalls, wrongCalls;
