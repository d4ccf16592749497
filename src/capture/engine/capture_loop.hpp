// The video capture loop: the body of the "sck-capture" thread of one screen
// share. Set-up (target, encode size, screen stream, encoder, UDP socket, RTP
// sender with SRTP, estimator, bitrate controller, key-frame governor), then
// passes (send finished frames, status line, source swap, stream error,
// audience gating, one-shot requests, RTCP, bitrate, one frame submission)
// until a stop is requested or something fails, then the end sequence.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "capture/handle.hpp"
#include "capture/result.hpp"
#include "platform/encoder/h264_session.hpp"

namespace app_lib::capture::macos {

inline constexpr std::string_view kTargetChatter = "app_lib::capture::macos::chatter";
inline constexpr const char* kStoppedEvent = "native-capture-stopped";
inline constexpr const char* kNeverDeliveredText = "capture source never delivered a frame";

// Emits an event to the page; answers an error text when it cannot.
using EmitFn = std::function<std::optional<std::string>(std::string_view event, const nlohmann::json& payload)>;

struct RtxConfig {
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
};

struct SrtpKeyPair {
  std::string send_key;
  std::string recv_key;
};

// What start_native_capture hands the capture thread, validated and normalised.
struct CaptureRequest {
  std::string target_id;
  std::string ip;
  uint16_t port = 0;
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  uint32_t bitrate_bps = 0;
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  uint32_t fps = 60;  // 30 or 60
  bool h264_baseline = false;
  std::optional<RtxConfig> rtx;
  std::optional<SrtpKeyPair> srtp_keys;
  handle::StopFlag stop = handle::make_stop_flag();
  // The video capture generation this run belongs to (begin_generation).
  uint64_t generation = 0;
  // Reaches the page; only the thread body uses it.
  EmitFn emit = nullptr;
};

// What the loop creates its encoder with; tests substitute a fake session.
struct LoopEnv {
  platform::encoder::SessionFactory* encoder_factory = nullptr;  // null: the platform's
};

struct EncodeSize {
  uint32_t width;
  uint32_t height;
};
// Fits the source size into the bounds. Error: "degenerate capture size {}x{}"
// with the source size.
Result<EncodeSize> fit_encode_size(uint32_t src_width, uint32_t src_height, uint32_t max_width, uint32_t max_height);

// One second divided by the frame rate (a frame rate of 0 counts as 1).
std::chrono::nanoseconds frame_interval_for(uint32_t fps);

// Runs one capture until it is over: success only after a stop request.
Result<void> run_capture_loop(const CaptureRequest& request, const LoopEnv& env = {});

// The thread body: runs the loop inside a catch-all, stores an error as the
// last video capture error and, unless a stop was requested, announces the
// end with "native-capture-stopped" {"reason": text}.
void capture_thread_main(CaptureRequest request, LoopEnv env = {});

}  // namespace app_lib::capture::macos
