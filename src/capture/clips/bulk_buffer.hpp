#pragma once
// Output buffers of clip size (tens to hundreds of MiB).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace app_lib::capture::clips {

// Reserves room for n bytes in buf, as vector::reserve. A large buffer is
// marked for transparent huge pages where the kernel offers them: filling
// fresh memory 4 KiB at a time costs one page fault per page, which dominates
// copying a clip, and on virtual machines each fault is several microseconds.
void reserve_bulk(std::vector<uint8_t>& buf, size_t n);

}  // namespace app_lib::capture::clips
