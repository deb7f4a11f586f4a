// Host backend of the XORWOW generator: seeding and skip-ahead.  Compiled
// only into the host build.
//
// The step acts on the 160 bits of v as a linear map over GF(2), so moving
// k steps ahead multiplies v by A^k, A being the step's 160 x 160 matrix.
// The powers A^(2^j) for offsets (j < 64) and A^(2^(67+j)) for subsequences
// (j < 64) are computed once per process by repeated squaring.  Each power
// used is stored as byte tables: entry[p][b] is the image of byte value b in
// byte position p of v, so a product is 20 lookups of 20 bytes each.
//
// Many generators at once (the samplers' host paths):
//  - one seed, consecutive subsequences: each state is the previous one times
//    the jump A^(2^67), one table product.
//  - own seeds, consecutive subsequences: A^(2^67 s) equals r_s(A), where
//    r_s = x^(2^67 s) mod P and P is the characteristic polynomial of A
//    (degree 160, found from the generator's own output by Berlekamp-Massey).
//    r_(s+1) = r_s * r_1 mod P is linear in r_s, so it moves on by one table
//    product; r_s(A) v is the sum of the states v, Av, ..., A^159 v picked by
//    the bits of r_s, which vector code computes for a batch of generators
//    at once (159 steps and 160 masked sums of five words each).  A sampler
//    that draws once per generator needs only the first output, the last
//    word of A r_s(A) v: 160 steps and 160 masked sums of one word.
//  - both walks move four subsequences on per product, from tables whose
//    entries are widened to eight words, one vector load each.
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "lumivox_random.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace lumivox {
namespace {

constexpr int kWords = 5;
constexpr int kBits = 32 * kWords;
constexpr int kBytes = 4 * kWords;
// Subsequence s starts 2^67 * s steps after subsequence 0.
constexpr int kSubsequenceLog2 = 67;
constexpr int kSkipBits = 64;
// A^(2^j) for j = 0 ... kSubsequenceLog2 + kSkipBits - 1.
constexpr int kPowers = kSubsequenceLog2 + kSkipBits;

using Vec = std::array<uint32_t, kWords>;

// Bit b of a vector is bit b % 32 of word b / 32.
struct Matrix {
  Vec column[kBits];  // image of basis vector b
};

struct ByteTable {
  Vec entry[kBytes][256];
};

inline void xor_into(Vec& acc, const Vec& x) {
  for (int w = 0; w < kWords; ++w) acc[w] ^= x[w];
}

// Each entry is read as two 64-bit words and one 32-bit word: three XORs per
// byte of v instead of five.
inline Vec multiply(const ByteTable& table, const Vec& v) {
  uint64_t lo = 0, mid = 0;
  uint32_t hi = 0;
  for (int w = 0; w < kWords; ++w) {
    const uint32_t x = v[w];
    for (int k = 0; k < 4; ++k) {
      const Vec& e = table.entry[4 * w + k][(x >> (8 * k)) & 0xffu];
      uint64_t q[2];
      std::memcpy(q, e.data(), sizeof q);
      lo ^= q[0];
      mid ^= q[1];
      hi ^= e[4];
    }
  }
  Vec r;
  std::memcpy(r.data(), &lo, sizeof lo);
  std::memcpy(r.data() + 2, &mid, sizeof mid);
  r[4] = hi;
  return r;
}

void fill_table(const Matrix& m, ByteTable& table) {
  for (int p = 0; p < kBytes; ++p) {
    table.entry[p][0] = Vec{};
    // Each entry adds one column to an entry with one bit fewer.
    for (int b = 1; b < 256; ++b) {
      const int low = __builtin_ctz(unsigned(b));
      table.entry[p][b] = table.entry[p][b & (b - 1)];
      xor_into(table.entry[p][b], m.column[8 * p + low]);
    }
  }
}

// Lanes of 32-bit words.
typedef uint32_t U32x4 __attribute__((vector_size(16)));
typedef uint32_t U32x8 __attribute__((vector_size(32)));
typedef uint32_t U32x16 __attribute__((vector_size(64)));

// A byte table with each entry widened to eight words (the last three zero):
// a lookup is then one 256-bit load and XOR (two 128-bit ones without AVX2)
// instead of three loads and XORs of 64, 64 and 32 bits.  The walks of many
// generators, one product per generator, use it.
struct WideTable {
  U32x8 entry[kBytes][256];
};

std::unique_ptr<WideTable> widen(const ByteTable& table) {
  auto wide = std::make_unique<WideTable>();
  for (int p = 0; p < kBytes; ++p)
    for (int b = 0; b < 256; ++b) {
      const Vec& e = table.entry[p][b];
      wide->entry[p][b] = U32x8{e[0], e[1], e[2], e[3], e[4], 0u, 0u, 0u};
    }
  return wide;
}

// r[c] <- M r[c] for c < 4, M given by its wide table; four independent
// products, so their loads overlap.
#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
void multiply4(const WideTable& table, Vec* r) {
  U32x8 acc[4] = {};
  for (int w = 0; w < kWords; ++w)
    for (int k = 0; k < 4; ++k)
      for (int c = 0; c < 4; ++c) acc[c] ^= table.entry[4 * w + k][(r[c][w] >> (8 * k)) & 0xffu];
  for (int c = 0; c < 4; ++c)
    for (int w = 0; w < kWords; ++w) r[c][w] = acc[c][w];
}

// The xorshift part of one step, on v alone.
Vec step(const Vec& v) {
  const uint32_t t = v[0] ^ (v[0] >> 2);
  return {v[1], v[2], v[3], v[4], (v[4] ^ (v[4] << 4)) ^ (t ^ (t << 1))};
}

class JumpTables {
 public:
  static JumpTables& instance() {
    static JumpTables tables;  // thread-safe one-time construction
    return tables;
  }

  const ByteTable& power_of_two(int j) {
    std::call_once(once_[j], [this, j] {
      tables_[j] = std::make_unique<ByteTable>();
      fill_table(powers_[j], *tables_[j]);
    });
    return *tables_[j];
  }

  // The jump of four subsequences, A^(2^69), as a wide table.
  const WideTable& four_subsequences() {
    std::call_once(four_once_, [this] { four_ = widen(power_of_two(kSubsequenceLog2 + 2)); });
    return *four_;
  }

 private:
  JumpTables() : powers_(std::make_unique<Matrix[]>(kPowers)) {
    Matrix& a = powers_[0];
    for (int b = 0; b < kBits; ++b) {
      Vec e{};
      e[b / 32] = 1u << (b % 32);
      a.column[b] = step(e);
    }
    // A^(2^(j+1)) = A^(2^j) * A^(2^j), column by column through a table.
    auto scratch = std::make_unique<ByteTable>();
    for (int j = 1; j < kPowers; ++j) {
      fill_table(powers_[j - 1], *scratch);
      for (int b = 0; b < kBits; ++b)
        powers_[j].column[b] = multiply(*scratch, powers_[j - 1].column[b]);
    }
  }

  std::unique_ptr<Matrix[]> powers_;
  std::array<std::unique_ptr<ByteTable>, kPowers> tables_;
  std::array<std::once_flag, kPowers> once_;
  std::unique_ptr<WideTable> four_;
  std::once_flag four_once_;
};

// v <- A^(2^first * k) v, one table product per set bit of k.
inline void skip(JumpTables& tables, int first, uint64_t k, Vec& v) {
  while (k != 0) {
    const int j = __builtin_ctzll(k);
    v = multiply(tables.power_of_two(first + j), v);
    k &= k - 1;
  }
}

// The state of subsequence 0, offset 0 of a seed.
inline void seed_state(uint64_t seed, Vec& v, uint32_t& d) {
  const uint32_t s0 = static_cast<uint32_t>(seed) ^ 0xaad26b49u;
  const uint32_t s1 = static_cast<uint32_t>(seed >> 32) ^ 0xf7dcefddu;
  const uint32_t t0 = 1099087573u * s0;
  const uint32_t t1 = 2591861531u * s1;
  v = {123456789u + t0, 362436069u ^ t0, 521288629u + t1, 88675123u ^ t1, 5783321u + t0};
  d = 6615241u + t1 + t0;
}

inline Vec load(const uint32_t* w) {
  Vec v;
  std::memcpy(v.data(), w, sizeof(uint32_t) * kWords);
  return v;
}

inline void store(const Vec& v, uint32_t* w) {
  std::memcpy(w, v.data(), sizeof(uint32_t) * kWords);
}

// Polynomials over GF(2) of degree below 160 are Vecs: bit i is the
// coefficient of x^i.  Arithmetic is modulo P, the characteristic polynomial
// of A.
class Polynomials {
 public:
  static const Polynomials& instance() {
    static const Polynomials polynomials;  // thread-safe one-time construction
    return polynomials;
  }

  // x^(2^67 s) mod P.
  Vec jump_power(uint64_t s) const {
    Vec result{1u, 0u, 0u, 0u, 0u};
    Vec base = jump_;
    for (; s != 0; s >>= 1) {
      if (s & 1) result = multiply_mod(result, base);
      base = multiply_mod(base, base);
    }
    return result;
  }

  // Tables of r -> r * x^(2^67) mod P and r -> r * x^(4 * 2^67) mod P.
  const ByteTable& times_jump() const { return *times_jump_; }
  const WideTable& times_jump4() const { return *times_jump4_; }

 private:
  Polynomials()
      : times_jump_(std::make_unique<ByteTable>()) {
    low_ = characteristic_low();
    jump_ = Vec{2u, 0u, 0u, 0u, 0u};  // x
    for (int k = 0; k < kSubsequenceLog2; ++k) jump_ = multiply_mod(jump_, jump_);
    fill_times(jump_, *times_jump_);
    ByteTable times_jump4;
    fill_times(multiply_mod(multiply_mod(jump_, jump_), multiply_mod(jump_, jump_)), times_jump4);
    times_jump4_ = widen(times_jump4);
  }

  // Tables of r -> r * f mod P: column i of the map is x^i * f mod P.
  void fill_times(Vec f, ByteTable& table) const {
    Matrix m;
    for (int i = 0; i < kBits; ++i) {
      m.column[i] = f;
      f = times_x(f);
    }
    fill_table(m, table);
  }

  // P without its leading term x^160, from 400 output bits of the xorshift
  // words by Berlekamp-Massey.  The xorshift part has period 2^160 - 1, so the
  // shortest recurrence of any non-zero bit sequence it makes has degree 160
  // and is P itself.
  static Vec characteristic_low() {
    constexpr int kLength = 400;
    std::vector<uint8_t> bits(kLength);
    Vec v = {123456789u, 362436069u, 521288629u, 88675123u, 5783321u};
    for (int k = 0; k < kLength; ++k) {
      bits[k] = v[0] & 1u;
      v = step(v);
    }
    // c: connection polynomial, bits[n] = sum of c[i] bits[n - i] for i = 1 ... degree.
    std::vector<uint8_t> c(kLength + 1), b(kLength + 1);
    c[0] = b[0] = 1;
    int degree = 0, gap = 1;
    for (int n = 0; n < kLength; ++n) {
      uint8_t discrepancy = bits[n];
      for (int i = 1; i <= degree; ++i) discrepancy ^= c[i] & bits[n - i];
      if (!discrepancy) {
        ++gap;
        continue;
      }
      const std::vector<uint8_t> previous = c;
      for (int i = 0; i + gap <= kLength; ++i) c[i + gap] ^= b[i];
      if (2 * degree <= n) {
        degree = n + 1 - degree;
        b = previous;
        gap = 1;
      } else {
        ++gap;
      }
    }
    if (degree != kBits) throw std::logic_error("lumivox: XORWOW recurrence is not of degree 160");
    // P is the reverse of c: the coefficient of x^j is c[160 - j].
    Vec low{};
    for (int j = 0; j < kBits; ++j)
      if (c[kBits - j]) low[j / 32] |= 1u << (j % 32);
    return low;
  }

  Vec times_x(Vec p) const {
    const uint32_t carry = p[kWords - 1] >> 31;
    for (int w = kWords - 1; w > 0; --w) p[w] = (p[w] << 1) | (p[w - 1] >> 31);
    p[0] <<= 1;
    if (carry) xor_into(p, low_);
    return p;
  }

  Vec multiply_mod(Vec a, const Vec& b) const {
    Vec acc{};
    for (int i = 0; i < kBits; ++i) {
      if ((b[i / 32] >> (i % 32)) & 1u) xor_into(acc, a);
      a = times_x(a);
    }
    return acc;
  }

  Vec low_;
  Vec jump_;  // x^(2^67) mod P
  std::unique_ptr<ByteTable> times_jump_;
  std::unique_ptr<WideTable> times_jump4_;
};

// Emits x, Mx, M^2 x, ... from a ring holding the next four of them; each
// emitted entry is replaced by the one four places on (tables of M^4), so four
// independent products are in flight.  emit(k, vec) takes entry k, k < count.
template <typename Emit>
inline void walk_ring(const WideTable& m4, uint32_t (*ring)[kWords], int count, Emit emit) {
  Vec r[4];
  for (int c = 0; c < 4; ++c) r[c] = load(ring[c]);
  int k = 0;
  for (; k + 4 <= count; k += 4) {
    for (int c = 0; c < 4; ++c) emit(k + c, r[c]);
    multiply4(m4, r);
  }
  const int rest = count - k;
  for (int c = 0; c < rest; ++c) emit(k + c, r[c]);
  Vec moved[4] = {r[0], r[1], r[2], r[3]};
  if (rest > 0) multiply4(m4, moved);
  for (int c = 0; c < 4; ++c) store(c + rest < 4 ? r[c + rest] : moved[c + rest - 4], ring[c]);
}

// Fills a ring with x, Mx, M^2 x, M^3 x.
inline void start_ring(const ByteTable& m, Vec x, uint32_t (*ring)[kWords]) {
  for (int c = 0; c < 4; ++c) {
    store(x, ring[c]);
    x = multiply(m, x);
  }
}

// out = r(A) v for the lanes of V from lane0 on, in word-major
// [kWords][SeededSubsequences::kBatch] arrays: the states v, Av, A^2 v, ...
// are made one step at a time and summed where r has a one.
template <typename V>
[[gnu::always_inline]] inline void apply_polynomials(const uint32_t* v, const uint32_t* r,
                                                     uint32_t* out, int lane0) {
  constexpr int kBatch = SeededSubsequences::kBatch;
  V w[kWords], acc[kWords];
  for (int j = 0; j < kWords; ++j) {
    __builtin_memcpy(&w[j], v + j * kBatch + lane0, sizeof(V));
    acc[j] = V{};
  }
  for (int word = 0; word < kWords; ++word) {
    V bits;
    __builtin_memcpy(&bits, r + word * kBatch + lane0, sizeof(V));
    for (int b = 0; b < 32; ++b) {
      const V mask = -(bits & 1u);  // all ones where bit b is set
      bits >>= 1;
      for (int j = 0; j < kWords; ++j) acc[j] ^= w[j] & mask;
      const V t = w[0] ^ (w[0] >> 2);
      const V fresh = (w[4] ^ (w[4] << 4)) ^ (t ^ (t << 1));
      w[0] = w[1];
      w[1] = w[2];
      w[2] = w[3];
      w[3] = w[4];
      w[4] = fresh;
    }
  }
  for (int j = 0; j < kWords; ++j) __builtin_memcpy(out + j * kBatch + lane0, &acc[j], sizeof(V));
}

// out = the first output word (before the counter is added) of r(A) v, for
// the lanes of V from lane0 on.  That word is the last word of A r(A) v, and
// A r(A) v is the sum of A v, A^2 v, ..., A^160 v picked by the bits of r, so
// only the last word of each of those states is summed: the words x_5, x_6,
// ... of the xorshift sequence x_0 ... x_4 = v, x_(j+5) made from x_j and
// x_(j+4) as one step makes the new last word.
template <typename V>
[[gnu::always_inline]] inline void first_words(const uint32_t* v, const uint32_t* r,
                                               uint32_t* out, int lane0) {
  constexpr int kBatch = SeededSubsequences::kBatch;
  typedef int32_t S __attribute__((vector_size(sizeof(V))));
  V x[kWords], acc{};
  for (int j = 0; j < kWords; ++j) __builtin_memcpy(&x[j], v + j * kBatch + lane0, sizeof(V));
  for (int word = 0; word < kWords; ++word) {
    V bits;
    __builtin_memcpy(&bits, r + word * kBatch + lane0, sizeof(V));
#pragma GCC unroll 32
    for (int b = 0; b < 32; ++b) {
      const V t = x[0] ^ (x[0] >> 2);
      const V fresh = (x[4] ^ (x[4] << 4)) ^ (t ^ (t << 1));
      x[0] = x[1];
      x[1] = x[2];
      x[2] = x[3];
      x[3] = x[4];
      x[4] = fresh;
      // all ones where bit b of r is set: that bit moved to the sign, then spread
      const V mask = (V)((S)(bits << (31 - b)) >> 31);
      acc ^= fresh & mask;
    }
  }
  __builtin_memcpy(out + lane0, &acc, sizeof(V));
}

void first_words_vector128(const uint32_t* v, const uint32_t* r, uint32_t* out) {
  for (int lane0 = 0; lane0 < SeededSubsequences::kBatch; lane0 += 4)
    first_words<U32x4>(v, r, out, lane0);
}

void apply_polynomials_vector128(const uint32_t* v, const uint32_t* r, uint32_t* out) {
  for (int lane0 = 0; lane0 < SeededSubsequences::kBatch; lane0 += 4)
    apply_polynomials<U32x4>(v, r, out, lane0);
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) void apply_polynomials_avx512(const uint32_t* v,
                                                                  const uint32_t* r,
                                                                  uint32_t* out) {
  apply_polynomials<U32x16>(v, r, out, 0);
}

__attribute__((target("avx2"))) void apply_polynomials_avx2(const uint32_t* v,
                                                             const uint32_t* r,
                                                             uint32_t* out) {
  apply_polynomials<U32x8>(v, r, out, 0);
  apply_polynomials<U32x8>(v, r, out, 8);
}

// The same on 16 lanes, the bits of r tested into a lane mask that picks
// where the new word is summed (two instructions per bit instead of three).
__attribute__((target("avx512f"))) void first_words_avx512(const uint32_t* v, const uint32_t* r,
                                                            uint32_t* out) {
  constexpr int kBatch = SeededSubsequences::kBatch;
  __m512i x0 = _mm512_load_si512(v), x1 = _mm512_load_si512(v + kBatch),
          x2 = _mm512_load_si512(v + 2 * kBatch), x3 = _mm512_load_si512(v + 3 * kBatch),
          x4 = _mm512_load_si512(v + 4 * kBatch);
  __m512i acc = _mm512_setzero_si512();
  for (int word = 0; word < kWords; ++word) {
    const __m512i bits = _mm512_load_si512(r + word * kBatch);
#pragma GCC unroll 32
    for (int b = 0; b < 32; ++b) {
      const __m512i t = _mm512_xor_si512(x0, _mm512_srli_epi32(x0, 2));
      const __m512i fresh = _mm512_xor_si512(
          _mm512_ternarylogic_epi32(x4, _mm512_slli_epi32(x4, 4), t, 0x96),
          _mm512_slli_epi32(t, 1));
      x0 = x1;
      x1 = x2;
      x2 = x3;
      x3 = x4;
      x4 = fresh;
      const __mmask16 picked = _mm512_test_epi32_mask(bits, _mm512_set1_epi32(int(1u << b)));
      acc = _mm512_mask_xor_epi32(acc, picked, acc, fresh);
    }
  }
  _mm512_store_si512(out, acc);
}

__attribute__((target("avx2"))) void first_words_avx2(const uint32_t* v, const uint32_t* r,
                                                       uint32_t* out) {
  first_words<U32x8>(v, r, out, 0);
  first_words<U32x8>(v, r, out, 8);
}

#endif  // __x86_64__

}  // namespace

void random_init(uint64_t seed, uint64_t subsequence, uint64_t offset, RandomState* state) {
  Vec v;
  uint32_t d;
  seed_state(seed, v, d);
  if (subsequence != 0 || offset != 0) {
    JumpTables& tables = JumpTables::instance();
    // 2^67 * subsequence steps leave d unchanged modulo 2^32.
    skip(tables, kSubsequenceLog2, subsequence, v);
    skip(tables, 0, offset, v);
    d += 362437u * static_cast<uint32_t>(offset);
  }
  store(v, state->v);
  state->d = d;
}

SubsequenceWalk::SubsequenceWalk(uint64_t seed, uint64_t first_subsequence) {
  RandomState first;
  random_init(seed, first_subsequence, 0, &first);
  start_ring(JumpTables::instance().power_of_two(kSubsequenceLog2), load(first.v), ring_);
  d_ = first.d;  // 2^67 steps leave the counter as it was
}

void SubsequenceWalk::next(int count, RandomState* states) {
  walk_ring(JumpTables::instance().four_subsequences(), ring_, count,
            [&](int k, const Vec& v) {
              store(v, states[k].v);
              states[k].d = d_;
            });
}

RandomSimd random_simd_supported() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f")) return RandomSimd::kAvx512;
  if (__builtin_cpu_supports("avx2")) return RandomSimd::kAvx2;
#endif
  return RandomSimd::kVector128;
}

SeededSubsequences::SeededSubsequences(uint64_t first_subsequence, RandomSimd simd)
    : simd_(simd) {
  if (simd == RandomSimd::kNone)
    throw std::invalid_argument("lumivox: SeededSubsequences needs a vector instruction set");
  const Polynomials& polynomials = Polynomials::instance();
  start_ring(polynomials.times_jump(), polynomials.jump_power(first_subsequence), ring_);
}

// Word-major: word j of lane k at [j * kBatch + k].  Unused lanes stay zero.
void SeededSubsequences::start_batch(const uint64_t* seeds, int count, uint32_t* v, uint32_t* r,
                                     uint32_t* d) {
  walk_ring(Polynomials::instance().times_jump4(), ring_, count, [&](int k, const Vec& jump) {
    for (int j = 0; j < kWords; ++j) r[j * kBatch + k] = jump[j];
  });
  for (int k = 0; k < count; ++k) {
    Vec start;
    seed_state(seeds[k], start, d[k]);
    for (int j = 0; j < kWords; ++j) v[j * kBatch + k] = start[j];
  }
}

void SeededSubsequences::first_outputs(const uint64_t* seeds, int count, uint32_t* outputs) {
  alignas(64) uint32_t v[kWords * kBatch] = {};
  alignas(64) uint32_t r[kWords * kBatch] = {};
  alignas(64) uint32_t out[kBatch];
  uint32_t d[kBatch];
  start_batch(seeds, count, v, r, d);
#if defined(__x86_64__)
  if (simd_ == RandomSimd::kAvx512)
    first_words_avx512(v, r, out);
  else if (simd_ == RandomSimd::kAvx2)
    first_words_avx2(v, r, out);
  else
#endif
    first_words_vector128(v, r, out);
  // The first step adds its increment to the seed's counter.
  for (int k = 0; k < count; ++k) outputs[k] = out[k] + (d[k] + 362437u);
}

void SeededSubsequences::next(const uint64_t* seeds, int count, RandomState* states) {
  alignas(64) uint32_t v[kWords * kBatch] = {};
  alignas(64) uint32_t r[kWords * kBatch] = {};
  alignas(64) uint32_t out[kWords * kBatch];
  uint32_t d[kBatch];
  start_batch(seeds, count, v, r, d);
#if defined(__x86_64__)
  if (simd_ == RandomSimd::kAvx512)
    apply_polynomials_avx512(v, r, out);
  else if (simd_ == RandomSimd::kAvx2)
    apply_polynomials_avx2(v, r, out);
  else
#endif
    apply_polynomials_vector128(v, r, out);
  for (int k = 0; k < count; ++k) {
    for (int j = 0; j < kWords; ++j) states[k].v[j] = out[j * kBatch + k];
    states[k].d = d[k];  // no offset: the counter is the seed's
  }
}

}  // namespace lumivox
