/*
 * Checks through the kernel's own view of the mappings that reserve_bulk requests huge pages for a
 * 64 MiB buffer and not for a 1 MiB one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bulk_buffer.hpp"

namespace {

// The VmFlags line of the mapping that holds address p, from /proc/self/smaps.
std::string vm_flags_at(const void* p) {
  const auto addr = reinterpret_cast<uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    // A range header has its first colon in the device number, after the first space; a field line
    // such as "Size: 4 kB" has it before. Field names starting with hex letters are thus not taken
    // for ranges.
    if (head >> std::hex >> lo >> dash >> hi && dash == '-' && line.find(':') > line.find(' ')) {
      inside = lo <= addr && addr < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      // The added space lets a search for " hg " match the last flag too.
      return line + " ";
    }
  }
  return "";
}

TEST(BulkBuffer, LargeBuffersAskForHugePagesSmallOnesAreLeftAlone) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage"))
    GTEST_SKIP() << "no transparent huge pages in this kernel";
  std::vector<uint8_t> big;
  app_lib::capture::clips::reserve_bulk(big, size_t{64} << 20);
  ASSERT_GE(big.capacity(), size_t{64} << 20);
  // The middle of the block: its edges may share a page with malloc's header.
  EXPECT_NE(vm_flags_at(big.data() + (size_t{32} << 20)).find(" hg "), std::string::npos);

  std::vector<uint8_t> small;
  app_lib::capture::clips::reserve_bulk(small, size_t{1} << 20);
  ASSERT_GE(small.capacity(), size_t{1} << 20);
  EXPECT_EQ(vm_flags_at(small.data() + (size_t{512} << 10)).find(" hg "), std::string::npos);
}

}  // namespace
