// The software compression session against a real decoder (ffmpeg).
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/encoder/h264_session.hpp"
#include "test_util.hpp"

namespace enc = app_lib::platform::encoder;

namespace {

// Holds what the session reports, one Out per callback in the order the callbacks run. The handler
// captures this object's address, so a Collected has to stay alive until the last callback has
// run. The tests therefore call complete_frames before they look at outs.
struct Collected {
  std::mutex mu;
  std::condition_variable cv;
  struct Out {
    enc::OSStatus status;
    uint32_t flags;
    std::optional<enc::SampleBuffer> sample;
  };
  std::vector<Out> outs;
  enc::OutputHandler handler() {
    return [this](enc::OSStatus st, uint32_t flags, const enc::SampleBuffer* s) {
      std::lock_guard lock(mu);
      // The sample is copied so that a test can read it after the callback has returned. A null
      // sample is stored as nullopt, which the tests treat as a frame dropped by the rate control.
      outs.push_back({st, flags, s ? std::optional<enc::SampleBuffer>(*s) : std::nullopt});
      cv.notify_all();
    };
  }
};

// The checks here are EXPECT_ macros because ASSERT_ macros return without a value and do not
// compile in a function that returns a pointer.
std::unique_ptr<enc::CompressionSession> make_session(uint32_t w, uint32_t h, bool baseline) {
  std::unique_ptr<enc::CompressionSession> s;
  enc::EncoderSpecification spec{true};
  EXPECT_EQ(enc::default_session_factory().create(w, h, enc::CodecType::H264, &spec, &s), enc::kNoErr);
  using K = enc::PropertyKey;
  EXPECT_EQ(s->set_property(K::RealTime, true), 0);
  EXPECT_EQ(s->set_property(K::PrioritizeEncodingSpeedOverQuality, true), 0);
  EXPECT_EQ(s->set_property(K::AllowFrameReordering, false), 0);
  EXPECT_EQ(s->set_property(K::ProfileLevel, baseline ? enc::ProfileLevel::H264_Baseline_AutoLevel
                                                      : enc::ProfileLevel::H264_High_AutoLevel),
            0);
  // The explicit int32_t matters: property values carry their type, and a value of the wrong type
  // is refused, as RefusesWhatItCannotDo shows for RealTime.
  EXPECT_EQ(s->set_property(K::MaxKeyFrameInterval, int32_t(600)), 0);
  EXPECT_EQ(s->set_property(K::ExpectedFrameRate, int32_t(30)), 0);
  EXPECT_EQ(s->set_property(K::AverageBitRate, int32_t(1'000'000)), 0);
  // The pair is a byte count and a window in seconds. 187,500 bytes in 1 s is 1.5 times the
  // average rate: 1,000,000 * 1.5 / 8.
  EXPECT_EQ(s->set_property(K::DataRateLimits, std::vector<int32_t>{187'500, 1}), 0);
  EXPECT_EQ(s->prepare_to_encode_frames(), 0);
  return s;
}

// Length-prefixed NAL units of a sample, in order, with the parameter sets of a
// key frame first.
std::vector<std::vector<uint8_t>> nal_units(const enc::SampleBuffer& s, bool with_sets) {
  std::vector<std::vector<uint8_t>> nals;
  // A sample without a format description yields its data units alone, even when the sets are
  // asked for.
  if (with_sets && s.format) {
    size_t count = 0;
    int hl = 0;
    // With null data pointers the call reports just the number of sets and the size of the length
    // prefix.
    EXPECT_EQ(s.format->h264_parameter_set_at_index(0, nullptr, nullptr, &count, &hl), 0);
    // The loop over the data below reads 4-byte prefixes, so another prefix size would split the
    // units in the wrong places.
    EXPECT_EQ(hl, 4);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* p;
      size_t n;
      EXPECT_EQ(s.format->h264_parameter_set_at_index(i, &p, &n, nullptr, nullptr), 0);
      nals.emplace_back(p, p + n);
    }
  }
  std::vector<uint8_t> data(s.data->data_length());
  EXPECT_EQ(s.data->copy_data_bytes(0, data.size(), data.data()), 0);
  size_t off = 0;
  // Each turn needs a whole 4-byte prefix. For 00 00 00 02 41 01 the length is 2, the unit is {41,
  // 01} and off moves from 0 to 6, which ends the loop.
  while (off + 4 <= data.size()) {
    // The bytes are widened to size_t before the shift, so a top byte of 0x80 or more does not
    // land in the sign bit of an int.
    size_t n = size_t(data[off]) << 24 | size_t(data[off + 1]) << 16 | size_t(data[off + 2]) << 8 | data[off + 3];
    EXPECT_LE(off + 4 + n, data.size());
    nals.emplace_back(data.begin() + off + 4, data.begin() + off + 4 + n);
    off += 4 + n;
  }
  // One to three stray bytes at the end stop the loop early and show up here as off being smaller
  // than the size.
  EXPECT_EQ(off, data.size()) << "data must be whole length-prefixed units";
  return nals;
}

// A sample counts as a key frame unless its first attachment entry says not_sync. A missing or
// empty attachments array therefore means key.
bool is_key(const enc::SampleBuffer& s) {
  return !s.attachments || s.attachments->empty() || !(*s.attachments)[0].not_sync;
}

// Decodes an Annex B stream with ffmpeg into RGB24 frames of w x h.
std::vector<std::vector<uint8_t>> decode(const std::vector<uint8_t>& annexb, uint32_t w, uint32_t h) {
  auto dir = tolva_test::make_temp_dir("tolva-h264-");
  auto path = dir / "stream.h264";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before ffmpeg opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(annexb.data()), std::streamsize(annexb.size()));
  int rc = 0;
  // The input format is named because a bare H.264 stream has no container to detect. Error text
  // goes to /dev/null, so the captured output is nothing but pixels.
  std::string raw = tolva_test::run_command(
      "ffmpeg -v error -f h264 -i " + path.string() + " -f rawvideo -pix_fmt rgb24 - 2>/dev/null", &rc);
  // The directory is removed before the exit code is checked, so a failed decode leaves no files
  // behind.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0);
  std::vector<std::vector<uint8_t>> frames;
  // Three bytes per pixel with no row padding: 320 x 240 gives 230,400 bytes per frame.
  const size_t fsz = size_t(w) * h * 3;
  // An incomplete last frame is left out, so the callers notice it as a wrong frame count.
  for (size_t off = 0; off + fsz <= raw.size(); off += fsz)
    frames.emplace_back(raw.begin() + off, raw.begin() + off + fsz);
  return frames;
}

// Looks at the centre pixel alone, which is enough because the test pictures are one flat colour.
// The tolerance of 12 per channel absorbs the colour conversion and the lossy coding.
void expect_colour(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h, int r, int g, int b) {
  // For 320 x 240 this is (120 * 320 + 160) * 3 = 115,680, the red byte of the centre pixel.
  const size_t i = (size_t(h / 2) * w + w / 2) * 3;
  EXPECT_NEAR(rgb[i], r, 12);
  EXPECT_NEAR(rgb[i + 1], g, 12);
  EXPECT_NEAR(rgb[i + 2], b, 12);
}

struct Case {
  const char* name;
  bool baseline;
  uint32_t src_w, src_h;  // BGRA source size (scaled to 320x240 when different)
};

// googletest finds this overload by argument-dependent lookup and prints the name instead of the
// raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SessionDecodes : public ::testing::TestWithParam<Case> {};

// Twelve frames in three flat colours go through the session, are rebuilt as an Annex B stream and
// decoded by ffmpeg. Frames 0 and 8 are forced to be key frames; any other frame may be a delta or
// be dropped.
TEST_P(SessionDecodes, KeyFramesCarryParameterSetsAndTheStreamDecodesToTheDrawnColours) {
  const Case c = GetParam();
  const uint32_t w = 320, h = 240;
  auto session = make_session(w, h, c.baseline);
  Collected got;
  const std::vector<std::array<uint8_t, 3>> colours = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}};  // r,g,b
  const int frames = 12;
  for (int i = 0; i < frames; ++i) {
    // Four frames per colour: 0 to 3 are red, 4 to 7 green, 8 to 11 blue.
    const auto& col = colours[size_t(i / 4)];
    // The colour table is in r,g,b order while this helper takes blue first, hence the reversed
    // indices.
    auto img = enc::make_bgra_buffer(c.src_w, c.src_h, col[2], col[1], col[0]);
    enc::FrameOptions force{true};
    if (i == 5) {  // a bitrate change while running
      ASSERT_EQ(session->set_property(enc::PropertyKey::AverageBitRate, int32_t(600'000)), 0);
    }
    // Times are value over timescale, so frame 3 is at 99,999 / 1,000,000 s. Frame 8 is forced
    // because it is the first blue one.
    ASSERT_EQ(session->encode_frame(img, {i * 33'333, 1'000'000}, {1, 60}, (i == 0 || i == 8) ? &force : nullptr,
                                    got.handler()),
              0);
  }
  // The largest possible time covers every submitted frame. Nothing below waits for callbacks, so
  // this call has to come before outs is read.
  ASSERT_EQ(session->complete_frames({INT64_MAX, 1'000'000}), 0);
  std::lock_guard lock(got.mu);
  // A dropped frame still produces a callback. Together with delivery in submission order, this is
  // what lets index i stand for frame i below.
  ASSERT_EQ(got.outs.size(), size_t(frames));
  std::vector<uint8_t> annexb;
  int delivered = 0;
  for (int i = 0; i < frames; ++i) {
    auto& o = got.outs[size_t(i)];
    ASSERT_EQ(o.status, 0);
    if (!o.sample) continue;  // dropped by the rate control
    ++delivered;
    const bool key = is_key(*o.sample);
    if (i == 0 || i == 8) EXPECT_TRUE(key) << "frame " << i;
    auto nals = nal_units(*o.sample, key);
    ASSERT_FALSE(nals.empty());
    if (key) {
      ASSERT_GE(nals.size(), 3u);
      // The low five bits of the first byte are the NAL unit type: 7 is an SPS, 8 a PPS and 5 an
      // IDR slice. A decoder needs the two sets before the slice that refers to them.
      EXPECT_EQ(nals[0][0] & 0x1F, 7);
      EXPECT_EQ(nals[1][0] & 0x1F, 8);
      EXPECT_EQ(nals[2][0] & 0x1F, 5);
      EXPECT_EQ(nals[0][1], c.baseline ? 66 : 100) << "profile_idc";
    }
    for (auto& n : nals) {
      if (!key) EXPECT_NE(n[0] & 0x1F, 7) << "no SPS inside a non-key sample";
      // The 4-byte length was stripped by nal_units; a start code takes its place because ffmpeg's
      // raw H.264 input finds units by start codes.
      annexb.insert(annexb.end(), {0, 0, 0, 1});
      annexb.insert(annexb.end(), n.begin(), n.end());
    }
  }
  // The colour checks depend on these two: decoded.front() must be frame 0, and frame 8 guarantees
  // at least one blue picture.
  ASSERT_TRUE(got.outs[0].sample && got.outs[8].sample);
  auto decoded = decode(annexb, w, h);
  ASSERT_EQ(int(decoded.size()), delivered);
  expect_colour(decoded.front(), w, h, 200, 30, 30);
  // If the rate control drops frames 9 to 11, the last decoded picture is frame 8, which is blue
  // as well.
  expect_colour(decoded.back(), w, h, 30, 30, 200);
}

// ScaledSource feeds 640x480 pictures into the 320x240 session, so that case covers scaling too.
// The lambda turns each name into a test-name suffix, which googletest limits to letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Profiles, SessionDecodes,
                         ::testing::Values(Case{"High", false, 320, 240}, Case{"Baseline", true, 320, 240},
                                           Case{"ScaledSource", false, 640, 480}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EncoderSession, Nv12InputDecodes) {
  const uint32_t w = 64, h = 48;
  auto session = make_session(w, h, false);
  // NV12 of a mid grey: Y 128, Cb/Cr 128.
  auto bytes = std::make_shared<std::vector<uint8_t>>(size_t(w) * h * 3 / 2, uint8_t(128));
  auto img = std::make_shared<enc::PixelBuffer>();
  img->format = enc::PixelFormat::NV12;
  img->width = w;
  img->height = h;
  // Chroma starts right after the 64 * 48 = 3,072 luma bytes. The third plane is null because NV12
  // interleaves Cb and Cr in the second.
  img->planes = {bytes->data(), bytes->data() + w * h, nullptr};
  // A chroma row holds 32 Cb/Cr pairs, so it is 64 bytes long, the same as a luma row.
  img->strides = {int(w), int(w), 0};
  // The planes are raw pointers into bytes; owner is what keeps that memory alive with the buffer.
  img->owner = bytes;
  Collected got;
  ASSERT_EQ(session->encode_frame(img, {0, 1'000'000}, {1, 60}, nullptr, got.handler()), 0);
  img.reset();
  bytes.reset();  // the session holds its own reference
  ASSERT_EQ(session->complete_frames({INT64_MAX, 1'000'000}), 0);
  std::lock_guard lock(got.mu);
  ASSERT_EQ(got.outs.size(), 1u);
  ASSERT_TRUE(got.outs[0].sample);
  std::vector<uint8_t> annexb;
  for (auto& n : nal_units(*got.outs[0].sample, true)) {
    annexb.insert(annexb.end(), {0, 0, 0, 1});
    annexb.insert(annexb.end(), n.begin(), n.end());
  }
  auto decoded = decode(annexb, w, h);
  ASSERT_EQ(decoded.size(), 1u);
  // Video-range luma 128 expands to (128 - 16) * 255 / 219, about 130, in full-range RGB.
  expect_colour(decoded[0], w, h, 130, 130, 130);
}

// The frame limit of 600 is out of reach with 13 frames, so a second key frame can come from the
// duration limit alone. Counting 10 s as 600 frames at the expected 60 fps would miss it, since
// the frames really arrive one per second.
TEST(EncoderSession, KeyFrameIntervalInSecondsHoldsAtOneFramePerSecond) {
  std::unique_ptr<enc::CompressionSession> s;
  ASSERT_EQ(enc::default_session_factory().create(64, 48, enc::CodecType::H264, nullptr, &s), 0);
  ASSERT_EQ(s->set_property(enc::PropertyKey::MaxKeyFrameInterval, int32_t(600)), 0);
  ASSERT_EQ(s->set_property(enc::PropertyKey::MaxKeyFrameIntervalDuration, int32_t(10)), 0);
  ASSERT_EQ(s->set_property(enc::PropertyKey::ExpectedFrameRate, int32_t(60)), 0);
  Collected got;
  auto img = enc::make_i420_buffer(64, 48);
  for (int sec = 0; sec <= 12; ++sec)
    ASSERT_EQ(s->encode_frame(img, {sec * 1'000'000LL, 1'000'000}, {1, 60}, nullptr, got.handler()), 0);
  ASSERT_EQ(s->complete_frames({INT64_MAX, 1'000'000}), 0);
  std::lock_guard lock(got.mu);
  ASSERT_EQ(got.outs.size(), 13u);
  std::vector<int> keys;
  for (int i = 0; i < 13; ++i)
    if (got.outs[size_t(i)].sample && is_key(*got.outs[size_t(i)].sample)) keys.push_back(i);
  // Frame 10 is exactly 10 s after frame 0. Frame 12 is just 2 s after that key frame, so it stays
  // a delta.
  EXPECT_EQ(keys, (std::vector<int>{0, 10})) << "a key frame every 10 s of presentation time";
}

TEST(EncoderSession, RefusesWhatItCannotDo) {
  std::unique_ptr<enc::CompressionSession> s;
  EXPECT_NE(enc::default_session_factory().create(15, 16, enc::CodecType::H264, nullptr, &s), 0) << "odd width";
  // A failed create leaves the caller's pointer empty.
  EXPECT_FALSE(s);
  ASSERT_EQ(enc::default_session_factory().create(64, 48, enc::CodecType::H264, nullptr, &s), 0);
  // Each refusal reports a non-zero status from set_property, and the same session is used for the
  // next attempt.
  EXPECT_NE(s->set_property(enc::PropertyKey::AverageBitRate, int32_t(0)), 0);
  EXPECT_NE(s->set_property(enc::PropertyKey::AllowFrameReordering, true), 0);
  EXPECT_NE(s->set_property(enc::PropertyKey::RealTime, false), 0);
  EXPECT_NE(s->set_property(enc::PropertyKey::RealTime, int32_t(1)), 0) << "wrong value type";
  // After this the session answers encode_frame with kInvalidSessionErr, whatever the frame.
  s->invalidate();
  Collected got;
  EXPECT_EQ(s->encode_frame(enc::make_i420_buffer(64, 48), {0, 1}, {1, 60}, nullptr, got.handler()),
            enc::kInvalidSessionErr);
}

}  // namespace
