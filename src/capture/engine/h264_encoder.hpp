// VtEncoder: the capture's H.264 encoder. One compression session set up for
// real-time screen content; frames go in with VtEncoder::encode, and what the
// session finishes comes back, from the session's own thread, as EncodedFrame
// values through an unbounded queue that drain() empties.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "capture/result.hpp"
#include "platform/encoder/h264_session.hpp"

namespace app_lib::capture::macos::vt {

namespace enc = app_lib::platform::encoder;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kTargetVt = "app_lib::capture::macos::vt";

// One encoded H.264 access unit: NAL units with 4-byte big-endian length
// prefixes; on a key frame the parameter sets come first. Never empty.
struct EncodedFrame {
  std::vector<uint8_t> data;
  Instant captured_at;
  bool keyframe = false;

  EncodedFrame() = default;
  EncodedFrame(std::vector<uint8_t> d, Instant at, bool key) : data(std::move(d)), captured_at(at), keyframe(key) {}
  EncodedFrame(EncodedFrame&&) = default;
  EncodedFrame& operator=(EncodedFrame&&) = default;
  EncodedFrame(const EncodedFrame&) = delete;
  EncodedFrame& operator=(const EncodedFrame&) = delete;
};

// What one output-handler call yields: the frame, or nothing (a dropped frame,
// a failure that has been logged).
std::optional<EncodedFrame> frame_from_sample(enc::OSStatus status, const enc::SampleBuffer* sample,
                                              Instant captured_at);

class VtEncoder {
 public:
  // A session of width x height (both even, non-zero) at fps, Baseline or
  // High profile, starting at bitrate_bps. Error: "VTCompressionSessionCreate
  // failed: {}".
  static Result<std::unique_ptr<VtEncoder>> create(uint32_t width, uint32_t height, uint32_t fps, bool h264_baseline,
                                                   uint32_t bitrate_bps,
                                                   enc::SessionFactory& factory = enc::default_session_factory());

  // Completes the frames in flight, then invalidates the session; frames still
  // queued are discarded.
  ~VtEncoder();
  VtEncoder(const VtEncoder&) = delete;
  VtEncoder& operator=(const VtEncoder&) = delete;

  // Submits one frame; the caller keeps its own reference to the buffer.
  void encode(enc::PixelBufferRef pixel_buffer, Instant captured_at, bool force_keyframe);
  // Average rate and a data-rate limit of 150 % of it, in bytes per second.
  void set_bitrate(uint32_t bps);
  // Every frame finished since the last call, oldest first; never blocks.
  std::vector<EncodedFrame> drain();
  // Whether drain() has something.
  bool has_output() const;
  // Called, on the session's thread, after each finished frame is queued. Set
  // before the first encode.
  void set_output_waker(std::function<void()> waker);

  Instant created_at() const { return created_at_; }

  struct Channel;

 private:
  VtEncoder(std::shared_ptr<Channel> channel, Instant created_at, std::unique_ptr<enc::CompressionSession> session);

  std::shared_ptr<Channel> channel_;
  Instant created_at_;
  std::unique_ptr<enc::CompressionSession> session_;
};

// The values set_bitrate gives the session: the average rate (bps saturated to
// a 32-bit signed number) and the data-rate limit in bytes per 1 second.
struct RateProperties {
  int32_t average_bps;
  int32_t limit_bytes;
};
RateProperties rate_properties(uint32_t bps);

}  // namespace app_lib::capture::macos::vt
