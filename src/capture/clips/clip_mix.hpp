#pragma once
// Drops or mixes the audio tracks of a fragmented MP4 clip; the video is
// carried over sample for sample.

#include <cstdint>
#include <span>
#include <vector>

#include "result.hpp"

namespace app_lib::capture::clips::clip_mix {

// keep[i] keeps audio track i (ascending track_ID order); tracks past the end
// of keep are dropped. One kept track is copied, several are mixed into one
// Opus track.
Result<std::vector<uint8_t>> remix(std::span<const uint8_t> clip, const std::vector<bool>& keep);

// The command body after header parsing: remix, then the log line.
Result<std::vector<uint8_t>> mix_clip_audio(std::span<const uint8_t> clip, const std::vector<bool>& keep);

}  // namespace app_lib::capture::clips::clip_mix
