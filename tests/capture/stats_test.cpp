// Statistics block and the statistics object.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capture/state.hpp"
#include "capture/stats.hpp"

namespace cap = app_lib::capture;
using cap::stats::NATIVE_STATS;

namespace {

// Begins a fresh video generation and makes it the active one. The number has to be new, since
// set_active ignores a generation that has been replaced.
void activate() { NATIVE_STATS.set_active(cap::begin_generation(cap::CaptureKind::Video)); }

}  // namespace

// Follows one activation from start to end: null before it, an object while it lasts, null again
// once the same generation clears it. The first check needs a process in which no capture is
// active yet.
TEST(NativeStats, NullUnlessAVideoCaptureIsActive) {
  EXPECT_EQ(cap::stats::get_native_capture_stats(), "null");
  // Writing a counter is allowed at this point but must not make the statistics visible;
  // activation alone decides that.
  NATIVE_STATS.frames_encoded += 5;  // written while not active
  EXPECT_EQ(cap::stats::get_native_capture_stats(), "null");
  uint64_t g = cap::begin_generation(cap::CaptureKind::Video);
  NATIVE_STATS.set_active(g);
  EXPECT_NE(cap::stats::get_native_capture_stats(), "null");
  NATIVE_STATS.clear_active(g);
  EXPECT_EQ(cap::stats::get_native_capture_stats(), "null");
}

// Fills the block with known values, then checks the order of the keys, selected values and the
// exact text of the floats.
TEST(NativeStats, ObjectHasItsKeysInOrderWithTheirValues) {
  // Clears what earlier tests may have counted, so the `+=` lines below give exact totals. The
  // plain assignments are needed because the reset leaves settings such as width as they were.
  NATIVE_STATS.reset_counters();
  NATIVE_STATS.width = 1920;
  NATIVE_STATS.height = 1080;
  NATIVE_STATS.capture_fps = 60;
  NATIVE_STATS.cap_kbps = 6000;
  NATIVE_STATS.target_kbps = 2400;
  // Larger than 4294967295, so a counter or a conversion cut to 32 bits would show up as a wrong
  // number.
  NATIVE_STATS.bytes_sent += 123456789012ull;
  // The two causes are reported on their own and also summed: 2 + 3 gives the 5 expected in
  // net_dropped_frames.
  NATIVE_STATS.net_dropped_stale += 2;
  NATIVE_STATS.net_dropped_backlog += 3;
  NATIVE_STATS.srtp_on = true;
  NATIVE_STATS.baseline = true;
  // Held in hundredths of a percent, so 39 is written as 0.39.
  NATIVE_STATS.loss_pct = 39;
  // Activation comes after the values are set and has to leave them alone.
  activate();

  std::string text = cap::stats::get_native_capture_stats();
  // ordered_json keeps the keys in the order of the text; the plain json type sorts them, which
  // would hide a change of order.
  auto obj = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  // Compared as a whole list, so a key that is added, missing or moved fails the test and has to
  // be changed here as well.
  const std::vector<std::string> expected = {"backend",
                                             "codec",
                                             "ten_bit",
                                             "sim_rung",
                                             "capture_fps",
                                             "adapt_reason",
                                             "profile",
                                             "bframes",
                                             "width",
                                             "height",
                                             "target_kbps",
                                             "cap_kbps",
                                             "loss_pct",
                                             "avg_qp",
                                             "bytes_sent",
                                             "frames_encoded",
                                             "wgc_frames",
                                             "encode_us",
                                             "pli",
                                             "nack",
                                             "keyframes_emitted",
                                             "kf_deferred",
                                             "kf_hold_ms",
                                             "idle_refreshes",
                                             "src_width",
                                             "src_height",
                                             "rtx_bytes",
                                             "rtx_pkts",
                                             "idr_join",
                                             "idr_switch",
                                             "idr_repair",
                                             "invalidations",
                                             "srtp_on",
                                             "srtp_drop",
                                             "audience_gated",
                                             "rungs_idle",
                                             "mid_idle",
                                             "mid_pressure_idled",
                                             "net_dropped_frames",
                                             "net_dropped_stale",
                                             "net_dropped_backlog",
                                             "encoder_name",
                                             "adapter",
                                             "amf_av1",
                                             "rc_mode",
                                             "rc_peak_bps",
                                             "rc_vbv_bits",
                                             "rc_min_qp",
                                             "rc_gop_frames",
                                             "skipped_passes",
                                             "stream_watchers",
                                             "mid_demand"};
  EXPECT_EQ(keys, expected);

  EXPECT_EQ(obj["backend"], "VideoToolbox");
  EXPECT_EQ(obj["profile"], "ConstrainedBaseline");
  EXPECT_EQ(obj["adapt_reason"], "cap");
  // The test sets no separate source size; both values come out equal to the width and height set
  // above.
  EXPECT_EQ(obj["src_width"], 1920);
  EXPECT_EQ(obj["src_height"], 1080);
  EXPECT_EQ(obj["bytes_sent"], 123456789012ull);
  EXPECT_EQ(obj["net_dropped_frames"], 5);
  EXPECT_EQ(obj["srtp_on"], true);
  EXPECT_TRUE(obj["encoder_name"].is_null());
  // Neither count is set here, so both are expected at the largest 32-bit value that the watcher
  // count starts with.
  EXPECT_EQ(obj["stream_watchers"], 4294967295u);
  EXPECT_EQ(obj["mid_demand"], 4294967295u);
  // Floats in their shortest single-precision form.
  EXPECT_NE(text.find("\"loss_pct\":0.39,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"avg_qp\":0.0,"), std::string::npos) << text;
}

// Activates once and then changes the values in place: the text is built anew on each request, so
// no further activation is needed between cases.
TEST(NativeStats, TextForms) {
  activate();
  // Pairs two raw inputs, the reason code and the loss in hundredths of a percent, with the text
  // expected for them.
  struct Case {
    uint32_t adapt;
    const char* reason;
    uint32_t loss;
    const char* loss_text;
  };
  // Codes 3 and 9 give "cap" just as 0 does, so codes without a text of their own fall back to it.
  // In the loss column 3333 becomes 33.33, while 10000 becomes 100.0 because a whole number keeps
  // one decimal.
  for (const Case& c : {Case{0, "cap", 0, "0.0"}, Case{1, "loss", 250, "2.5"}, Case{2, "delay", 1, "0.01"},
                        Case{3, "cap", 10000, "100.0"}, Case{4, "ramp", 3333, "33.33"}, Case{9, "cap", 5, "0.05"}}) {
    NATIVE_STATS.adapt_reason = c.adapt;
    NATIVE_STATS.loss_pct = c.loss;
    std::string text = cap::stats::get_native_capture_stats();
    // The closing quote is part of the search, so a longer reason that merely begins the same way
    // does not match.
    EXPECT_NE(text.find(std::string("\"adapt_reason\":\"") + c.reason + "\""), std::string::npos) << c.adapt;
    EXPECT_NE(text.find(std::string("\"loss_pct\":") + c.loss_text + ","), std::string::npos) << text;
  }
  NATIVE_STATS.baseline = false;
  EXPECT_NE(cap::stats::get_native_capture_stats().find("\"profile\":\"High\""), std::string::npos);
  // This is 4294967295 / 100, the loss at its largest raw value. Floats of this size are 4 apart,
  // so the literal itself rounds to 42949672 and the fraction is gone before formatting.
  EXPECT_EQ(cap::stats::format_f32(42949672.95f), "42949672.0");
}

// Sets two groups of values before the reset: counters and audience_gated, which must fall back to
// 0 and false, and settings or measurements, which must survive.
TEST(NativeStats, ResetZeroesCountersAndGatingOnly) {
  // Added rather than assigned, since the totals left by earlier tests do not matter: whatever is
  // there has to become 0.
  NATIVE_STATS.bytes_sent += 1;
  NATIVE_STATS.frames_encoded += 2;
  NATIVE_STATS.wgc_frames += 3;
  NATIVE_STATS.pli += 4;
  NATIVE_STATS.rtx_bytes += 5;
  NATIVE_STATS.audience_gated = true;
  NATIVE_STATS.width = 1280;
  NATIVE_STATS.target_kbps = 900;
  NATIVE_STATS.loss_pct = 250;
  NATIVE_STATS.srtp_on = true;
  NATIVE_STATS.baseline = true;
  NATIVE_STATS.reset_counters();
  // Needed after the reset because the text is "null" without an active capture, and the lookups
  // below need an object.
  activate();
  auto obj = nlohmann::json::parse(cap::stats::get_native_capture_stats());
  for (const char* key : {"bytes_sent", "frames_encoded", "wgc_frames", "pli", "rtx_bytes"}) {
    EXPECT_EQ(obj[key], 0) << key;
  }
  EXPECT_EQ(obj["audience_gated"], false);
  EXPECT_EQ(obj["width"], 1280);
  EXPECT_EQ(obj["target_kbps"], 900);
  // 250 hundredths read back as 2.5. The value is compared as a float, the precision in which it
  // was written.
  EXPECT_FLOAT_EQ(obj["loss_pct"].get<float>(), 2.5f);
  EXPECT_EQ(obj["srtp_on"], true);
  EXPECT_EQ(obj["profile"], "ConstrainedBaseline");
}
