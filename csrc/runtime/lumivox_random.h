// Per-thread XORWOW generator for the sampling kernels.
//
//  - cuda: cuRAND's device API (curandState is its XORWOW state).
//  - host: lumivox's own XORWOW, which gives for every seed, subsequence and
//    offset the same 32-bit outputs and the same floats as cuRAND.
//
// The header needs neither torch nor the launch layer, so the generator can be
// built and checked on its own.  A kernel writes
//   lumivox::RandomState state;
//   lumivox::random_init(seed, subsequence, offset, &state);
//   const float u = lumivox::random_uniform(&state);  // in (0, 1]
#pragma once

#include <cstdint>

#if defined(__CUDACC__)

#include <curand_kernel.h>

namespace lumivox {

using RandomState = curandState;

__device__ __forceinline__ void random_init(unsigned long long seed,
                                            unsigned long long subsequence,
                                            unsigned long long offset, RandomState* state) {
  curand_init(seed, subsequence, offset, state);
}
__device__ __forceinline__ unsigned int random_next(RandomState* state) { return curand(state); }
__device__ __forceinline__ float random_uniform(RandomState* state) {
  return curand_uniform(state);
}

}  // namespace lumivox

#else  // host backend

namespace lumivox {

// Five xorshift words v and a Weyl counter d.
struct RandomState {
  uint32_t v[5];
  uint32_t d;
};

// Seeds the state from a 64-bit seed, then moves it 2^67 * subsequence + offset
// steps ahead.  The skip is a product with precomputed powers of the step's
// GF(2) matrix (built once per process, on first use), so it costs about one
// table-driven 160-bit product per set bit of subsequence and offset.
void random_init(uint64_t seed, uint64_t subsequence, uint64_t offset, RandomState* state);

// One XORWOW step; returns the next 32-bit output.
inline uint32_t random_next(RandomState* state) {
  uint32_t* v = state->v;
  const uint32_t t = v[0] ^ (v[0] >> 2);
  v[0] = v[1];
  v[1] = v[2];
  v[2] = v[3];
  v[3] = v[4];
  v[4] = (v[4] ^ (v[4] << 4)) ^ (t ^ (t << 1));
  state->d += 362437u;
  return v[4] + state->d;
}

// x * 2^-32 + 2^-33 in single precision, each operation rounded on its own:
// 0 maps to 2^-33 and the largest outputs round up to 1, so the result lies
// in (0, 1].
inline float uniform_from_bits(uint32_t x) {
  constexpr float kTwoPowMinus32 = 2.3283064365386963e-10f;
  constexpr float kTwoPowMinus33 = 1.1641532182693481e-10f;
  const float scaled = static_cast<float>(x) * kTwoPowMinus32;
  return scaled + kTwoPowMinus33;
}

inline float random_uniform(RandomState* state) { return uniform_from_bits(random_next(state)); }

// ---- many generators at once, for the samplers' host paths ----------------
// Both give, for every thread, exactly the state random_init(seed,
// subsequence, 0) gives, at a fraction of the cost of one skip per thread.

// Generators of one seed on the consecutive subsequences first, first + 1, ...
// Each state is the one four subsequences before it moved 4 * 2^67 steps on:
// one product with a precomputed jump (byte tables) per generator, four of
// them independent at any time.
class SubsequenceWalk {
 public:
  SubsequenceWalk(uint64_t seed, uint64_t first_subsequence);
  // states[k] for subsequence next + k, k < count; then next += count
  // (subsequences stay below 2^64: they do not wrap to 0).
  void next(int count, RandomState* states);

 private:
  uint32_t ring_[4][5];  // v of subsequences next ... next + 3
  uint32_t d_;           // the seed's counter, the same on every subsequence
};

// Vector instruction sets a SeededSubsequences can run on: AVX2 or AVX-512F
// on x86-64, or the compiler's portable 128-bit vectors on any CPU (SSE2 on
// x86-64, Advanced SIMD on aarch64).
enum class RandomSimd { kNone, kAvx2, kAvx512, kVector128 };
// The widest this CPU runs.
RandomSimd random_simd_supported();

// Generators with seeds of their own on the consecutive subsequences first,
// first + 1, ...  The jump of 2^67 * s steps is the polynomial
// x^(2^67 s) mod P applied to the state, P being the step's characteristic
// polynomial; that polynomial moves from one subsequence to the next by one
// table product, and is applied to a batch of states with vector code.
class SeededSubsequences {
 public:
  static constexpr int kBatch = 16;
  // simd must not be kNone and must be supported by the CPU.
  SeededSubsequences(uint64_t first_subsequence, RandomSimd simd);
  // states[k] for seeds[k] and subsequence next + k, k < count <= kBatch;
  // then next += count.
  void next(const uint64_t* seeds, int count, RandomState* states);
  // The same generators' first 32-bit outputs (what random_next returns
  // first) instead of their states, made from two of the five state words'
  // worth of work: outputs[k] for seeds[k]; then next += count.
  void first_outputs(const uint64_t* seeds, int count, uint32_t* outputs);

 private:
  // The word-major seed states v, jump polynomials r and counters d of a batch.
  void start_batch(const uint64_t* seeds, int count, uint32_t* v, uint32_t* r, uint32_t* d);

  // x^(2^67 * s) mod P for s = next ... next + 3; bit i of the whole is x^i.
  uint32_t ring_[4][5];
  RandomSimd simd_;
};

}  // namespace lumivox

#endif  // backend
