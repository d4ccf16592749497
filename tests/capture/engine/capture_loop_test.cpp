// The video capture loop over the scriptable screen capture and encoder.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "capture/engine/capture_loop.hpp"
#include "capture/engine/screen_stream.hpp"
#include "capture/state.hpp"
#include "capture/stats.hpp"
#include "platform/encoder/fake_session.hpp"
#include "platform/fake_screen_capture.hpp"
#include "../wire/wire_test_util.hpp"
#include "test_util.hpp"

namespace cap = app_lib::capture;
namespace macos = app_lib::capture::macos;
namespace plat = app_lib::platform;
namespace enc = app_lib::platform::encoder;
using namespace std::chrono_literals;

namespace {

// Bounds and size are chosen by case: a source larger than the bounds is scaled by the tighter
// ratio and cut to multiples of 16, one that fits only loses its odd row or column. 2560x1600 in
// 1920x1080 scales by 0.675 to 1728x1080, and 1080 drops to 1072, the next multiple of 16 below.
TEST(FitEncodeSize, Table) {
  struct Row {
    uint32_t sw, sh, mw, mh;
    // A row with w 0 expects an error, not a size. 1x1 is such a row because rounding down to even
    // sides leaves nothing.
    uint32_t w, h;  // 0, 0: degenerate
  };
  const Row rows[] = {
      {3840, 2160, 1920, 1080, 1920, 1080},  // scaled result equals the bounds
      {2560, 1600, 1920, 1080, 1728, 1072},  // multiples of 16
      {1921, 1081, 2560, 1440, 1920, 1080},  // fits: even sides
      {1920, 1080, 1920, 1080, 1920, 1080},
      {4000, 100, 160, 90, 160, 16},  // 160 x 4: the short side becomes 16
      {1, 1, 1920, 1080, 0, 0},
      {1920, 1080, 0, 0, 0, 0},
  };
  for (const auto& r : rows) {
    auto s = macos::fit_encode_size(r.sw, r.sh, r.mw, r.mh);
    if (r.w == 0) {
      ASSERT_FALSE(s.ok()) << r.sw << "x" << r.sh;
      // The error quotes the source size, not the bounds, even when the bounds are what is zero.
      EXPECT_EQ(s.error(), "degenerate capture size " + std::to_string(r.sw) + "x" + std::to_string(r.sh));
    } else {
      ASSERT_TRUE(s.ok()) << s.error();
      EXPECT_EQ(s->width, r.w) << r.sw << "x" << r.sh;
      EXPECT_EQ(s->height, r.h) << r.sw << "x" << r.sh;
    }
  }
  // The interval is cut to whole nanoseconds: 1,000,000,000 / 60 is 16,666,666.67, giving
  // 16,666,666.
  EXPECT_EQ(macos::frame_interval_for(60), 16'666'666ns);
  EXPECT_EQ(macos::frame_interval_for(30), 33'333'333ns);
}

// A UDP receiver on 127.0.0.1 standing in for the media server.
struct Receiver {
  // Must stay declared before port, whose initialiser reads it; members are initialised in
  // declaration order.
  wire_test::LoopbackPeer peer;
  uint16_t port = peer.port();
  // RTP packets (payload type byte & 0x7F == 96) received so far.
  int media_packets() {
    // A zero timeout drains what has already arrived and returns without waiting. Reading removes
    // the datagrams, so the count is kept in media_ across calls. The mask drops the RTP marker
    // bit: 0xE0 & 0x7F is 96.
    while (auto d = peer.recv(std::chrono::milliseconds(0)))
      if (d->size() >= 2 && ((*d)[1] & 0x7F) == 96) ++media_;
    return media_;
  }
  int media_ = 0;
};

// Records the events the loop emits. The capture thread writes them while the test thread may be
// reading, hence the mutex; tests touch the events vector directly only after the loop has ended.
struct Emitted {
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  macos::EmitFn fn() {
    // The callback holds a pointer to this object, so the object has to outlive the capture
    // thread. An empty return value means the event was delivered; a string would be the failure
    // text.
    return [this](std::string_view event, const nlohmann::json& payload) -> std::optional<std::string> {
      std::lock_guard lock(mu);
      events.emplace_back(std::string(event), payload);
      return std::nullopt;
    };
  }
  size_t size() {
    std::lock_guard lock(mu);
    return events.size();
  }
};

// Runs the real loop against a fake screen with one 320x240 display, a fake encoder and a loopback
// receiver. The loop runs either on thread_ through start() or directly on the test thread when it
// is expected to return by itself.
class CaptureLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<plat::FakeScreenCapture>();
    fake_->content.displays.push_back(plat::Display{1, 320, 240, {0, 0, 320, 240}});
    macos::sck::set_screen_capture(fake_);
    // These values are global to the process, so what an earlier test left behind would otherwise
    // change this one. With no watcher count reported, the loop is not gated.
    cap::STREAM_WATCHERS = cap::kNoWatcherCount;
    cap::PREVIEW_ACTIVE = false;
    // The results are ignored: the calls are here to use up requests still pending from an earlier
    // test, which could force a key frame or restart the ramp.
    cap::take_request(cap::RAMP_REARM_REQUESTED);
    cap::take_request(cap::PREVIEW_FORCE_KEYFRAME);
  }
  void TearDown() override {
    // Still joinable when a test leaves the loop running or an ASSERT returns early. Destroying a
    // joinable std::thread ends the whole process, so the loop is stopped and joined here.
    if (thread_.joinable()) {
      req_.stop->store(true);
      thread_.join();
    }
    // Comes after the join, so a running loop does not have its screen capture taken away.
    macos::sck::set_screen_capture(nullptr);
  }

  macos::CaptureRequest request() {
    macos::CaptureRequest r;
    r.target_id = "display:1";
    r.ip = "127.0.0.1";
    r.port = rx_.port;
    r.ssrc = 1111;
    r.payload_type = 96;
    r.bitrate_bps = 1'000'000;
    r.max_width = 1920;
    r.max_height = 1080;
    r.fps = 30;
    r.generation = cap::begin_generation(cap::CaptureKind::Video);
    r.emit = emitted_.fn();
    return r;
  }

  void start(macos::CaptureRequest r) {
    // The copy shares the stop flag with the request given to the thread, which is how TearDown
    // can end the loop.
    req_ = r;
    thread_ = std::thread([r, this] { macos::capture_thread_main(r, macos::LoopEnv{&encoders_}); });
  }

  // Polls every 5 ms on the test thread, with one last look at the limit. Only the sleeps are
  // counted, so slow conditions make the real wait longer than the limit.
  bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3000ms) {
    for (auto waited = 0ms; waited < limit; waited += 5ms) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  }

  // The newest stream, or null until the loop has created one, so a wait has to test the pointer
  // before using it.
  std::shared_ptr<plat::FakeStream> stream() {
    auto all = fake_->streams();
    return all.empty() ? nullptr : all.back();
  }

  static plat::SampleBuffer frame(uint32_t w, uint32_t h) {
    // One full-size luma plane followed by a half-size interleaved chroma plane: 320x240 takes
    // 76,800 + 38,400 = 115,200 bytes, with chroma starting at 76,800. Both sides should be even.
    auto bytes = std::make_shared<std::vector<uint8_t>>(size_t(w) * h * 3 / 2, uint8_t(100));
    auto buf = std::make_shared<plat::PixelBuffer>();
    buf->width = w;
    buf->height = h;
    buf->y = bytes->data();
    buf->uv = bytes->data() + size_t(w) * h;
    buf->y_stride = int(w);
    buf->uv_stride = int(w);
    // y and uv are bare pointers into this vector, so the owner keeps them valid for as long as
    // the buffer is held. Every frame has its own owner, which also serves to tell frames apart.
    buf->owner = bytes;
    plat::SampleBuffer s;
    s.image = buf;
    return s;
  }

  std::shared_ptr<plat::FakeScreenCapture> fake_;
  enc::FakeSessionFactory encoders_;
  Receiver rx_;
  Emitted emitted_;
  macos::CaptureRequest req_;
  std::thread thread_;
};

TEST_F(CaptureLoop, SourceThatNeverDeliversEndsWithTheErrorAndTheEvent) {
  auto r = request();
  const auto t0 = std::chrono::steady_clock::now();
  start(r);
  // Waits until the loop is active first, so the inactive state checked after the join is a real
  // change.
  ASSERT_TRUE(wait_for([&] { return cap::stats::NATIVE_STATS.active(); }));
  thread_.join();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s);
  EXPECT_EQ(cap::read_error(cap::CaptureKind::Video),
            std::optional<std::string>("capture source never delivered a frame"));
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_.events[0].first, "native-capture-stopped");
  EXPECT_EQ(emitted_.events[0].second, (nlohmann::json{{"reason", "capture source never delivered a frame"}}));
  EXPECT_FALSE(cap::stats::NATIVE_STATS.active());
  EXPECT_TRUE(stream()->stop_requested.load()) << "the end sequence stops the stream";
  // More than 100 passes without a frame in about 5 s shows that the loop keeps turning while it
  // waits, instead of blocking on the source.
  EXPECT_GT(cap::stats::NATIVE_STATS.skipped_passes.load(), 100u);
}

TEST_F(CaptureLoop, FramesAreEncodedAndSentAndAStopEndsSilently) {
  auto r = request();
  start(r);
  // The frame is delivered only once an output is attached, since this test sends just one and
  // relies on it arriving.
  ASSERT_TRUE(wait_for([&] { return stream() && stream()->output_count() > 0; }));
  stream()->deliver(frame(320, 240), plat::OutputType::Screen);
  ASSERT_TRUE(wait_for([&] { return rx_.media_packets() >= 3; })) << "SPS, PPS and the IDR slice";
  {
    std::lock_guard lock(encoders_.record->mu);
    ASSERT_GE(encoders_.record->submissions.size(), 1u);
    EXPECT_TRUE(encoders_.record->submissions[0].force_key_frame) << "the first frame is a key frame";
    EXPECT_EQ(encoders_.record->submissions[0].image->width, 320u);
  }
  auto& st = cap::stats::NATIVE_STATS;
  EXPECT_TRUE(st.active());
  EXPECT_EQ(st.width.load(), 320u);
  EXPECT_EQ(st.height.load(), 240u);
  EXPECT_EQ(st.capture_fps.load(), 30u);
  EXPECT_EQ(st.cap_kbps.load(), 1000u);
  EXPECT_GE(st.frames_encoded.load(), 1u);
  EXPECT_EQ(st.keyframes_emitted.load(), 1u);
  EXPECT_GE(st.target_kbps.load(), 400u) << "the ramp starts at 40 %";
  // The ramp climbs from 400 to 1000 kbps in 3 s, or 200 kbps a second, so 460 leaves about 300 ms
  // between the start and this reading.
  EXPECT_LE(st.target_kbps.load(), 460u) << "the ramp starts at 40 %";
  EXPECT_EQ(st.adapt_reason.load(), 4u);

  // A viewer joins: a key frame is forced on the cached frame (no new frame
  // arrives), once 700 ms have passed since the first.
  cap::RAMP_REARM_REQUESTED = true;
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(encoders_.record->mu);
    return encoders_.record->submissions.size() >= 2 && encoders_.record->submissions.back().force_key_frame;
  }));

  // A swap to a target that does not exist only warns.
  {
    // Capturing starts before the swap is requested, so the warning cannot slip by unseen.
    tolva_test::LogCapture logs;
    cap::set_swap_request(cap::CaptureKind::Video, "window:77");
    ASSERT_TRUE(wait_for(
        [&] { return !logs.lines_with("[SCK] swap target unresolvable: window 77 is gone (closed?)").empty(); }));
  }
  const auto stop_at = std::chrono::steady_clock::now();
  r.stop->store(true);
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 500ms) << "a stop takes effect within one pass";
  // A requested stop emits no event and leaves no error, unlike an end the loop did not ask for.
  // It also shows that the failed swap did not end the capture.
  EXPECT_EQ(emitted_.size(), 0u);
  EXPECT_EQ(cap::read_error(cap::CaptureKind::Video), std::nullopt);
  EXPECT_FALSE(st.active());
  EXPECT_TRUE(stream()->stop_requested.load());
}

TEST_F(CaptureLoop, EmptyAudienceGatesToOneFramePerSecondAndAStaticScreenIsRefreshed) {
  tolva_test::LogCapture logs(/*with_target=*/true);
  // Set before start(), so the very first pass already sees an audience of zero.
  cap::STREAM_WATCHERS = 0;
  start(request());
  ASSERT_TRUE(wait_for([&] { return stream() && stream()->output_count() > 0; }));
  const auto submissions = [&] {
    std::lock_guard lock(encoders_.record->mu);
    return encoders_.record->submissions.size();
  };
  // A source delivering 50 frames per second for 1.5 s: gated, at most one
  // submission per second.
  const auto feed = [&](std::chrono::milliseconds how_long) {
    for (auto t = 0ms; t < how_long; t += 20ms) {
      stream()->deliver(frame(320, 240), plat::OutputType::Screen);
      std::this_thread::sleep_for(20ms);
    }
  };
  feed(1500ms);
  EXPECT_TRUE(cap::stats::NATIVE_STATS.audience_gated.load());
  EXPECT_GE(submissions(), 1u);
  // The first frame goes out at once and the next after a second; a third would need 2 s, and the
  // feed lasts 1.5 s.
  EXPECT_LE(submissions(), 2u);
  // Someone watches: the full rate comes back on the next pass.
  cap::STREAM_WATCHERS = 3;
  const size_t before = submissions();
  feed(1000ms);
  EXPECT_FALSE(cap::stats::NATIVE_STATS.audience_gated.load());
  // 50 frames are offered in a second and at most about 30 can go at 30 fps; half of that is asked
  // for to allow for a slow machine.
  EXPECT_GE(submissions() - before, 15u);
  // The screen stops changing: the cached frame goes again once a second, at
  // a fresh presentation time.
  const size_t still = submissions();
  // Long enough for two refreshes, and it brings the total to about 5.3 s (1.5 + 1.0 + 2.8), past
  // the 5 s at which the status line is written.
  std::this_thread::sleep_for(2800ms);
  // The status line of the first 5 seconds, on the chatter target.
  const auto status = logs.lines_with("[NativeCapture] 5s: ");
  ASSERT_GE(status.size(), 1u) << logs.text();
  EXPECT_TRUE(
      std::regex_match(status[0], std::regex("app_lib::capture::macos::chatter info \\[NativeCapture\\] 5s: sck "
                                             "[0-9]+\\.[0-9]fps enc [0-9]+\\.[0-9]fps wire [0-9]+kbps applied "
                                             "[0-9]+kbps submit [0-9]+\\.[0-9]ms gated (true|false)")))
      << status[0];
  // submissions() takes this same mutex, so it must not be called from here on.
  std::lock_guard lock(encoders_.record->mu);
  const auto& subs = encoders_.record->submissions;
  ASSERT_GE(subs.size() - still, 2u);
  // The upper bound leaves room for a fed frame still on its way when the count was taken.
  ASSERT_LE(subs.size() - still, 4u);
  const auto& last = subs[subs.size() - 1];
  const auto& previous = subs[subs.size() - 2];
  EXPECT_EQ(last.image->owner, previous.image->owner) << "the same captured buffer again";
  EXPECT_GE(last.pts.value - previous.pts.value, 900'000) << "about a second later";
}

TEST_F(CaptureLoop, FailedEmissionIsLogged) {
  tolva_test::LogCapture logs;
  auto r = request();
  r.target_id = "display:5";
  r.emit = [](std::string_view, const nlohmann::json&) -> std::optional<std::string> { return "no web view"; };
  // Runs on the test thread: display 5 is not in the fake content, so set-up fails and the call
  // returns without a stop.
  macos::capture_thread_main(r, macos::LoopEnv{&encoders_});
  EXPECT_EQ(logs.lines_with("warning [NativeCapture] Capture ended unexpectedly: display 5 is gone").size(), 1u);
  EXPECT_EQ(logs.lines_with("error [NativeCapture] failed to emit native-capture-stopped: no web view").size(), 1u);
}

TEST_F(CaptureLoop, StreamStoppedBySystemEndsWithItsText) {
  start(request());
  // Waiting for the active state as well makes the system stop hit a running loop, not one still
  // setting up.
  ASSERT_TRUE(wait_for([&] { return stream() && stream()->output_count() > 0 && cap::stats::NATIVE_STATS.active(); }));
  stream()->stop_by_system("The display was disconnected");
  // No stop is requested, so this join returns only if the loop ends by itself.
  thread_.join();
  EXPECT_EQ(cap::read_error(cap::CaptureKind::Video), std::optional<std::string>("The display was disconnected"));
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_.events[0].second["reason"], "The display was disconnected");
}

TEST_F(CaptureLoop, StopDuringSetUpRunsTheEndSequenceAtOnce) {
  auto r = request();
  r.stop->store(true);
  macos::capture_thread_main(r, macos::LoopEnv{&encoders_});
  EXPECT_EQ(emitted_.size(), 0u);
  EXPECT_EQ(cap::read_error(cap::CaptureKind::Video), std::nullopt);
  // The stream is created even though the stop came first, so the end sequence has one to stop; no
  // frame reaches the encoder.
  ASSERT_TRUE(stream());
  EXPECT_TRUE(stream()->stop_requested.load());
  std::lock_guard lock(encoders_.record->mu);
  EXPECT_TRUE(encoders_.record->submissions.empty());
}

TEST_F(CaptureLoop, SetUpFailures) {
  struct Row {
    const char* name;
    std::function<void(macos::CaptureRequest&)> change;
    // Only the start of the message is compared, because what follows can come from the system or
    // the decoder.
    std::string error_prefix;
  };
  const std::vector<Row> rows = {
      {"bare IPv6", [](auto& r) { r.ip = "::1"; }, "bad media address ::1:"},
      {"unknown display", [](auto& r) { r.target_id = "display:9"; }, "display 9 is gone"},
      {"bad id", [](auto& r) { r.target_id = "screen:1"; }, "unrecognised target id screen:1"},
      {"SRTP without RTX",
       [](auto& r) {
         r.srtp_keys = macos::SrtpKeyPair{"a", "b"};
       },
       "SRTP requires an RTX stream (rtxSsrc/rtxPt) — refusing cleartext fallback"},
      {"bad send key",
       [](auto& r) {
         r.rtx = macos::RtxConfig{2222, 97};
         // The receive key has the right length, 40 base64 characters for 30 bytes, so only the
         // send key can be at fault.
         r.srtp_keys = macos::SrtpKeyPair{"!!!", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
       },
       "SRTP send key: srtp key base64: "},
      {"short recv key",
       [](auto& r) {
         r.rtx = macos::RtxConfig{2222, 97};
         // Here the send key is the good one. The receive key's 22 characters carry 132 bits,
         // which is 16 whole bytes.
         r.srtp_keys = macos::SrtpKeyPair{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAA"};
       },
       "SRTP recv key: srtp key material must be 30 bytes, got 16"},
      {"bracketed IPv6 from the IPv4 socket", [](auto& r) { r.ip = "[::1]"; }, "RTP socket: "},
  };
  for (const auto& row : rows) {
    auto r = request();
    row.change(r);
    macos::capture_thread_main(r, macos::LoopEnv{&encoders_});
    auto error = cap::read_error(cap::CaptureKind::Video);
    ASSERT_TRUE(error) << row.name;
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(error->rfind(row.error_prefix, 0), 0u) << row.name << ": " << *error;
    EXPECT_FALSE(cap::stats::NATIVE_STATS.active()) << row.name;
  }
  // Checked before the encoder case below, which ends unexpectedly too and would add one more
  // event.
  EXPECT_EQ(emitted_.size(), rows.size()) << "every unexpected end is announced";
  // Both encoder creations fail.
  encoders_.create_statuses = {-12908, -12915};
  macos::capture_thread_main(request(), macos::LoopEnv{&encoders_});
  // The status of the second attempt is the one reported, not that of the first.
  EXPECT_EQ(cap::read_error(cap::CaptureKind::Video),
            std::optional<std::string>("VTCompressionSessionCreate failed: -12915"));
}

}  // namespace
