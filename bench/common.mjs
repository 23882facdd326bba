// Shared pieces of the benchmarks: the seeded corpus generator (corpus.mjs), peers from
// bench/node_modules, medians.

import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Corpus, writeCorpusDir } from './corpus.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const requireHere = createRequire(path.join(here, 'package.json'));

// The corpus generator: new (await loadCorpus())({ n, dim, seed, vocab, zipfS }).
export async function loadCorpus() {
  return Corpus;
}

// The corpus of `options` (see writeCorpusDir) as .json files in dir, written once and reused
// while dir's queries file is there. Returns the queries.
export function corpusDir(dir, options) {
  const queriesFile = `${path.resolve(dir)}.queries.json`;
  const made = (() => {
    try {
      const q = JSON.parse(fs.readFileSync(queriesFile, 'utf8'));
      return q.generator === 'bench/corpus.mjs' && q.n === options.n && q.dim === (options.dim ?? 384) ? q : null;
    } catch {
      return null;
    }
  })();
  if (made) return made;
  {
    fs.rmSync(dir, { recursive: true, force: true });
    writeCorpusDir(dir, options);
  }
  return JSON.parse(fs.readFileSync(queriesFile, 'utf8'));
}

// A peer library installed in bench/node_modules (or in the folder VECFUSE_PEERS names), or null.
export function peer(name) {
  try {
    return requireHere(name);
  } catch {}
  try {
    return process.env.VECFUSE_PEERS ? createRequire(path.join(process.env.VECFUSE_PEERS, 'package.json'))(name) : null;
  } catch {
    return null;
  }
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
