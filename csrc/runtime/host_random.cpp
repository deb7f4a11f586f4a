// Host backend of the XORWOW generator: seeding and skip-ahead.  Compiled
// only into the host build.
//
// The step acts on the 160 bits of v as a linear map over GF(2), so moving
// k steps ahead multiplies v by A^k, A being the step's 160 x 160 matrix.
// The powers A^(2^j) for offsets (j < 64) and A^(2^(67+j)) for subsequences
// (j < 64) are computed once per process by repeated squaring.  Each power
// used is stored as byte tables: entry[p][b] is the image of byte value b in
// byte position p of v, so a product is 20 lookups of 20 bytes each.
#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "lumivox_random.h"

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
};

// v <- A^(2^first * k) v, one table product per set bit of k.
inline void skip(JumpTables& tables, int first, uint64_t k, Vec& v) {
  while (k != 0) {
    const int j = __builtin_ctzll(k);
    v = multiply(tables.power_of_two(first + j), v);
    k &= k - 1;
  }
}

}  // namespace

void random_init(uint64_t seed, uint64_t subsequence, uint64_t offset, RandomState* state) {
  const uint32_t s0 = static_cast<uint32_t>(seed) ^ 0xaad26b49u;
  const uint32_t s1 = static_cast<uint32_t>(seed >> 32) ^ 0xf7dcefddu;
  const uint32_t t0 = 1099087573u * s0;
  const uint32_t t1 = 2591861531u * s1;
  Vec v = {123456789u + t0, 362436069u ^ t0, 521288629u + t1, 88675123u ^ t1, 5783321u + t0};
  uint32_t d = 6615241u + t1 + t0;
  if (subsequence != 0 || offset != 0) {
    JumpTables& tables = JumpTables::instance();
    // 2^67 * subsequence steps leave d unchanged modulo 2^32.
    skip(tables, kSubsequenceLog2, subsequence, v);
    skip(tables, 0, offset, v);
    d += 362437u * static_cast<uint32_t>(offset);
  }
  for (int w = 0; w < kWords; ++w) state->v[w] = v[w];
  state->d = d;
}

}  // namespace lumivox
