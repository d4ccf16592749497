// The bodies of the screen-share commands: start and stop the video capture
// and the system-audio capture, and switch their source. A start only checks
// its request, resets the state of its kind and spawns the capture thread;
// it never waits for a capture thread (only stop_native_capture_sync does).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "capture/engine/capture_loop.h"

namespace app_lib::capture::macos {

inline constexpr const char* kAv1RefusedText = "AV1 is not available on this platform";
inline constexpr const char* kLoneSrtpKeyText =
    "SRTP needs both srtpSendKey and srtpRecvKey \xE2\x80\x94 refusing to send cleartext with one key";
inline constexpr const char* kSvcWarningText =
    "[NativeCapture] svc/simulcast requested but unsupported on macOS \xE2\x80\x94 sending single stream";

// The arguments of start_native_capture, as the page sends them.
struct StartCaptureArgs {
  std::string target_id;
  std::string ip;
  uint16_t port = 0;
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  uint32_t bitrate_bps = 0;
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  uint32_t fps = 0;
  std::string codec;
  bool h264_baseline = false;
  bool svc = false;
  std::optional<uint32_t> ssrc_lo;
  std::optional<uint32_t> ssrc_mid;
  std::optional<uint32_t> rtx_ssrc;
  std::optional<uint8_t> rtx_pt;
  std::optional<std::string> srtp_send_key;
  std::optional<std::string> srtp_recv_key;
};

// The arguments of start_native_audio.
struct StartAudioArgs {
  std::string target_id;
  std::string ip;
  uint16_t port = 0;
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  std::optional<std::string> srtp_key;
};

// 30 stays 30; every other rate becomes 60.
uint32_t normalise_fps(uint32_t fps);

// What the video thread receives for these arguments (stop flag, generation
// and emit are left to the caller).
CaptureRequest capture_request_for(const StartCaptureArgs& args);

// Nothing, or the error text that rejects the call. A lone SRTP key is
// refused: the share is encrypted with both keys or sent plain with neither.
std::optional<std::string> start_native_capture(const StartCaptureArgs& args, EmitFn emit, LoopEnv env = {});
void stop_native_capture();
// Returns once the video capture thread has ended.
void stop_native_capture_sync();

std::optional<std::string> start_native_audio(const StartAudioArgs& args);
void stop_native_audio();

// At exit: stops the video and the audio capture and waits for their threads
// (logging "[NativeCapture] capture stopped at exit" and "[SCK] audio capture
// stopped at exit" for the ones that ran), and for any capture thread still
// being stopped, before the program goes on.
void stop_all_captures();

// Asks both running captures (and the next of each kind, until a start clears
// it) to switch to `target_id`.
void switch_capture_target(const std::string& target_id);

}  // namespace app_lib::capture::macos
