// Driver for the host XORWOW generator, used by test_random.py.
//
// Reads one query per line from standard input and prints one answer line
// per query, in input order:
//   draws SEED SUBSEQUENCE OFFSET COUNT -> COUNT outputs as 8-digit hex words,
//                                         then the bits of the first uniform
//   float X                             -> the bits of uniform_from_bits(X)
// Numbers are decimal.  Queries are answered by four threads that start
// together, so the generator's first use happens concurrently.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/lumivox_random.h"

static uint32_t float_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

static std::string answer(const std::string& line) {
  std::istringstream in(line);
  std::string kind;
  in >> kind;
  char buf[32];
  std::string out;
  if (kind == "draws") {
    uint64_t seed, subsequence, offset;
    int count;
    in >> seed >> subsequence >> offset >> count;
    lumivox::RandomState s;
    lumivox::random_init(seed, subsequence, offset, &s);
    lumivox::RandomState first = s;
    for (int i = 0; i < count; ++i) {
      std::snprintf(buf, sizeof buf, "%08" PRIx32 " ", lumivox::random_next(&s));
      out += buf;
    }
    std::snprintf(buf, sizeof buf, "%08" PRIx32, float_bits(lumivox::random_uniform(&first)));
    out += buf;
  } else if (kind == "float") {
    uint64_t x;
    in >> x;
    std::snprintf(buf, sizeof buf, "%08" PRIx32,
                  float_bits(lumivox::uniform_from_bits(static_cast<uint32_t>(x))));
    out += buf;
  } else {
    out = "bad query: " + line;
  }
  return out;
}

int main() {
  std::vector<std::string> queries;
  for (std::string line; std::getline(std::cin, line);)
    if (!line.empty()) queries.push_back(line);
  std::vector<std::string> answers(queries.size());
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k)
    threads.emplace_back([&, k] {
      for (size_t i = k; i < queries.size(); i += kThreads) answers[i] = answer(queries[i]);
    });
  for (auto& t : threads) t.join();
  for (const auto& a : answers) std::printf("%s\n", a.c_str());
  return 0;
}
