// Per-thread Philox4x32-10 generator for the per-ray samplers.
//
//  - cuda: cuRAND's device API (curandStatePhilox4_32_10_t).
//  - host: lumivox's own Philox4x32-10, which draws for every seed,
//    subsequence and offset exactly the 32-bit outputs and floats that
//    cuRAND's Philox state draws.
//
// Philox is counter-based: a block of four 32-bit outputs is a fixed
// function (ten rounds of multiplications and XORs) of a 128-bit counter and
// a 64-bit key, so any position of any stream is reached by setting the
// counter, with no skip-ahead work and no table.  A thread per ray starts its
// own stream for free, which is why the per-ray samplers use it rather than
// XORWOW.
//
// Stream layout (cuRAND's):  the key is the seed (low word first); the
// counter, read as a 128-bit number with word 0 lowest, starts at
// subsequence * 2^64 + offset / 4, and the first output is word offset % 4 of
// that block.  After the fourth word of a block the counter moves on by one.
//
// A kernel writes
//   lumivox::PhiloxState state;
//   lumivox::philox_init(seed, subsequence, offset, &state);
//   const float u = lumivox::philox_uniform(&state);  // in (0, 1]
#pragma once

#include <cstdint>

#include "lumivox_random.h"  // uniform_from_bits on the host

#if defined(__CUDACC__)

#include <curand_kernel.h>

namespace lumivox {

using PhiloxState = curandStatePhilox4_32_10_t;

__device__ __forceinline__ void philox_init(unsigned long long seed,
                                            unsigned long long subsequence,
                                            unsigned long long offset, PhiloxState* state) {
  curand_init(seed, subsequence, offset, state);
}
__device__ __forceinline__ unsigned int philox_next(PhiloxState* state) { return curand(state); }
__device__ __forceinline__ float philox_uniform(PhiloxState* state) {
  return curand_uniform(state);
}

}  // namespace lumivox

#else  // host backend

namespace lumivox {

// The round constants of Philox4x32: two multipliers and the two Weyl
// increments added to the key between rounds.
constexpr uint32_t kPhiloxM0 = 0xD2511F53u;
constexpr uint32_t kPhiloxM1 = 0xCD9E8D57u;
constexpr uint32_t kPhiloxW0 = 0x9E3779B9u;
constexpr uint32_t kPhiloxW1 = 0xBB67AE85u;

// The block function: out = Philox4x32-10(counter, key).
inline void philox4x32_10(const uint32_t counter[4], const uint32_t key[2], uint32_t out[4]) {
  uint32_t c0 = counter[0], c1 = counter[1], c2 = counter[2], c3 = counter[3];
  uint32_t k0 = key[0], k1 = key[1];
  for (int round = 0; round < 10; ++round) {
    if (round > 0) {
      k0 += kPhiloxW0;
      k1 += kPhiloxW1;
    }
    const uint64_t p0 = uint64_t(kPhiloxM0) * c0;
    const uint64_t p1 = uint64_t(kPhiloxM1) * c2;
    const uint32_t n0 = uint32_t(p1 >> 32) ^ c1 ^ k0;
    const uint32_t n1 = uint32_t(p1);
    const uint32_t n2 = uint32_t(p0 >> 32) ^ c3 ^ k1;
    const uint32_t n3 = uint32_t(p0);
    c0 = n0;
    c1 = n1;
    c2 = n2;
    c3 = n3;
  }
  out[0] = c0;
  out[1] = c1;
  out[2] = c2;
  out[3] = c3;
}

struct PhiloxState {
  uint32_t counter[4];
  uint32_t key[2];
  uint32_t output[4];  // the block of the current counter
  int index;           // the next word of output to hand out
};

inline void philox_init(uint64_t seed, uint64_t subsequence, uint64_t offset,
                        PhiloxState* state) {
  state->counter[0] = uint32_t(offset >> 2);
  state->counter[1] = uint32_t(offset >> 34);
  state->counter[2] = uint32_t(subsequence);
  state->counter[3] = uint32_t(subsequence >> 32);
  state->key[0] = uint32_t(seed);
  state->key[1] = uint32_t(seed >> 32);
  state->index = int(offset & 3u);
  philox4x32_10(state->counter, state->key, state->output);
}

inline uint32_t philox_next(PhiloxState* state) {
  const uint32_t r = state->output[state->index++];
  if (state->index == 4) {
    // The 128-bit counter plus one.
    for (int w = 0; w < 4 && ++state->counter[w] == 0; ++w) {
    }
    philox4x32_10(state->counter, state->key, state->output);
    state->index = 0;
  }
  return r;
}

inline float philox_uniform(PhiloxState* state) { return uniform_from_bits(philox_next(state)); }

}  // namespace lumivox

#endif  // backend

namespace lumivox {

// The stream of ray `ray` in a per-ray sampler called with `offset`: Philox
// subsequence offset * 2^32 + ray, from its first draw.  Every (offset, ray)
// pair has a stream of its own (2^66 draws long), so a training step that
// passes a new offset draws numbers no earlier step drew.  offset < 2^32.
#if defined(__CUDACC__)
__host__ __device__
#endif
inline unsigned long long philox_ray_subsequence(unsigned long long offset,
                                                 int ray) {
  return (offset << 32) + static_cast<unsigned long long>(ray);
}

}  // namespace lumivox
