// NATIVE_STATS: the process-wide statistics block of the video capture, and
// the statistics object that the page polls.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace app_lib::capture::stats {

struct NativeStats {
  // Counters (only added to; zeroed by reset_counters).
  std::atomic<uint64_t> bytes_sent{0};
  std::atomic<uint64_t> frames_encoded{0};
  std::atomic<uint64_t> keyframes_emitted{0};
  std::atomic<uint64_t> wgc_frames{0};
  std::atomic<uint64_t> encode_us{0};
  std::atomic<uint64_t> skipped_passes{0};
  std::atomic<uint64_t> pli{0};
  std::atomic<uint64_t> nack{0};
  std::atomic<uint64_t> rtx_pkts{0};
  std::atomic<uint64_t> rtx_bytes{0};
  std::atomic<uint64_t> srtp_drop{0};
  std::atomic<uint64_t> net_dropped_stale{0};
  std::atomic<uint64_t> net_dropped_backlog{0};
  // Gauges (stored; kept across captures).
  std::atomic<uint32_t> width{0};
  std::atomic<uint32_t> height{0};
  std::atomic<uint32_t> capture_fps{0};
  std::atomic<uint32_t> cap_kbps{0};
  std::atomic<uint32_t> target_kbps{0};
  std::atomic<uint32_t> adapt_reason{0};
  std::atomic<uint32_t> loss_pct{0};
  // Flags.
  std::atomic<bool> baseline{false};
  std::atomic<bool> srtp_on{false};
  std::atomic<bool> audience_gated{false};  // zeroed by reset_counters

  // Zeroes every counter and audience_gated; gauges and flags stay.
  void reset_counters();

  // `active`: a video capture loop runs. The flag is owned by the capture
  // generation that set it (see capture/state.hpp): set_active(g) only takes
  // effect while g is the current video generation and never hands the flag
  // back to an older one; clear_active(g) clears it only while g owns it.
  void set_active(uint64_t generation);
  void clear_active(uint64_t generation);
  bool active() const { return active_owner_.load() != 0; }

 private:
  std::atomic<uint64_t> active_owner_{0};
};

extern NativeStats NATIVE_STATS;

// Reason codes of the bitrate decision.
inline constexpr uint32_t kAdaptLoss = 1;
inline constexpr uint32_t kAdaptDelay = 2;
inline constexpr uint32_t kAdaptCap = 3;
inline constexpr uint32_t kAdaptRamp = 4;

// The answer of `get_native_capture_stats` as JSON text: "null" while no video
// capture is active, else the 52-key object in its fixed order.
std::string get_native_capture_stats();

// Shortest text that reads back as the same single-precision value, always
// with a fraction or an exponent ("0.39", "2.5", "0.0").
std::string format_f32(float value);

}  // namespace app_lib::capture::stats
