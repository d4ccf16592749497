/*
 * Starts and ends the capture threads for video and audio, and queues changes of their target. A
 * start first retires the running capture of its kind, takes a new generation, clears that kind's
 * waiting swap, moves a filled request into a new thread and then stores a handle holding the
 * thread and its stop flag. A stop takes that handle back out and either leaves the wait to others
 * or blocks on it. Handles, generations and swap requests are kept per CaptureKind, so restarting
 * one kind leaves the other running.
 */
#include "capture/engine/share.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "capture/log.hpp"
#include "capture/engine/system_audio.hpp"
#include "capture/state.hpp"
#include "capture/stats.hpp"

namespace app_lib::capture::macos {

namespace {

void stop_kind_async(CaptureKind kind) {
  auto running = take_handle(kind);
  if (running) std::move(*running).stop_async();
}

}  // namespace

// An unset rate of 0 gives 60, and so do 25 and 144.
uint32_t normalise_fps(uint32_t fps) { return fps == 30 ? 30 : 60; }

CaptureRequest capture_request_for(const StartCaptureArgs& args) {
  // Both halves or neither (start_native_capture refuses a lone key).
  std::optional<SrtpKeyPair> srtp_keys;
  if (args.srtp_send_key && args.srtp_recv_key) srtp_keys = SrtpKeyPair{*args.srtp_send_key, *args.srtp_recv_key};
  std::optional<RtxConfig> rtx;
  // An ssrc without a payload type, or the reverse, leaves rtx empty and the capture goes on
  // without it; unlike a lone SRTP key, it is no error.
  if (args.rtx_ssrc && args.rtx_pt) rtx = RtxConfig{*args.rtx_ssrc, *args.rtx_pt};
  return CaptureRequest{
      .target_id = args.target_id,
      .ip = args.ip,
      .port = args.port,
      .ssrc = args.ssrc,
      .payload_type = args.payload_type,
      .bitrate_bps = args.bitrate_bps,
      .max_width = args.max_width,
      .max_height = args.max_height,
      .fps = normalise_fps(args.fps),
      .h264_baseline = args.h264_baseline,
      .rtx = std::move(rtx),
      .srtp_keys = std::move(srtp_keys),
  };
}

std::optional<std::string> start_native_capture(const StartCaptureArgs& args, EmitFn emit, LoopEnv env) {
  // Runs before the checks below, so a call that is then refused has still ended the previous
  // video capture.
  stop_native_capture();
  if (args.srtp_send_key.has_value() != args.srtp_recv_key.has_value()) return std::string(kLoneSrtpKeyText);
  stats::NATIVE_STATS.baseline.store(args.h264_baseline);
  if (args.codec == "av1") return std::string(kAv1RefusedText);
  if (args.svc || args.ssrc_lo || args.ssrc_mid) framework::log::write(Level::Warn, kTargetMacos, kSvcWarningText);

  CaptureRequest request = capture_request_for(args);
  request.generation = begin_generation(CaptureKind::Video);
  // A switch asked for before this start would otherwise be waiting for the new capture and
  // override args.target_id.
  clear_swap_request(CaptureKind::Video);
  request.stop = handle::make_stop_flag();
  request.emit = std::move(emit);
  // Copied out because request is moved into the thread below, while the handle still needs the
  // flag to signal that thread.
  handle::StopFlag stop = request.stop;

  std::thread thread;
  try {
    // The lambda is mutable so that the captured request can be moved on into the thread's main
    // function.
    thread =
        std::thread([request = std::move(request), env]() mutable { capture_thread_main(std::move(request), env); });
  } catch (const std::system_error& e) {
    // Thrown when no thread could be started; the function returns before store_handle, so no
    // handle refers to a missing thread.
    return fmt::format("Failed to spawn capture thread: {}", e.code().message());
  }
  store_handle(CaptureKind::Video, handle::CaptureHandle(std::move(stop), std::move(thread)));
  return std::nullopt;
}

void stop_native_capture() { stop_kind_async(CaptureKind::Video); }

void stop_native_capture_sync() {
  auto running = take_handle(CaptureKind::Video);
  if (running) std::move(*running).stop_blocking();
}

std::optional<std::string> start_native_audio(const StartAudioArgs& args) {
  stop_native_audio();
  AudioRequest request;
  request.generation = begin_generation(CaptureKind::Audio);
  clear_swap_request(CaptureKind::Audio);
  request.target_id = args.target_id;
  request.ip = args.ip;
  request.port = args.port;
  request.ssrc = args.ssrc;
  request.payload_type = args.payload_type;
  request.srtp_key = args.srtp_key;
  request.stop = handle::make_stop_flag();
  handle::StopFlag stop = request.stop;

  std::thread thread;
  try {
    thread = std::thread([request = std::move(request)]() mutable { audio_thread_main(std::move(request)); });
  } catch (const std::system_error& e) {
    return fmt::format("Failed to spawn audio capture thread: {}", e.code().message());
  }
  store_handle(CaptureKind::Audio, handle::CaptureHandle(std::move(stop), std::move(thread)));
  return std::nullopt;
}

void stop_native_audio() { stop_kind_async(CaptureKind::Audio); }

void stop_all_captures() {
  for (auto kind : {CaptureKind::Video, CaptureKind::Audio}) {
    auto running = take_handle(kind);
    if (!running) continue;
    std::move(*running).stop_blocking();
    framework::log::write(
        Level::Info, kTargetMacos,
        kind == CaptureKind::Video ? "[NativeCapture] capture stopped at exit" : "[SCK] audio capture stopped at exit");
  }
  // Captures stopped asynchronously earlier have already given up their handles, so the loop above
  // cannot find them; this waits for those.
  handle::join_stoppers();
}

void switch_capture_target(const std::string& target_id) {
  set_swap_request(CaptureKind::Video, target_id);
  set_swap_request(CaptureKind::Audio, target_id);
}

}  // namespace app_lib::capture::macos
