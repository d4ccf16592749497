/*
 * Runs one screen capture from setup to teardown on its own thread. Setup builds filter, stream,
 * encoder, socket, encryption and pacer in turn, and a failure returns before the next step. Each
 * pass of the loop then drains encoded frames, handles swaps and requests, feeds RTCP to the
 * congestion control, sets the rates and submits at most one frame. Captured frames arrive in a
 * shared slot that finished encoder output also notifies, so one wait covers both. An error ends
 * up as text that the thread function stores and, unless a stop was requested, also emits.
 */
#include "capture/engine/capture_loop.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "capture/log.hpp"
#include "capture/engine/bitrate.hpp"
#include "capture/engine/frame_output.hpp"
#include "capture/engine/screen_stream.hpp"
#include "capture/engine/h264_encoder.hpp"
#include "capture/state.hpp"
#include "capture/stats.hpp"
#include "capture/wire/gcc.hpp"
#include "capture/wire/rtp.hpp"
#include "capture/wire/srtp.hpp"
#include "capture/wire/udp.hpp"

namespace app_lib::capture::macos {

namespace enc = platform::encoder;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Upper bound of each wait in the loop, so the polled stop flag, requests and RTCP are looked at
// again soon.
constexpr auto kMaxPassSleep = 4ms;
constexpr auto kNoFrameTimeout = 5s;
constexpr auto kRefreshInterval = 1s;
constexpr auto kStatusInterval = 5s;
constexpr auto kEndSettle = 60ms;

uint32_t round_u32(double v) {
  v = std::round(v);
  // Written as a negation so that NaN also becomes 0; the cast below is undefined for values out
  // of range.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return uint32_t(v);
}

// The encoder's view of a captured frame; shares the capture's memory.
enc::PixelBufferRef as_encoder_buffer(const std::shared_ptr<const platform::PixelBuffer>& buf) {
  auto out = std::make_shared<enc::PixelBuffer>();
  out->format = enc::PixelFormat::NV12;
  out->width = buf->width;
  out->height = buf->height;
  out->planes = {buf->y, buf->uv, nullptr};
  out->strides = {buf->y_stride, buf->uv_stride, 0};
  // Holding the capture buffer keeps the plane pointers valid for as long as the encoder's view
  // exists.
  out->owner = buf;
  return out;
}

// A snapshot of running totals; the status line subtracts two of them. The counters are loaded one
// by one, so they may be slightly out of step with each other.
struct StatusCounters {
  uint64_t wgc_frames = 0, frames_encoded = 0, bytes_sent = 0, encode_us = 0;
  static StatusCounters read() {
    auto& s = stats::NATIVE_STATS;
    return {s.wgc_frames.load(), s.frames_encoded.load(), s.bytes_sent.load(), s.encode_us.load()};
  }
};

}  // namespace

// Never scales up. Sizes are made even because NV12 halves the chroma in both directions, and a
// scaled size that misses the maximum box is cut to multiples of 16. For 3440x1440 in 1920x1080
// the scale is about 0.558, giving 1920x804 and then 1920x800.
Result<EncodeSize> fit_encode_size(uint32_t src_w, uint32_t src_h, uint32_t max_w, uint32_t max_h) {
  EncodeSize size{};
  if (src_w <= max_w && src_h <= max_h) {
    size = {src_w & ~1u, src_h & ~1u};
  } else {
    const double scale = std::min(double(max_w) / double(src_w), double(max_h) / double(src_h));
    const uint32_t w = round_u32(double(src_w) * scale);
    const uint32_t h = round_u32(double(src_h) * scale);
    if (w == max_w && h == max_h) {
      size = {max_w & ~1u, max_h & ~1u};
    } else {
      size = {std::max(w / 16 * 16, 16u), std::max(h / 16 * 16, 16u)};
    }
  }
  // Clearing the low bit turns a 1-pixel side into 0, which is rejected here.
  if (size.width == 0 || size.height == 0) return Error{fmt::format("degenerate capture size {}x{}", src_w, src_h)};
  return size;
}

// Whole nanoseconds, so 60 fps gives 16666666; a rate of 0 counts as 1.
std::chrono::nanoseconds frame_interval_for(uint32_t fps) {
  return std::chrono::nanoseconds(1'000'000'000 / std::max<uint32_t>(fps, 1));
}

Result<void> run_capture_loop(const CaptureRequest& req, const LoopEnv& env) {
  auto& st = stats::NATIVE_STATS;

  // 1. Media address.
  auto addr = wire::SocketAddress::parse(fmt::format("{}:{}", req.ip, req.port));
  if (!addr) return Error{fmt::format("bad media address {}:{}: {}", req.ip, req.port, addr.error())};

  // 2. Target.
  auto target = sck::build_filter(req.target_id);
  if (!target) return Error{target.error()};
  const auto filter = target->filter;

  // 3. Encode size.
  auto size = fit_encode_size(target->width, target->height, req.max_width, req.max_height);
  if (!size) return Error{size.error()};
  const uint32_t width = size->width, height = size->height;

  // 4. Frame slot.
  auto slot = std::make_shared<sck::FrameSlot>();

  // 5. Screen stream.
  sck::StreamSpec spec;
  spec.filter = filter;
  spec.frame_slot = slot;
  spec.width = width;
  spec.height = height;
  spec.fps = req.fps;
  auto started = sck::start(std::move(spec));
  if (!started) return Error{started.error()};
  // Optional, so that the end sequence can move the stream out and leave nothing behind.
  std::optional<sck::SckStream> stream(std::move(started.value()));

  // 6. Encoder.
  auto created = vt::VtEncoder::create(width, height, req.fps, req.h264_baseline, req.bitrate_bps,
                                       env.encoder_factory ? *env.encoder_factory : enc::default_session_factory());
  if (!created) return Error{created.error()};
  std::unique_ptr<vt::VtEncoder> encoder = std::move(created.value());
  // A finished frame wakes a waiting pass, so it goes out without waiting for
  // the pass's time-out.
  encoder->set_output_waker([slot] { slot->notify(); });
  // Waits until the deadline or until the encoder has output. or_frame is false while a frame
  // could not be submitted yet; otherwise one already in the slot would end every wait at once and
  // the loop would spin.
  const auto wait_for_work = [&](SteadyClock::time_point until, bool or_frame) {
    slot->wait_until(until, [&](const std::optional<sck::Frame>& frame) {
      return (or_frame && frame.has_value()) || encoder->has_output();
    });
  };

  // 7. UDP socket.
  auto socket = wire::UdpSocket::open_connected(addr.value(), true, wire::UdpSocket::kSendBuffer);
  if (!socket) return Error{fmt::format("RTP socket: {}", socket.error())};

  // 8, 9. RTP sender, RTX.
  wire::RtpSender sender(wire::PacedRtpSocket(socket.value(), req.ssrc, req.payload_type));
  auto& net = sender.net;
  if (req.rtx) {
    net.set_rtx(req.rtx->ssrc, req.rtx->payload_type);
    framework::log::logf(Level::Info, kTargetMacos, "[NativeCapture] RTX stream enabled (ssrc {}, pt {})",
                         req.rtx->ssrc, req.rtx->payload_type);
  }

  // 10. SRTP.
  st.srtp_on.store(false);
  if (req.srtp_keys) {
    if (!req.rtx) return Error{"SRTP requires an RTX stream (rtxSsrc/rtxPt) — refusing cleartext fallback"};
    auto send_session = wire::SrtpSession::create(req.srtp_keys->send_key);
    if (!send_session) return Error{fmt::format("SRTP send key: {}", send_session.error())};
    auto recv_session = wire::SrtpSession::create(req.srtp_keys->recv_key);
    if (!recv_session) return Error{fmt::format("SRTP recv key: {}", recv_session.error())};
    // Both sessions exist before either is installed, and the pacer starts only later, so it never
    // sends with half the keys in place.
    sender.enable_srtp(send_session.value());
    net.set_srtcp_rx(recv_session.value());
    st.srtp_on.store(true);
    framework::log::logf(Level::Info, kTargetMacos, "[NativeCapture] SRTP enabled (AES_CM_128_HMAC_SHA1_80)");
  }

  // 11. Initial rates; the pacer sends from its own thread from now on.
  net.set_rtx_budget(req.bitrate_bps);
  net.set_pacing_rate(std::max<uint32_t>(req.bitrate_bps, 1));
  net.start_pacer();

  // 12. Controllers.
  const auto setup_done = SteadyClock::now();
  CongestionControl cc(req.bitrate_bps, setup_done);
  BitrateCtl& ctl = cc.ctl();
  KeyframeGovernor governor(setup_done);
  // Makes the first submitted frame a key frame; the governor starts with its minimum interval
  // already elapsed.
  governor.request();

  // 13. Statistics.
  st.reset_counters();
  st.set_active(req.generation);
  st.width.store(width);
  st.height.store(height);
  st.capture_fps.store(req.fps);
  st.cap_kbps.store(req.bitrate_bps / 1000);

  // 14.
  framework::log::logf(Level::Info, kTargetMacos, "[NativeCapture] SCK capture started: {} → {}x{}@{} {} kbps → {}:{}",
                       req.target_id, width, height, req.fps, req.bitrate_bps / 1000, req.ip, req.port);

  // 15. Local state.
  const auto frame_interval = frame_interval_for(req.fps);
  const auto loop_start = SteadyClock::now();
  // One interval in the past, so the first frame is due at once.
  auto last_submit = loop_start - frame_interval;
  // Submissions keep to the frame interval's grid: `grid` is when the last
  // submission was due, the next one is due an interval later. A pass that
  // runs late does not push every later frame back, so the frame rate holds
  // on a busy machine; a grid more than an interval behind starts again.
  auto grid = loop_start - frame_interval;
  auto last_new_frame = loop_start;
  std::shared_ptr<const platform::PixelBuffer> cached_frame;
  auto status_timer = loop_start;
  StatusCounters prev_status;
  uint64_t preview_seq = 0;

  // Orderly shutdown, to be run once because it gives up the stream. The pause lets the encoder
  // finish frames in flight; they are then drained and queued, the pacer gets a bounded time to
  // send them, and only after that are pacer and stream stopped. Returns the given result
  // unchanged.
  auto end_sequence = [&](Result<void> result) -> Result<void> {
    std::this_thread::sleep_for(kEndSettle);
    for (auto& frame : encoder->drain()) send_encoded(sender, std::move(frame), req.fps, preview_seq);
    net.wait_pacer_empty(kEndSettle);
    net.stop_pacer();
    sck::stop(std::move(*stream));
    stream.reset();
    st.clear_active(req.generation);
    return result;
  };

  for (;;) {
    // 1. Stop.
    if (req.stop->load()) return end_sequence({});

    // 2. Drain.
    for (auto& frame : encoder->drain()) send_encoded(sender, std::move(frame), req.fps, preview_seq);

    // 3. Status line.
    auto now = SteadyClock::now();
    if (now - status_timer >= kStatusInterval) {
      // Rates are divided by the time that really passed, since a pass can reach this point later
      // than five seconds.
      const double t = std::chrono::duration<double>(now - status_timer).count();
      const StatusCounters cur = StatusCounters::read();
      const uint64_t d_frames = cur.frames_encoded - prev_status.frames_encoded;
      framework::log::logf(
          Level::Info, kTargetChatter,
          "[NativeCapture] 5s: sck {:.1f}fps enc {:.1f}fps wire {:.0f}kbps applied {}kbps submit {:.1f}ms gated {}",
          double(cur.wgc_frames - prev_status.wgc_frames) / t, double(d_frames) / t,
          double(cur.bytes_sent - prev_status.bytes_sent) * 8.0 / 1000.0 / t, ctl.applied_bps() / 1000,
          double(cur.encode_us - prev_status.encode_us) / double(std::max<uint64_t>(d_frames, 1)) / 1000.0,
          st.audience_gated.load());
      status_timer = now;
      prev_status = cur;
    }

    // 4. Source swap.
    if (auto swap = take_swap_request(CaptureKind::Video)) {
      auto next = sck::build_filter(*swap);
      if (!next) {
        framework::log::logf(Level::Warn, kTargetMacos, "[SCK] swap target unresolvable: {}", next.error());
      } else if (auto failed = sck::update_filter(*stream, next->filter)) {
        framework::log::logf(Level::Warn, kTargetMacos, "[SCK] source swap failed: {}", *failed);
      } else {
        governor.request();
      }
    }

    // 5. Stream error.
    if (auto error = sck::stream_error(*stream)) return end_sequence(Error{*error});

    // 6. Audience gating.
    const Gating gating = audience_gating(STREAM_WATCHERS.load(), PREVIEW_ACTIVE.load(), frame_interval);
    st.audience_gated.store(gating.gated);

    // 7. One-shot requests.
    if (take_request(RAMP_REARM_REQUESTED)) {
      // A joining viewer needs both the slower start of the rate and a key frame to begin decoding
      // from.
      ctl.rearm_ramp(SteadyClock::now());
      governor.request();
    }
    if (take_request(PREVIEW_FORCE_KEYFRAME)) governor.request();

    // 8. RTCP.
    {
      wire::RtcpFeedback feedback;
      net.receive_rtcp(feedback);
      st.srtp_drop.fetch_add(feedback.srtcp_drops);
      if (feedback.keyframe_request) {
        st.pli.fetch_add(1);
        governor.request();
      }
      if (!feedback.nacks.empty()) {
        st.nack.fetch_add(feedback.nacks.size());
        // The bitrate step comes later in the pass, so retransmissions are answered at the rate
        // applied in an earlier pass.
        const wire::RtxSent sent = net.answer_nacks(feedback, ctl.applied_bps());
        st.rtx_pkts.fetch_add(sent.packets);
        st.rtx_bytes.fetch_add(sent.bytes);
      }
      if (feedback.fraction_lost) st.loss_pct.store(loss_hundredths(*feedback.fraction_lost));
      if (feedback.fraction_lost || !feedback.twcc.empty()) {
        const auto at = SteadyClock::now();
        net.with_send_history([&](const wire::SendHistory& h) { cc.on_feedback(feedback, h, at); });
      }
    }

    // 9. Bitrate.
    now = SteadyClock::now();
    const CongestionControl::Pass pass = cc.decide_and_apply(now);
    st.adapt_reason.store(uint32_t(pass.decision.reason));
    const BitrateCtl::Applied applied = pass.applied;
    if (applied.changed) {
      encoder->set_bitrate(applied.applied_bps);
      net.set_rtx_budget(applied.applied_bps);
      net.set_pacing_rate(applied.applied_bps);
    }
    st.target_kbps.store(applied.applied_bps / 1000);

    // 10. Frame pacing, on the grid. A fresh frame may go up to half a source
    // interval before it is due: the grid then follows the source's own
    // cadence instead of holding each frame until a due time that happens to
    // lie just after its arrival.
    now = SteadyClock::now();
    const auto due = grid + gating.frame_interval;
    // At 60 fps a frame may go about 8.3 ms early. The margin stays half the source interval even
    // when gating stretches the due time to a second.
    const auto early = due - frame_interval / 2;
    if (now < early) {
      // Too early for any submission, so a new frame stays in the slot and only encoder output or
      // the time-out ends this wait.
      wait_for_work(std::min<SteadyClock::time_point>(early, now + kMaxPassSleep), false);
      continue;
    }

    // 11. Frame choice.
    std::shared_ptr<const platform::PixelBuffer> buffer;
    SteadyClock::time_point captured_at;
    // A fresh frame is preferred over the cached one, and is kept as the new cached one for later
    // repeats.
    if (auto fresh = sck::take_frame(*slot)) {
      last_new_frame = now;
      cached_frame = fresh->buffer;
      buffer = std::move(fresh->buffer);
      captured_at = fresh->stored_at;
    } else if (now < due) {
      wait_for_work(std::min(due, now + kMaxPassSleep), true);
      continue;
    } else if (!cached_frame && now - last_new_frame > kNoFrameTimeout) {
      return end_sequence(Error{kNeverDeliveredText});
    } else if (cached_frame && (now - last_submit >= kRefreshInterval || governor.pending())) {
      buffer = cached_frame;
      // A repeat is stamped with the current time, as its original capture time may be long past.
      captured_at = now;
    } else {
      // Woken as soon as the source delivers; RTCP and the rest of the pass
      // are looked at again after kMaxPassSleep at the latest.
      st.skipped_passes.fetch_add(1);
      wait_for_work(now + kMaxPassSleep, true);
      continue;
    }

    // 12, 13. Key frame and submission.
    const bool force = governor.take_force(now);
    // With a 16 ms interval and a frame due at 100: sent at 103 the grid stays at 100 and the next
    // is due at 116; sent early at 95 it moves to 95; sent at 120, more than an interval late, it
    // restarts at 120.
    grid = now < due || now - due > gating.frame_interval ? now : due;
    last_submit = now;
    encoder->encode(as_encoder_buffer(buffer), captured_at, force);
  }
}

// Takes its arguments by value, so the thread owns them whatever the starter does. Exceptions from
// the loop are caught and turned into text, because one leaving a thread function would end the
// process.
void capture_thread_main(CaptureRequest request, LoopEnv env) {
  handle::set_current_thread_name("sck-capture");
  std::optional<std::string> error;
  bool panicked = false;
  try {
    auto result = run_capture_loop(request, env);
    if (!result) error = result.error();
  } catch (const std::exception& e) {
    panicked = true;
    error = e.what();
  } catch (...) {
    panicked = true;
    error = "unknown panic";
  }
  if (panicked) {
    framework::log::logf(Level::Error, kTargetMacos, "[NativeCapture] Capture thread PANICKED: {}", *error);
    error = fmt::format("Capture thread panicked: {}", *error);
    // The end sequence did not run: the capture is no longer active.
    stats::NATIVE_STATS.clear_active(request.generation);
  }
  // No error means the loop ended on request, so there is nothing to report.
  if (!error) return;
  store_error(CaptureKind::Video, request.generation, *error);
  // The error is stored in any case, but an expected stop does not raise the event.
  if (request.stop->load()) return;
  framework::log::logf(Level::Warn, kTargetMacos, "[NativeCapture] Capture ended unexpectedly: {}", *error);
  if (!request.emit) return;
  std::optional<std::string> emit_error;
  // A standard exception from the callback is treated like an error it returns: it is logged and
  // goes no further.
  try {
    emit_error = request.emit(kStoppedEvent, nlohmann::json{{"reason", *error}});
  } catch (const std::exception& e) {
    emit_error = e.what();
  }
  if (emit_error)
    framework::log::logf(Level::Error, kTargetMacos, "[NativeCapture] failed to emit native-capture-stopped: {}",
                         *emit_error);
}

}  // namespace app_lib::capture::macos
