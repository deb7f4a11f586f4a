// Checks of the host runtime layer on its own: launch limits, the per-thread
// last error, index coverage, the float atomic and page prefaulting.  Prints
// "N passed, N failed" and exits non-zero on a failure.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "runtime/lumivox_runtime.h"

static int passed = 0, failed = 0;
#define EXPECT(cond)                                                     \
  do {                                                                   \
    if (cond) {                                                          \
      ++passed;                                                          \
    } else {                                                             \
      ++failed;                                                          \
      std::printf("FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond);      \
    }                                                                    \
  } while (0)

static std::atomic<long> runs{0};

LUMIVOX_GLOBAL void count_kernel(int unused) {
  (void)unused;
  runs.fetch_add(1);
}

// Writes every thread's linear index into its own slot, counting visits.
LUMIVOX_GLOBAL void index_kernel(int* visits, int total) {
  const long bx = blockIdx.x + long(gridDim.x) * (blockIdx.y + long(gridDim.y) * blockIdx.z);
  const long tx = threadIdx.x + long(blockDim.x) * (threadIdx.y + long(blockDim.y) * threadIdx.z);
  const long i = bx * (long(blockDim.x) * blockDim.y * blockDim.z) + tx;
  if (i < total) __atomic_fetch_add(&visits[i], 1, __ATOMIC_RELAXED);
}

LUMIVOX_GLOBAL void add_one_kernel(float* sum) { atomicAdd(sum, 1.0f); }

static void expect_refused(dim3 grid, dim3 block) {
  runs = 0;
  LUMIVOX_LAUNCH(count_kernel, grid, block, 0);
  EXPECT(runs == 0);
  EXPECT(lumivox::peek_last_error() == lumivox::kErrorInvalidConfiguration);
  EXPECT(lumivox::get_last_error() == lumivox::kErrorInvalidConfiguration);
  EXPECT(lumivox::get_last_error() == lumivox::kSuccess);
}

static void expect_runs(dim3 grid, dim3 block, long threads) {
  runs = 0;
  LUMIVOX_LAUNCH(count_kernel, grid, block, 0);
  EXPECT(runs == threads);
  EXPECT(lumivox::get_last_error() == lumivox::kSuccess);
}

int main() {
  // Refused: a zero dimension, too many threads, a dimension past its limit.
  expect_refused(dim3(0), dim3(256));
  expect_refused(dim3(1, 0, 1), dim3(256));
  expect_refused(dim3(1), dim3(0));
  expect_refused(dim3(1), dim3(1025));
  expect_refused(dim3(1), dim3(32, 32, 2));
  expect_refused(dim3(1), dim3(1, 1, 65));
  expect_refused(dim3(1), dim3(1, 1025, 1));
  expect_refused(dim3(1, 65536, 1), dim3(1));
  expect_refused(dim3(1, 1, 65536), dim3(1));
  expect_refused(dim3(2147483648u), dim3(1));

  // Accepted at the limits.
  expect_runs(dim3(1), dim3(1024), 1024);
  expect_runs(dim3(1), dim3(1, 1024, 1), 1024);
  expect_runs(dim3(1), dim3(16, 1, 64), 1024);
  expect_runs(dim3(1, 65535, 1), dim3(1), 65535);
  expect_runs(dim3(3, 2, 2), dim3(4, 2, 2), 3 * 2 * 2 * 16);

  // Every thread of a 3-D grid of 3-D blocks runs exactly once.
  {
    const dim3 grid(5, 3, 2), block(7, 3, 2);
    const int total = 5 * 3 * 2 * 7 * 3 * 2;
    std::vector<int> visits(total, 0);
    LUMIVOX_LAUNCH(index_kernel, grid, block, visits.data(), total);
    bool once = true;
    for (int v : visits) once = once && v == 1;
    EXPECT(once);
  }

  // The last error belongs to the thread whose launch was refused.
  {
    LUMIVOX_LAUNCH(count_kernel, dim3(0), dim3(1), 0);
    lumivox::Error seen_elsewhere = lumivox::kErrorInvalidConfiguration;
    lumivox::Error other_refused = lumivox::kSuccess;
    std::thread other([&] {
      seen_elsewhere = lumivox::peek_last_error();
      LUMIVOX_LAUNCH(count_kernel, dim3(1), dim3(2048), 0);
      other_refused = lumivox::get_last_error();
    });
    other.join();
    EXPECT(seen_elsewhere == lumivox::kSuccess);
    EXPECT(other_refused == lumivox::kErrorInvalidConfiguration);
    EXPECT(lumivox::get_last_error() == lumivox::kErrorInvalidConfiguration);
    EXPECT(lumivox::get_last_error() == lumivox::kSuccess);
  }

  // Names and descriptions as the CUDA runtime gives them.
  EXPECT(std::string(lumivox::error_string(lumivox::kSuccess)) == "no error");
  EXPECT(std::string(lumivox::error_string(lumivox::kErrorInvalidConfiguration)) ==
         "invalid configuration argument");
  EXPECT(std::string(lumivox::error_name(lumivox::kSuccess)) == "cudaSuccess");
  EXPECT(std::string(lumivox::error_name(lumivox::kErrorInvalidConfiguration)) ==
         "cudaErrorInvalidConfiguration");

  // Float atomic addition from every block: 2^20 additions of 1 are exact.
  {
    at::set_num_threads(2);
    float sum = 0.0f;
    LUMIVOX_LAUNCH(add_one_kernel, dim3(4096), dim3(256), &sum);
    EXPECT(sum == 1048576.0f);
  }

  // Prefaulting maps exactly the pages wholly inside the range and keeps
  // what they hold: eight fresh pages, a range from 100 bytes into page 0 to
  // 100 bytes into page 5, so pages 1 ... 4 only.
  {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    char* base = static_cast<char*>(
        mmap(nullptr, 8 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT(base != MAP_FAILED);
    base[2 * page + 7] = 42;  // page 2 mapped and holding a value already
    // Whether this kernel takes the request at all (Linux 5.14 and later).
    char* probe = static_cast<char*>(
        mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    const bool supported = madvise(probe, page, 23 /* MADV_POPULATE_WRITE */) == 0;
    munmap(probe, page);
    lumivox::prefault(base + 100, 5 * page);
    unsigned char resident[8];
    EXPECT(mincore(base, 8 * page, resident) == 0);
    for (int p : {0, 5, 6, 7}) EXPECT((resident[p] & 1) == 0);
    if (supported)
      for (int p : {1, 2, 3, 4}) EXPECT((resident[p] & 1) == 1);
    EXPECT(base[2 * page + 7] == 42 && base[3 * page] == 0);
    lumivox::prefault(base + 1, page - 2);  // no whole page inside: nothing
    EXPECT(mincore(base, page, resident) == 0 && (resident[0] & 1) == 0);
    munmap(base, 8 * page);
  }

  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
