// Host backend of the runtime layer: launch limits and the per-thread last
// error.  Compiled only into the host build.
#include "lumivox_runtime.h"

#include <cstdint>
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
// Linux 5.14's request to map a range for writing; older C libraries do not
// name it, older kernels answer it with EINVAL.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
#endif

namespace lumivox {
namespace {
thread_local Error last_error = kSuccess;
}  // namespace

Error get_last_error() {
  const Error e = last_error;
  last_error = kSuccess;
  return e;
}

Error peek_last_error() { return last_error; }

void set_last_error(Error e) { last_error = e; }

const char* error_string(Error e) {
  switch (e) {
    case kSuccess:
      return "no error";
    case kErrorInvalidConfiguration:
      return "invalid configuration argument";
  }
  return "unrecognized error code";
}

const char* error_name(Error e) {
  switch (e) {
    case kSuccess:
      return "cudaSuccess";
    case kErrorInvalidConfiguration:
      return "cudaErrorInvalidConfiguration";
  }
  return "cudaErrorUnknown";
}

void prefault(void* begin, size_t bytes) {
#if defined(__linux__)
  static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (uintptr_t(begin) + page - 1) & ~(page - 1);
  const uintptr_t last = (uintptr_t(begin) + bytes) & ~(page - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)begin;
  (void)bytes;
#endif
}

bool launch_config_ok(dim3 grid, dim3 block) {
  if (grid.x == 0 || grid.y == 0 || grid.z == 0) return false;
  if (block.x == 0 || block.y == 0 || block.z == 0) return false;
  if (grid.x > 2147483647u || grid.y > 65535u || grid.z > 65535u) return false;
  if (block.x > 1024u || block.y > 1024u || block.z > 64u) return false;
  return uint64_t(block.x) * block.y * block.z <= 1024u;
}

}  // namespace lumivox
