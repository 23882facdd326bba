// Shared pieces of the benchmarks: the seeded corpus generator, peers from bench/node_modules,
// medians.

import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const requireHere = createRequire(path.join(here, 'package.json'));

// The corpus generator of the shared peer harness (../shared/bench beside the repository), or
// the copy named by VECFUSE_PEER_HARNESS.
export async function loadCorpus() {
  const candidates = [process.env.VECFUSE_PEER_HARNESS, path.join(here, '..', '..', 'shared', 'bench', 'bench-peers.mjs')];
  const found = candidates.find((p) => p && fs.existsSync(p));
  if (!found) throw new Error('bench-peers.mjs not found: set VECFUSE_PEER_HARNESS');
  return (await import(pathToFileURL(found).href)).Corpus;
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
