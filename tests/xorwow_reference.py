"""A plain model of the XORWOW generator the samplers draw from, for tests.

Independent of lumivox's own: the skip-ahead uses dense 160 x 160 GF(2)
matrix powers (numpy matrix products taken modulo 2) instead of byte tables,
and the generator works on batches of (seed, subsequence, offset) at once.
"""
from functools import lru_cache

import numpy as np

WEYL = 362437
SUBSEQUENCE_LOG2 = 67


def _step(v, d):
    """One step on word arrays v[0..4] and d (numpy uint32): new state and output."""
    t = v[0] ^ (v[0] >> np.uint32(2))
    new4 = (v[4] ^ (v[4] << np.uint32(4))) ^ (t ^ (t << np.uint32(1)))
    v = [v[1], v[2], v[3], v[4], new4]
    d = d + np.uint32(WEYL)
    return v, d, new4 + d


def _to_bits(v):
    """Five uint32 word arrays of shape [T] -> bit matrix [160, T]; bit b is bit b % 32 of word b // 32."""
    words = np.stack(v).astype(np.uint64)  # [5, T]
    shifts = np.arange(32, dtype=np.uint64)
    return ((words[:, None, :] >> shifts[None, :, None]) & np.uint64(1)).reshape(160, -1).astype(np.float64)


def _from_bits(bits):
    b = bits.reshape(5, 32, -1).astype(np.uint64)
    weights = (np.uint64(1) << np.arange(32, dtype=np.uint64))[None, :, None]
    return [w.astype(np.uint32) for w in (b * weights).sum(axis=1)]


@lru_cache(maxsize=None)
def _powers():
    """A^(2^j) for j = 0 ... 130 as float64 0/1 matrices (exact: entries stay small)."""
    v = _from_bits(np.eye(160))  # the 160 basis vectors as word arrays
    v, _, _ = _step(v, np.zeros(160, dtype=np.uint32))
    a = _to_bits(v)  # column b is the step applied to basis vector b
    powers = [a]
    for _ in range(SUBSEQUENCE_LOG2 + 64 - 1):
        powers.append((powers[-1] @ powers[-1]) % 2)
    return powers


def _skip(bits, counts, first):
    """bits[:, i] <- A^(2^first * counts[i]) bits[:, i]."""
    counts = [int(c) for c in counts]
    powers = _powers()
    for j in range(64):
        sel = np.array([(c >> j) & 1 for c in counts], dtype=bool)
        if sel.any():
            bits[:, sel] = (powers[first + j] @ bits[:, sel]) % 2
    return bits


def init(seeds, subsequences, offsets):
    """States (v words, d) for equally long sequences of 64-bit seeds, subsequences, offsets."""
    seeds = [int(s) % 2 ** 64 for s in seeds]
    lo = np.array([s & 0xFFFFFFFF for s in seeds], dtype=np.uint32) ^ np.uint32(0xAAD26B49)
    hi = np.array([s >> 32 for s in seeds], dtype=np.uint32) ^ np.uint32(0xF7DCEFDD)
    t0 = np.uint32(1099087573) * lo
    t1 = np.uint32(2591861531) * hi
    d = np.uint32(6615241) + t1 + t0
    v = [np.uint32(123456789) + t0, np.uint32(362436069) ^ t0, np.uint32(521288629) + t1,
         np.uint32(88675123) ^ t1, np.uint32(5783321) + t0]
    bits = _to_bits(v)
    bits = _skip(bits, subsequences, SUBSEQUENCE_LOG2)
    bits = _skip(bits, offsets, 0)
    d = d + np.array([(WEYL * (int(k) % 2 ** 64)) % 2 ** 32 for k in offsets], dtype=np.uint32)
    return _from_bits(bits), d


def outputs(seeds, subsequences, offsets, count):
    """The first `count` 32-bit outputs of each generator, as an array [T, count]."""
    v, d = init(seeds, subsequences, offsets)
    out = []
    for _ in range(count):
        v, d, x = _step(v, d)
        out.append(x)
    return np.stack(out, axis=1)


def uniform_from_bits(x):
    """x * 2^-32 + 2^-33 in float32, x rounded to float32 first, each operation rounded."""
    f = np.asarray(x, dtype=np.uint32).astype(np.float64).astype(np.float32)
    return f * np.float32(2.0 ** -32) + np.float32(2.0 ** -33)


def first_uniforms(seeds, subsequences):
    """The first uniform draw of each generator with offset 0, float32 array [T]."""
    x = outputs(seeds, subsequences, [0] * len(seeds), 1)[:, 0]
    return uniform_from_bits(x)


def hierarchical_seed(t):
    """Seed of thread t of the hierarchical sampler: the 32-bit signed sum t + 1234."""
    return (t + 1234 + 2 ** 31) % 2 ** 32 - 2 ** 31


def sampler_uniforms(n):
    """First draws of threads 0 ... n-1: (hierarchical sampler, inverse transform sampler)."""
    ts = list(range(n))
    hier = first_uniforms([hierarchical_seed(t) for t in ts], ts)
    inv = first_uniforms([1234] * n, ts)
    return hier, inv
