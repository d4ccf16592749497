/*
 * Keeps the video capture's live statistics in atomics and turns them into the JSON text that the
 * page polls. A capture loop claims the active flag with its generation number and gives it up
 * with the same number; while nobody owns it the answer is "null". Each value is loaded on its own
 * without a common lock, so one answer can mix values from slightly different moments.
 */
#include "capture/stats.hpp"

#include <fmt/format.h>

#include <charconv>

#include "capture/state.hpp"

namespace app_lib::capture::stats {

NativeStats NATIVE_STATS;

void NativeStats::reset_counters() {
  for (auto* counter : {&bytes_sent, &frames_encoded, &keyframes_emitted, &wgc_frames, &encode_us, &skipped_passes,
                        &pli, &nack, &rtx_pkts, &rtx_bytes, &srtp_drop, &net_dropped_stale, &net_dropped_backlog}) {
    counter->store(0);
  }
  audience_gated.store(false);
}

void NativeStats::set_active(uint64_t generation) {
  if (!is_current(CaptureKind::Video, generation)) return;
  uint64_t owner = active_owner_.load();
  // A failed exchange reloads owner, so the loop ends once this generation is stored or an equal
  // or newer one is found. If generation 5 takes the flag just after 4 passed the check above, 4
  // finds owner 5 and leaves it.
  while (owner < generation && !active_owner_.compare_exchange_weak(owner, generation)) {
  }
}

void NativeStats::clear_active(uint64_t generation) {
  uint64_t owner = generation;
  // Succeeds only while this generation is the owner: with owner 5, clear_active(4) changes
  // nothing. The strong form matters because there is no retry, and a spurious failure would leave
  // the flag set.
  active_owner_.compare_exchange_strong(owner, 0);
}

std::string format_f32(float value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, ec == std::errc() ? end : buf);
  // A whole number such as 3 comes out as "3" and becomes "3.0". The "n" in the set keeps "inf"
  // and "nan" from getting a fraction, and "e" does the same for "1e+20".
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

namespace {

const char* adapt_text(uint32_t reason) {
  switch (reason) {
    case kAdaptLoss: return "loss";
    case kAdaptDelay: return "delay";
    case kAdaptRamp: return "ramp";
    // Covers kAdaptCap and also the initial value 0, before a reason has been stored.
    default: return "cap";
  }
}

const char* boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string get_native_capture_stats() {
  const NativeStats& s = NATIVE_STATS;
  if (!s.active()) return "null";
  uint32_t width = s.width.load();
  uint32_t height = s.height.load();
  uint64_t stale = s.net_dropped_stale.load();
  uint64_t backlog = s.net_dropped_backlog.load();
  // loss_pct is held in hundredths, so a stored 39 is reported as 0.39.
  float loss = static_cast<float>(s.loss_pct.load()) / 100.0f;

  fmt::memory_buffer out;
  // The first call opens the object with a brace and later calls write a comma, so the order of
  // the calls is the order of the keys. Values go in unquoted, which is how the texts "false" and
  // "null" become JSON literals.
  auto put = [&out, first = true](const char* key, auto value) mutable {
    fmt::format_to(std::back_inserter(out), "{}\"{}\":{}", first ? "{" : ",", key, value);
    first = false;
  };
  // Shares put by reference and with it the first flag. Nothing is escaped, so a value must not
  // contain quotes or backslashes.
  auto put_str = [&put](const char* key, const char* value) { put(key, fmt::format("\"{}\"", value)); };

  put_str("backend", "VideoToolbox");
  put_str("codec", "H264");
  put("ten_bit", "false");
  put_str("sim_rung", "none");
  put("capture_fps", s.capture_fps.load());
  put_str("adapt_reason", adapt_text(s.adapt_reason.load()));
  put_str("profile", s.baseline.load() ? "ConstrainedBaseline" : "High");
  put("bframes", 0);
  put("width", width);
  put("height", height);
  put("target_kbps", s.target_kbps.load());
  put("cap_kbps", s.cap_kbps.load());
  put("loss_pct", format_f32(loss));
  put("avg_qp", format_f32(0.0f));
  put("bytes_sent", s.bytes_sent.load());
  put("frames_encoded", s.frames_encoded.load());
  put("wgc_frames", s.wgc_frames.load());
  put("encode_us", s.encode_us.load());
  put("pli", s.pli.load());
  put("nack", s.nack.load());
  put("keyframes_emitted", s.keyframes_emitted.load());
  put("kf_deferred", 0);
  put("kf_hold_ms", 0);
  put("idle_refreshes", 0);
  put("src_width", width);
  put("src_height", height);
  put("rtx_bytes", s.rtx_bytes.load());
  put("rtx_pkts", s.rtx_pkts.load());
  put("idr_join", 0);
  put("idr_switch", 0);
  put("idr_repair", 0);
  put("invalidations", 0);
  put("srtp_on", boolean(s.srtp_on.load()));
  put("srtp_drop", s.srtp_drop.load());
  put("audience_gated", boolean(s.audience_gated.load()));
  put("rungs_idle", "false");
  put("mid_idle", "false");
  put("mid_pressure_idled", "false");
  // Uses the two values loaded once above, so the total always equals the two parts reported after
  // it.
  put("net_dropped_frames", stale + backlog);
  put("net_dropped_stale", stale);
  put("net_dropped_backlog", backlog);
  put("encoder_name", "null");
  put("adapter", "null");
  put("amf_av1", "null");
  put_str("rc_mode", "unread");
  put("rc_peak_bps", 0);
  put("rc_vbv_bits", 0);
  put("rc_min_qp", 0);
  put("rc_gop_frames", 0);
  put("skipped_passes", s.skipped_passes.load());
  put("stream_watchers", STREAM_WATCHERS.load());
  put("mid_demand", 4294967295u);
  out.push_back('}');
  return fmt::to_string(out);
}

}  // namespace app_lib::capture::stats
