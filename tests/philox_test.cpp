// Driver for the host Philox4x32-10 generator, used by test_philox.py.
//
// Reads one query per line from standard input and prints one answer line
// per query (numbers decimal in, 8-digit hex words out):
//   block C0 C1 C2 C3 K0 K1              -> the four words of the block function
//   draws SEED SUBSEQUENCE OFFSET COUNT  -> COUNT outputs, then the bits of the
//                                           first uniform
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "runtime/lumivox_philox.h"

int main() {
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "block") {
      uint64_t c[4], k[2];
      in >> c[0] >> c[1] >> c[2] >> c[3] >> k[0] >> k[1];
      const uint32_t counter[4] = {uint32_t(c[0]), uint32_t(c[1]), uint32_t(c[2]), uint32_t(c[3])};
      const uint32_t key[2] = {uint32_t(k[0]), uint32_t(k[1])};
      uint32_t out[4];
      lumivox::philox4x32_10(counter, key, out);
      std::printf("%08" PRIx32 " %08" PRIx32 " %08" PRIx32 " %08" PRIx32 "\n", out[0], out[1],
                  out[2], out[3]);
    } else if (kind == "draws") {
      uint64_t seed, subsequence, offset;
      int count;
      in >> seed >> subsequence >> offset >> count;
      lumivox::PhiloxState s;
      lumivox::philox_init(seed, subsequence, offset, &s);
      lumivox::PhiloxState first = s;
      for (int i = 0; i < count; ++i) std::printf("%08" PRIx32 " ", lumivox::philox_next(&s));
      const float u = lumivox::philox_uniform(&first);
      uint32_t bits;
      std::memcpy(&bits, &u, sizeof bits);
      std::printf("%08" PRIx32 "\n", bits);
    } else {
      std::printf("bad query: %s\n", line.c_str());
    }
  }
  return 0;
}
