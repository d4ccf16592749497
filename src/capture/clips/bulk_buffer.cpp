#include "bulk_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace app_lib::capture::clips {

namespace {
// From this size on (glibc's largest mmap threshold) malloc normally gives a
// block its own mapping, so the advice ends with the block. The advice never
// changes the memory's contents, wherever the block lies.
constexpr size_t kOwnMapping = size_t{32} << 20;
constexpr size_t kHugePage = size_t{2} << 20;
}  // namespace

void reserve_bulk(std::vector<uint8_t>& buf, size_t n) {
  buf.reserve(n);
  if (buf.capacity() < kOwnMapping) return;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(buf.data());
  const uintptr_t first = (begin + page - 1) & ~(page - 1);
  const uintptr_t last = (begin + buf.capacity()) & ~(page - 1);
  if (last <= first || last - first < kHugePage) return;
  // Advice only: without huge pages the buffer works the same, just slower.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace app_lib::capture::clips
