// The system-audio thread over the scriptable platform: frames cut from the
// sample vectors and sent as Opus RTP to a loopback socket, stops, stream
// errors, swaps, and a replaced capture whose late failure must not land in
// the capture that replaced it.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <chrono>
#include <thread>

#include "capture/engine/system_audio.hpp"
#include "capture/engine/screen_stream.hpp"
#include "capture/engine/share.hpp"
#include "capture/state.hpp"
#include "platform/fake_screen_capture.hpp"
#include "../wire/wire_test_util.hpp"
#include "test_util.hpp"

namespace {

namespace cap = app_lib::capture;
namespace macos = app_lib::capture::macos;
namespace sck = app_lib::capture::macos::sck;
namespace pf = app_lib::platform;
using namespace std::chrono_literals;

// A loopback UDP socket that collects what the thread sends.
class Receiver {
 public:
  uint16_t port() const { return peer_.port(); }
  // The next RTP packet (sender reports skipped); empty on time-out.
  std::vector<uint8_t> next_rtp() {
    while (auto d = peer_.recv(300ms))
      if (d->size() < 2 || (*d)[1] != 200) return std::move(*d);
    return {};
  }

 private:
  wire_test::LoopbackPeer peer_;
};

// Polls `done` for up to 3 s.
template <class F>
bool eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class AudioThread : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<pf::FakeScreenCapture>();
    fake->content.displays.push_back(pf::Display{1, 1512, 982, {0, 0, 1512, 982}});
    fake->content.displays.push_back(pf::Display{2, 800, 600, {1512, 0, 800, 600}});
    sck::set_screen_capture(fake);
  }
  void TearDown() override {
    macos::stop_native_audio();
    std::this_thread::sleep_for(300ms);
    fake->release_held();
    fake->join_late();
    sck::set_screen_capture(nullptr);
  }

  macos::StartAudioArgs args(const std::string& target, uint16_t port) {
    return {target, "127.0.0.1", port, 0xA0D10, 100, std::nullopt};
  }

  // The audio stream the running thread made (the newest one).
  std::shared_ptr<pf::FakeStream> audio_stream() {
    std::shared_ptr<pf::FakeStream> found;
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!found && std::chrono::steady_clock::now() < deadline) {
      auto streams = fake->streams();
      if (!streams.empty() && streams.back()->started && streams.back()->configuration().captures_audio)
        found = streams.back();
      else
        std::this_thread::sleep_for(5ms);
    }
    return found;
  }

  static pf::SampleBuffer samples(size_t floats, float value) {
    pf::SampleBuffer s;
    s.audio_buffers = {{2, std::vector<float>(floats, value)}};
    return s;
  }

  std::optional<std::string> wait_error(std::chrono::milliseconds max = 2000ms) {
    auto deadline = std::chrono::steady_clock::now() + max;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto e = cap::read_error(cap::CaptureKind::Audio)) return e;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  std::shared_ptr<pf::FakeScreenCapture> fake;
};

TEST(PendingSamples, CutsWholeFramesInOrder) {
  struct Case {
    std::vector<size_t> vectors;  // sizes appended one after another
    size_t frames;
    size_t left;
  };
  const Case cases[] = {
      {{2000}, 1, 80}, {{1919}, 0, 1919}, {{1920}, 1, 0}, {{0}, 0, 0}, {{2000, 1840}, 2, 0}, {{5000}, 2, 1160},
  };
  for (const auto& c : cases) {
    macos::PendingSamples pending;
    std::vector<float> frame;
    size_t frames = 0;
    float next = 0;
    for (size_t n : c.vectors) {
      std::vector<float> v(n);
      for (auto& x : v) x = next++;
      pending.append(v);
      while (pending.take_frame(frame)) {
        ASSERT_EQ(frame.size(), macos::kAudioFrameFloats);
        // Samples come out in arrival order, across vectors.
        EXPECT_EQ(frame.front(), float(frames * macos::kAudioFrameFloats));
        EXPECT_EQ(frame.back(), float((frames + 1) * macos::kAudioFrameFloats - 1));
        ++frames;
      }
    }
    EXPECT_EQ(frames, c.frames) << c.vectors.front();
    EXPECT_EQ(pending.size(), c.left) << c.vectors.front();
  }
}

TEST_F(AudioThread, SendsOneOpusPacketPerFrameAndStopsQuietly) {
  Receiver rx;
  ASSERT_FALSE(macos::start_native_audio(args("display:1", rx.port())));
  auto stream = audio_stream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->configuration().sample_rate, 48000u);
  EXPECT_EQ(stream->configuration().channel_count, 2u);

  stream->deliver(samples(2000, 0.25f), pf::OutputType::Audio);
  auto first = rx.next_rtp();
  ASSERT_GE(first.size(), 13u);
  EXPECT_EQ(first[1] & 0x7F, 100);
  EXPECT_EQ((uint32_t(first[8]) << 24 | uint32_t(first[9]) << 16 | uint32_t(first[10]) << 8 | first[11]), 0xA0D10u);
  EXPECT_TRUE(rx.next_rtp().empty()) << "80 floats wait for the next vector";

  stream->deliver(samples(1840, 0.25f), pf::OutputType::Audio);
  auto second = rx.next_rtp();
  ASSERT_GE(second.size(), 13u);
  const uint16_t seq1 = uint16_t(first[2] << 8 | first[3]), seq2 = uint16_t(second[2] << 8 | second[3]);
  EXPECT_EQ(uint16_t(seq1 + 1), seq2);
  // The payload is a real stereo Opus packet of 960 samples per channel.
  EXPECT_EQ(opus_packet_get_nb_channels(second.data() + 12), 2);
  EXPECT_EQ(opus_packet_get_nb_samples(second.data() + 12, int(second.size() - 12), 48000), 960);

  const auto before = std::chrono::steady_clock::now();
  auto handle = cap::take_handle(cap::CaptureKind::Audio);
  ASSERT_TRUE(handle);
  std::move(*handle).stop_blocking();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "a silent thread sees its flag within a pass";
  EXPECT_TRUE(stream->stop_requested) << "a running stream is stopped at the end";
  EXPECT_FALSE(cap::read_error(cap::CaptureKind::Audio));
}

TEST_F(AudioThread, SystemStopEndsWithItsTextAndSwapsFollowTheRequest) {
  Receiver rx;
  tolva_test::LogCapture log;
  ASSERT_FALSE(macos::start_native_audio(args("display:1", rx.port())));
  auto stream = audio_stream();
  ASSERT_TRUE(stream);

  macos::switch_capture_target("window:99");  // no such window: logged, old target kept
  const std::string warning = "[SCK] audio swap target unresolvable: window 99 is gone (closed?)";
  EXPECT_TRUE(eventually([&] { return !log.lines_with(warning).empty(); })) << log.text();
  EXPECT_EQ(stream->filter()->id, 1u);
  macos::switch_capture_target("display:2");
  EXPECT_TRUE(eventually([&] { return stream->filter()->id == 2u; }));
  EXPECT_FALSE(cap::read_error(cap::CaptureKind::Audio));

  stream->stop_by_system("The user stopped the stream.");
  EXPECT_EQ(wait_error(), "The user stopped the stream.");
  EXPECT_EQ(cap::read_error(cap::CaptureKind::Audio), "The user stopped the stream.") << "reading keeps it";
  // The video swap request set by the same command is still pending.
  EXPECT_EQ(cap::take_swap_request(cap::CaptureKind::Video), "display:2");
}

TEST_F(AudioThread, SetUpFailuresAreStoredAndAStartClearsThem) {
  Receiver rx;
  ASSERT_FALSE(macos::start_native_audio({"display:1", "::1", 5000, 1, 100, std::nullopt}));
  EXPECT_EQ(wait_error(), "bad audio address ::1:5000: invalid socket address syntax");

  fake->start_reply = pf::FakeBehaviour(pf::FakeReply::Fail, "no permission");
  ASSERT_FALSE(macos::start_native_audio(args("display:1", rx.port())));
  EXPECT_EQ(wait_error(), "startCapture: no permission");
  fake->start_reply = pf::FakeBehaviour();

  ASSERT_FALSE(macos::start_native_audio({"display:1", "127.0.0.1", rx.port(), 1, 100, std::string("short")}));
  auto keyed = wait_error();
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->rfind("audio RTP socket: SRTP key: ", 0), 0u) << *keyed;
  EXPECT_EQ(keyed->find("short"), std::string::npos) << "the key text stays out of the error";
  ASSERT_TRUE(fake->streams().back());
  EXPECT_FALSE(fake->streams().back()->stop_requested) << "a set-up failure releases the stream without a stop";

  // A pending swap is cleared by the next start, and so is the last error.
  macos::switch_capture_target("display:2");
  ASSERT_FALSE(macos::start_native_audio(args("display:1", rx.port())));
  EXPECT_FALSE(cap::read_error(cap::CaptureKind::Audio));
  auto stream = audio_stream();
  ASSERT_TRUE(stream);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stream->filter()->id, 1u);
}

TEST_F(AudioThread, AReplacedCaptureThatFailsLateLeavesTheNewOneAlone) {
  Receiver rx;
  // Content answers 300 ms late: the first capture fails (its window does not
  // exist) only after the second has started.
  fake->content_reply = pf::FakeBehaviour(pf::FakeReply::Late, {}, 300ms);
  ASSERT_FALSE(macos::start_native_audio(args("window:99", rx.port())));
  ASSERT_FALSE(macos::start_native_audio(args("display:1", rx.port())));
  auto stream = audio_stream();
  ASSERT_TRUE(stream);
  fake->join_late();  // the first capture has its answer now and fails at once
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(cap::read_error(cap::CaptureKind::Audio));
  stream->deliver(samples(1920, 0.1f), pf::OutputType::Audio);
  EXPECT_FALSE(rx.next_rtp().empty()) << "the second capture sends";
}

}  // namespace
