#!/usr/bin/env python3
"""Writes a corpus as Python programs usually write one: json.dumps of each file's list of
documents, the embeddings float32 values (as numpy's tolist() gives them: Python floats, written
by repr, 0.012345678918063641) of unit length.

    python3 bench/python_corpus.py DIR --n 20000 [--dim 384] [--seed 7] [--per-file 1000]
"""
import argparse
import json
import math
import os
import random
import struct

WORDS = ("protein cell gene tumor binding receptor expression pathway mutation clinical trial patients "
         "dose response signal model growth factor immune therapy risk cohort effect level analysis").split()


def float32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("dir")
    p.add_argument("--n", type=int, default=20000)
    p.add_argument("--dim", type=int, default=384)
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--per-file", type=int, default=1000)
    a = p.parse_args()
    rnd = random.Random(a.seed)
    os.makedirs(a.dir, exist_ok=True)
    for first in range(0, a.n, a.per_file):
        docs = []
        for i in range(first, min(a.n, first + a.per_file)):
            v = [rnd.gauss(0, 1) for _ in range(a.dim)]
            norm = math.sqrt(sum(x * x for x in v))
            text = " ".join(rnd.choice(WORDS) for _ in range(rnd.randint(20, 80)))
            docs.append({"id": f"py-{i}", "text": text,
                         "metadata": {"embedding": [float32(x / norm) for x in v], "source": "python", "n": i % 97}})
        with open(os.path.join(a.dir, f"part-{first // a.per_file:05d}.json"), "w") as f:
            f.write(json.dumps(docs))


if __name__ == "__main__":
    main()
