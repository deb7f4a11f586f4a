"""A plain numpy model of the Philox4x32-10 streams the per-ray samplers draw from.

Written from the algorithm (Salmon et al., "Parallel random numbers: as easy
as 1, 2, 3", SC 2011) and cuRAND's documented stream layout: the key is the
seed, the counter of draw k of (seed, subsequence, offset) is
subsequence * 2^64 + (offset + k) // 4, and the draw is word (offset + k) % 4
of that block.  Works on arrays of counters at once.
"""
import numpy as np

M0, M1 = np.uint64(0xD2511F53), np.uint64(0xCD9E8D57)
W0, W1 = np.uint32(0x9E3779B9), np.uint32(0xBB67AE85)
MASK32 = np.uint64(0xFFFFFFFF)


def block(c0, c1, c2, c3, k0, k1):
    """Philox4x32-10 of counters and keys given as broadcastable uint32 arrays."""
    c = [np.asarray(x, dtype=np.uint32) for x in (c0, c1, c2, c3)]
    k0, k1 = np.asarray(k0, dtype=np.uint32), np.asarray(k1, dtype=np.uint32)
    with np.errstate(over="ignore"):
        for r in range(10):
            if r:
                k0, k1 = k0 + W0, k1 + W1
            p0 = M0 * c[0].astype(np.uint64)
            p1 = M1 * c[2].astype(np.uint64)
            c = [(p1 >> np.uint64(32)).astype(np.uint32) ^ c[1] ^ k0, (p1 & MASK32).astype(np.uint32),
                 (p0 >> np.uint64(32)).astype(np.uint32) ^ c[3] ^ k1, (p0 & MASK32).astype(np.uint32)]
    return np.stack(np.broadcast_arrays(*c), axis=-1)


def draws(seed, subsequence, offset, count):
    """Outputs [T, count] (uint32) of generators given as arrays (or ints) of seeds,
    subsequences and offsets, all below 2^64."""
    seed, subsequence, offset = (np.atleast_1d(np.asarray(x, dtype=np.uint64))
                                 for x in (seed, subsequence, offset))
    # Draw k is word (offset % 4 + k) % 4 of block offset // 4 + (offset % 4 + k) // 4
    # (the counter is 128 bits: it does not wrap where offset + k would).
    position = (offset & np.uint64(3))[:, None] + np.arange(count, dtype=np.uint64)[None, :]
    counter_low = (offset >> np.uint64(2))[:, None] + (position >> np.uint64(2))
    words = block((counter_low & MASK32), (counter_low >> np.uint64(32)),
                  (subsequence & MASK32)[:, None], (subsequence >> np.uint64(32))[:, None],
                  (seed & MASK32)[:, None], (seed >> np.uint64(32))[:, None])
    return np.take_along_axis(words, (position & np.uint64(3)).astype(np.int64)[..., None],
                              axis=-1)[..., 0]


def uniform_from_bits(x):
    """cuRAND's float in (0, 1]: x * 2^-32 + 2^-33, each step rounded to float32."""
    x = np.asarray(x, dtype=np.uint32).astype(np.float32)
    return x * np.float32(2.0 ** -32) + np.float32(2.0 ** -33)


def ray_uniforms(seed, offset, rays, count):
    """[rays, count] float32 uniforms of the per-ray streams: ray i of a call with
    (seed, offset) draws from subsequence offset * 2^32 + i, from its first draw."""
    subsequence = (np.uint64(offset) << np.uint64(32)) + np.arange(rays, dtype=np.uint64)
    return uniform_from_bits(draws(np.uint64(seed % 2 ** 64), subsequence, 0, count))
