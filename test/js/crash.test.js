'use strict';

// Crash trials of a store opened for writing (crash_support.js): a child applying seeded
// changes (upserts, adds, deletes by ids and by where, checkpoints by hand and by size) is killed
// with SIGKILL at a random moment, or so and with a power cut; after each trial the store opens,
// holds every change whose promise had resolved and any change in flight wholly or not at all,
// and answers every kind of query as a fresh store of those documents does, bit for bit.
// VECFUSE_CRASH_TRIALS sets the number of trials of each kind (default 8; 1000 for the long form).

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');

const { trials } = require('./crash_support');

const COUNT = Number(process.env.VECFUSE_CRASH_TRIALS || 8);

describe('crash trials', () => {
  for (const powerCut of [false, true]) {
    test(`${COUNT} writers killed${powerCut ? ' with a power cut' : ''} keep every acknowledged change`, { timeout: 600000 + COUNT * 5000 }, async () => {
      const seen = await trials(COUNT, { powerCut, seed: powerCut ? 2 : 1 });
      if (process.env.VECFUSE_CRASH_TRIALS) console.log(JSON.stringify({ powerCut, ...seen }));
      assert.ok(seen.acknowledged > 0, 'the writers got changes acknowledged before they were killed');
    });
  }
});
