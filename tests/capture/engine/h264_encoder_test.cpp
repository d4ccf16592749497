// The capture encoder wrapper over the scriptable session.
#include <gtest/gtest.h>

#include <thread>

#include "capture/engine/h264_encoder.hpp"
#include "capture/stats.hpp"
#include "platform/encoder/fake_session.hpp"
#include "test_util.hpp"

namespace vt = app_lib::capture::macos::vt;
namespace enc = app_lib::platform::encoder;
using K = enc::PropertyKey;
using namespace std::chrono_literals;

namespace {

// Polls for frames that may be finished on another thread. It gives up after 200 rounds of 5 ms,
// about one second, and may then return fewer than n, so callers check the size before indexing.
std::vector<vt::EncodedFrame> drain_until(vt::VtEncoder& e, size_t n) {
  std::vector<vt::EncodedFrame> all;
  for (int i = 0; i < 200 && all.size() < n; ++i) {
    for (auto& f : e.drain()) all.push_back(std::move(f));
    // No sleep once enough frames are in, so the wait does not outlast the frames.
    if (all.size() < n) std::this_thread::sleep_for(5ms);
  }
  return all;
}

// The fake session writes each call into a record shared with the factory. The test compares that
// record as a sequence, so moving a property in create() fails it even when the values are
// unchanged.
TEST(VtEncoder, CreatesTheSessionWithItsPropertiesInOrder) {
  enc::FakeSessionFactory f;
  auto e = vt::VtEncoder::create(1280, 720, 60, true, 2'500'000, f);
  ASSERT_TRUE(e.ok()) << e.error();
  auto& rec = *f.record;
  ASSERT_EQ(rec.creates.size(), 1u);
  ASSERT_TRUE(rec.creates[0].has_value());
  EXPECT_TRUE(rec.creates[0]->enable_low_latency_rate_control);
  // The data limit is 1.5 times the average rate in bytes over 1 s: 2,500,000 * 1.5 / 8 = 468,750.
  // Baseline follows from the true passed to create.
  std::vector<std::pair<K, enc::PropertyValue>> want = {
      {K::RealTime, true},
      {K::PrioritizeEncodingSpeedOverQuality, true},
      {K::AllowFrameReordering, false},
      {K::ProfileLevel, enc::ProfileLevel::H264_Baseline_AutoLevel},
      {K::MaxKeyFrameInterval, int32_t(600)},
      {K::MaxKeyFrameIntervalDuration, int32_t(10)},
      {K::ExpectedFrameRate, int32_t(60)},
      {K::AverageBitRate, int32_t(2'500'000)},
      {K::DataRateLimits, std::vector<int32_t>{468'750, 1}},
  };
  EXPECT_EQ(rec.properties, want);
  EXPECT_EQ(rec.prepare_calls, 1);
}

TEST(VtEncoder, FallsBackToTheDefaultEncoderThenFails) {
  tolva_test::LogCapture logs;
  {
    enc::FakeSessionFactory f;
    // One status is used per create call. The first attempt fails with this one; with the list
    // used up, the second succeeds.
    f.create_statuses = {-12908};
    auto e = vt::VtEncoder::create(640, 480, 30, false, 1'000'000, f);
    ASSERT_TRUE(e.ok());
    ASSERT_EQ(f.record->creates.size(), 2u);
    EXPECT_FALSE(f.record->creates[1].has_value()) << "second attempt without encoder requirements";
  }
  enc::FakeSessionFactory f;
  // Here the second attempt fails as well, and the error text carries its status, not that of the
  // first.
  f.create_statuses = {-12908, -12902};
  auto e = vt::VtEncoder::create(640, 480, 30, false, 1'000'000, f);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "VTCompressionSessionCreate failed: -12902");
  // The log capture was opened before the inner block, so it holds the warnings of both scenarios.
  auto lines = logs.lines_with("[VT] low-latency encoder unavailable");
  ASSERT_EQ(lines.size(), 2u);  // one per create above
  EXPECT_EQ(lines[1], "warning [VT] low-latency encoder unavailable (-12908) — using the default encoder");
}

// A session that refuses a property is still usable: create succeeds and the refusal shows up in
// the log alone.
TEST(VtEncoder, RefusedPropertiesOnlyWarn) {
  tolva_test::LogCapture logs;
  enc::FakeSessionFactory f;
  f.property_statuses[K::MaxKeyFrameIntervalDuration] = -12900;
  f.property_statuses[K::DataRateLimits] = -12900;
  auto e = vt::VtEncoder::create(640, 480, 30, false, 1'000'000, f);
  ASSERT_TRUE(e.ok());
  e.value()->set_bitrate(2'000'000);
  // Two warnings, one from create and one from set_bitrate, which sets the data limit again. The
  // key-frame duration is set just at creation and warns once.
  EXPECT_EQ(logs.lines_with("[VT] set_property kVTCompressionPropertyKey_DataRateLimits failed: -12900").size(), 2u);
  EXPECT_EQ(logs.lines_with("[VT] set_property kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration failed").size(),
            1u);
}

TEST(VtEncoder, RatePropertiesSaturate) {
  struct Row {
    uint32_t bps;
    int32_t avg;
    int32_t bytes;
  };
  // 4,000,000,000 does not fit an int32_t, so the average is clamped to 2,147,483,647. The byte
  // limit is worked out from the unclamped rate, 4,000,000,000 * 1.5 / 8 = 750,000,000; from the
  // clamped one it would be about 402,653,183.
  for (Row r : {Row{0, 0, 0}, Row{2'500'000, 2'500'000, 468'750}, Row{4'000'000'000u, 2'147'483'647, 750'000'000}}) {
    auto p = vt::rate_properties(r.bps);
    EXPECT_EQ(p.average_bps, r.avg) << r.bps;
    EXPECT_EQ(p.limit_bytes, r.bytes) << r.bps;
  }
}

TEST(VtEncoder, EncodesWithTimestampsFromCreationAndForcedKeyFrames) {
  enc::FakeSessionFactory f;
  // Taken before create, so before - 1s is certain to lie ahead of the encoder's creation time.
  auto before = std::chrono::steady_clock::now();
  auto e = vt::VtEncoder::create(64, 48, 30, false, 1'000'000, f);
  ASSERT_TRUE(e.ok());
  auto& enc_ = *e.value();
  const uint64_t encode_us_before = app_lib::capture::stats::NATIVE_STATS.encode_us.load();
  auto img = enc::make_i420_buffer(64, 48);
  enc_.encode(img, before - 1s, true);                  // earlier than creation: pts 0
  enc_.encode(img, enc_.created_at() + 1500ms, false);  // 1.5 s
  auto frames = drain_until(enc_, 2);
  ASSERT_EQ(frames.size(), 2u);
  // The record is shared with the session, so its lock is held while the submissions are read.
  std::lock_guard lock(f.record->mu);
  ASSERT_EQ(f.record->submissions.size(), 2u);
  EXPECT_EQ(f.record->submissions[0].pts.value, 0);
  EXPECT_TRUE(f.record->submissions[0].force_key_frame);
  // Presentation time is the capture time minus the creation time in microseconds: 1500 ms gives
  // 1,500,000.
  EXPECT_EQ(f.record->submissions[1].pts.value, 1'500'000);
  EXPECT_EQ(f.record->submissions[1].pts.timescale, 1'000'000);
  EXPECT_EQ(f.record->submissions[1].duration.value, 1);
  // The duration is 1/60 s although the encoder was created for 30 fps; it does not follow the
  // frame rate.
  EXPECT_EQ(f.record->submissions[1].duration.timescale, 60);
  EXPECT_FALSE(f.record->submissions[1].force_key_frame);
  // Key frame: SPS and PPS in front of the IDR slice, all length-prefixed.
  EXPECT_TRUE(frames[0].keyframe);
  // Clamping affects the presentation time alone. The frame keeps its true capture time, which the
  // RTP sender uses for its timestamps.
  EXPECT_EQ(frames[0].captured_at, before - 1s);
  const std::vector<uint8_t> want = {0,    0,    0,    4,    0x67, 0x42, 0xC0, 0x1F, 0,    0,    0,    4,
                                     0x68, 0xCE, 0x3C, 0x80, 0,    0,    0,    4,    0x65, 0x88, 0x84, 0x00};
  EXPECT_EQ(frames[0].data, want);
  EXPECT_FALSE(frames[1].keyframe);
  // Not strictly greater, because encoding with the fake session can take less than a microsecond.
  EXPECT_GE(app_lib::capture::stats::NATIVE_STATS.encode_us.load(), encode_us_before);
  EXPECT_TRUE(enc_.drain().empty()) << "an empty queue drains to nothing";
}

// encode has no result to check, so the warning is the one sign that the session refused the
// frame, and nothing reaches the queue.
TEST(VtEncoder, RefusedFrameWarnsAndIsLost) {
  tolva_test::LogCapture logs;
  enc::FakeSessionFactory f;
  f.encode_status = -12911;
  auto e = vt::VtEncoder::create(64, 48, 30, false, 1'000'000, f);
  ASSERT_TRUE(e.ok());
  e.value()->encode(enc::make_i420_buffer(64, 48), std::chrono::steady_clock::now(), false);
  EXPECT_EQ(logs.lines_with("warning [VT] encode_frame failed: -12911").size(), 1u);
  EXPECT_TRUE(e.value()->drain().empty());
}

// A format description whose fetch of some indices fails.
class FlakyFormat : public enc::FormatDescription {
 public:
  FlakyFormat(std::vector<std::vector<uint8_t>> sets, std::vector<bool> fail, int header_len = 4,
              bool count_fails = false)
      : sets_(std::move(sets)), fail_(std::move(fail)), header_len_(header_len), count_fails_(count_fails) {}
  enc::OSStatus h264_parameter_set_at_index(size_t i, const uint8_t** d, size_t* s, size_t* c, int* hl) const override {
    // A count request is recognised by a count pointer without a data pointer, the same form that
    // the session test uses for its first call.
    if (c && !d) {
      if (count_fails_) return -12710;
      *c = sets_.size();
      if (hl) *hl = header_len_;
      return 0;
    }
    // fail_ is indexed like sets_, so it needs an entry for each set.
    if (fail_[i]) return -12710;
    *d = sets_[i].data();
    *s = sets_[i].size();
    return 0;
  }

 private:
  std::vector<std::vector<uint8_t>> sets_;
  std::vector<bool> fail_;
  int header_len_;
  bool count_fails_;
};

// Reports a length of 8 so that the frame gets past the check for empty data and fails in the copy
// itself.
class FailingCopy : public enc::BlockBuffer {
 public:
  size_t data_length() const override { return 8; }
  enc::OSStatus copy_data_bytes(size_t, size_t, uint8_t*) const override { return -12703; }
};

// Runs frame_from_sample directly over a table of samples, checking the frame and the log for
// each. A missing frame is expected with a warning for errors, and without one for drops and empty
// data.
TEST(VtOutputHandler, TurnsSamplesIntoFrames) {
  const auto at = std::chrono::steady_clock::now();
  const std::vector<uint8_t> slice = {0, 0, 0, 2, 0x41, 0x01};
  auto data = std::make_shared<enc::BytesBlockBuffer>(slice);
  // One SPS and two PPS, so a failure of the middle index can show that the sets after it are
  // still used.
  auto sets = std::vector<std::vector<uint8_t>>{{0x67, 1}, {0x68, 2}, {0x68, 3}};
  struct Row {
    const char* name;
    enc::OSStatus status;
    std::optional<enc::SampleBuffer> sample;
    bool frame;
    bool key;
    std::vector<uint8_t> data;
    const char* log;  // expected warning, or ""
  };
  // Builds a sample from its three optional parts, so each row can leave out exactly the one it is
  // about.
  auto sample = [&](std::optional<std::vector<enc::SampleAttachments>> att,
                    std::shared_ptr<const enc::FormatDescription> fmt, std::shared_ptr<const enc::BlockBuffer> d) {
    enc::SampleBuffer s;
    s.attachments = std::move(att);
    s.format = std::move(fmt);
    s.data = std::move(d);
    return s;
  };
  using Att = std::vector<enc::SampleAttachments>;
  std::vector<Row> rows;
  // The sample in this row is usable. The non-zero status alone causes the drop.
  rows.push_back({"non-zero status",
                  -12911,
                  sample(Att{{false}}, nullptr, data),
                  false,
                  false,
                  {},
                  "[VT] encode status -12911 — frame dropped"});
  rows.push_back({"dropped (no sample)", 0, std::nullopt, false, false, {}, ""});
  rows.push_back({"no attachments array: key", 0, sample(std::nullopt, nullptr, data), true, true, slice, ""});
  rows.push_back({"empty attachments: key", 0, sample(Att{}, nullptr, data), true, true, slice, ""});
  // not_sync is true here, so the slice goes out unchanged although the format does offer
  // parameter sets.
  rows.push_back({"not sync: delta frame, sets ignored", 0,
                  sample(Att{{true}}, std::make_shared<enc::BytesFormatDescription>(sets), data), true, false, slice,
                  ""});
  // Index 1 fails, so the sets at 0 and 2 go in front of the slice, each with its own 4-byte
  // length of 2.
  rows.push_back(
      {"failing index skipped",
       0,
       sample(Att{{false}}, std::make_shared<FlakyFormat>(sets, std::vector<bool>{false, true, false}), data),
       true,
       true,
       {0, 0, 0, 2, 0x67, 1, 0, 0, 0, 2, 0x68, 3, 0, 0, 0, 2, 0x41, 0x01},
       ""});
  // The frame data uses 4-byte prefixes, and sets announced with another size are left out. The
  // frame itself is kept as a key frame.
  rows.push_back(
      {"header length 2", 0,
       sample(Att{{false}}, std::make_shared<FlakyFormat>(sets, std::vector<bool>{false, false, false}, 2), data), true,
       true, slice, "[VT] unexpected NAL header length 2 — keyframe sent without parameter sets"});
  // Without a count no set can be fetched, so the slice goes out alone and, unlike the row above,
  // nothing is logged.
  rows.push_back(
      {"count fetch fails", 0,
       sample(Att{{false}}, std::make_shared<FlakyFormat>(sets, std::vector<bool>{false, false, false}, 4, true), data),
       true, true, slice, ""});
  rows.push_back({"no data buffer", 0, sample(Att{{false}}, nullptr, nullptr), false, false, {}, ""});
  rows.push_back({"empty data",
                  0,
                  sample(Att{{false}}, nullptr, std::make_shared<enc::BytesBlockBuffer>(std::vector<uint8_t>{})),
                  false,
                  false,
                  {},
                  ""});
  rows.push_back({"copy fails",
                  0,
                  sample(Att{{false}}, nullptr, std::make_shared<FailingCopy>()),
                  false,
                  false,
                  {},
                  "[VT] CMBlockBufferCopyDataBytes failed: -12703"});
  for (auto& r : rows) {
    // A new capture for each row, so text holds the output of this one call.
    tolva_test::LogCapture logs;
    auto f = vt::frame_from_sample(r.status, r.sample ? &*r.sample : nullptr, at);
    EXPECT_EQ(f.has_value(), r.frame) << r.name;
    if (f) {
      EXPECT_EQ(f->keyframe, r.key) << r.name;
      EXPECT_EQ(f->data, r.data) << r.name;
      EXPECT_EQ(f->captured_at, at);
    }
    const std::string text = logs.text();
    // An empty expectation is strict: the row must log nothing at all, not just lack a certain
    // warning.
    if (*r.log) {
      EXPECT_EQ(logs.lines_with(r.log).size(), 1u) << r.name << ": " << text;
      // rfind with position 0 can match just at the start, so this checks that the first line is a
      // warning.
      EXPECT_EQ(text.rfind("warning ", 0), 0u) << r.name;
    } else {
      EXPECT_EQ(text, "") << r.name;
    }
  }
}

// Destroying the encoder must finish the pending frames before the session goes, because their
// handlers still have to run.
TEST(VtEncoder, DropCompletesFramesInFlightAndDiscardsThem) {
  enc::FakeSessionFactory f;
  // The fake now holds finished frames back instead of delivering them at once, which keeps three
  // of them in flight.
  f.auto_deliver = false;
  auto e = vt::VtEncoder::create(64, 48, 30, false, 1'000'000, f);
  ASSERT_TRUE(e.ok());
  auto img = enc::make_i420_buffer(64, 48);
  for (int i = 0; i < 3; ++i) e.value()->encode(img, std::chrono::steady_clock::now(), false);
  EXPECT_TRUE(e.value()->drain().empty()) << "nothing finished yet";
  // Destroys the encoder. The record belongs to the factory as well, so it can still be read
  // afterwards.
  e.value().reset();
  std::lock_guard lock(f.record->mu);
  EXPECT_EQ(f.record->delivered, 3u) << "the handlers of frames in flight still ran";
  // The destructor flushes once and invalidates once.
  EXPECT_EQ(f.record->complete_calls, 1);
  EXPECT_EQ(f.record->invalidate_calls, 1);
}

}  // namespace
