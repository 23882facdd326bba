#!/usr/bin/env node
'use strict';

// A small question-answering pipeline with LangChain.js over vecfuse: the passages of
// examples/corpus go into a VecfuseStore, a hybrid retriever finds the ones a question needs,
// and a prompt hands them with the question to a chat model. The embeddings and the chat model
// are LangChain's deterministic ones for tests (SyntheticEmbeddings; FakeChatModel, which
// answers with the prompt it was given), so the run needs no model and no network; put a real
// embedding model and chat model in their places for real answers.
//
//   npm run example:langchain                  (needs @langchain/core: npm install @langchain/core)
//   node examples/langchain_qa.js "How do I filter by metadata?"

const fs = require('node:fs');
const path = require('node:path');

const { Document } = require('@langchain/core/documents');
const { ChatPromptTemplate } = require('@langchain/core/prompts');
const { StringOutputParser } = require('@langchain/core/output_parsers');
const { RunnableLambda, RunnablePassthrough, RunnableSequence } = require('@langchain/core/runnables');
const { FakeChatModel, SyntheticEmbeddings } = require('@langchain/core/utils/testing');

const { VecfuseStore } = require('vecfuse/langchain');

const QUESTIONS = process.argv.length > 2 ? process.argv.slice(2) : [
  'How does a hybrid query fuse the keyword and vector rankings?',
  'Can I filter the search by a metadata field?',
  'What does npm install vecfuse download?',
];

async function main() {
  const passages = [];
  for (const file of fs.readdirSync(path.join(__dirname, 'corpus')).filter((f) => f.endsWith('.json')).sort()) {
    passages.push(...JSON.parse(fs.readFileSync(path.join(__dirname, 'corpus', file), 'utf8')));
  }
  const docs = passages.map((p) => new Document({ id: p.id, pageContent: p.text, metadata: { topic: p.topic } }));
  const store = await VecfuseStore.fromDocuments(docs, new SyntheticEmbeddings({ vectorSize: 32 }), { analyzer: 'english' });
  console.log(`${docs.length} passages in a VecfuseStore (${store.store.size()} documents, analyzer 'english')\n`);

  // The query's text and its embedding together, two passages, each ranking 8 deep before fusion;
  // keywords weigh more than these synthetic embeddings, which know nothing of meaning.
  const retriever = store.asRetriever({ searchType: 'hybrid', k: 2, searchKwargs: { candidates: 8, weights: { vector: 0.3, keyword: 0.7 } } });
  const prompt = ChatPromptTemplate.fromMessages([
    ['system', 'Answer the question from these passages only.\n{context}'],
    ['human', '{question}'],
  ]);
  const formatPassages = (found) => found.map((d) => `[${d.id}] ${d.pageContent}`).join('\n');
  const chain = RunnableSequence.from([
    { context: retriever.pipe(RunnableLambda.from(formatPassages)), question: new RunnablePassthrough() },
    prompt,
    new FakeChatModel({}),
    new StringOutputParser(),
  ]);

  for (const question of QUESTIONS) {
    const found = await retriever.invoke(question);
    console.log(`Q: ${question}`);
    console.log(`   retrieved: ${found.map((d) => d.id).join(', ')}`);
    const answer = await chain.invoke(question);
    console.log(`   the chat model was given:\n${answer.split('\n').map((l) => `     | ${l}`).join('\n')}\n`);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
