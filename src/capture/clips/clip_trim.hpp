#pragma once
// Cuts a fragmented MP4 clip to a time range on fragment boundaries, without
// decoding: whole fragments are copied, renumbered and rebased to time 0.

#include <cstdint>
#include <span>
#include <vector>

#include "result.hpp"

namespace app_lib::capture::clips::clip_trim {

// Trims input to the fragments that cover [start_ms, end_ms] (milliseconds on
// the clip's media timeline). The output starts at the latest key-frame-led
// fragment at or before start_ms.
Result<std::vector<uint8_t>> trim_fmp4(std::span<const uint8_t> input, uint64_t start_ms, uint64_t end_ms);

// Writes one duration field at offset: 64-bit when wide, else 32-bit (a value
// above 32 bits fails with "duration overflow").
Result<void> write_dur(std::span<uint8_t> out, uint64_t offset, bool wide, uint64_t value);

}  // namespace app_lib::capture::clips::clip_trim
