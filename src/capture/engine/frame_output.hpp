// send_encoded: everything that follows from one encoded frame — RTP packets
// of its NAL units (the cached parameter sets in front of an IDR frame that
// carries none), the periodic sender report, the statistics and, while the
// page watches its own share, a preview message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "capture/engine/h264_encoder.hpp"
#include "capture/wire/rtp.hpp"

namespace app_lib::capture::macos {

// Splits length-prefixed data into NAL units (start, end offsets). Stops at a
// zero length or at a unit that would run past the end. Returns false when no
// unit could be read.
bool split_length_prefixed(std::span<const uint8_t> data, std::vector<std::pair<size_t, size_t>>& ranges);

// The preview message of a frame: a 12-byte header (codec 0, key-frame byte,
// 10-bit byte 0, reserved 0, little-endian 64-bit timestamp in microseconds =
// seq * floor(1,000,000 / fps), fps 0 counting as 1) and the frame's NAL units
// in Annex B form.
std::vector<uint8_t> build_preview_message(std::span<const uint8_t> data, bool keyframe, uint32_t fps, uint64_t seq);

// Sends one frame; nothing here ends the capture.
void send_encoded(wire::RtpSender& sender, vt::EncodedFrame frame, uint32_t fps, uint64_t& preview_seq);

}  // namespace app_lib::capture::macos
