// The share command bodies: what a start hands the video thread, and what a
// refused start leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capture/engine/screen_stream.hpp"
#include "capture/engine/share.hpp"
#include "capture/state.hpp"
#include "capture/stats.hpp"
#include "platform/fake_screen_capture.hpp"
#include "test_util.hpp"

namespace {

namespace cap = app_lib::capture;
namespace macos = app_lib::capture::macos;
namespace sck = app_lib::capture::macos::sck;
namespace pf = app_lib::platform;
using namespace std::chrono_literals;

// Builds a plain H.264 request for "display:1" that leaves the SRTP and RTX fields at their
// defaults, so each test changes just the fields it examines.
macos::StartCaptureArgs base_args() {
  macos::StartCaptureArgs a;
  a.target_id = "display:1";
  a.ip = "127.0.0.1";
  a.port = 9;
  a.ssrc = 1;
  a.payload_type = 96;
  a.bitrate_bps = 1'000'000;
  a.max_width = 640;
  a.max_height = 360;
  a.fps = 30;
  a.codec = "h264";
  return a;
}

TEST(CaptureRequestFor, FrameRateKeysAndRtx) {
  // Of these rates just 30 is passed on; 0, 24, 29 and 31 all become 60. The neighbours 29 and 31
  // show that it is an exact match, not a range or a rounding.
  for (auto [fps, want] : {std::pair{0u, 60u}, {24u, 60u}, {29u, 60u}, {30u, 30u}, {31u, 60u}, {60u, 60u}}) {
    auto a = base_args();
    a.fps = fps;
    EXPECT_EQ(macos::capture_request_for(a).fps, want) << fps;
  }

  struct Case {
    std::optional<std::string> send, recv;
    std::optional<uint32_t> rtx_ssrc;
    std::optional<uint8_t> rtx_pt;
    bool keys, rtx;
  };
  // Keys and RTX are each all-or-nothing. The second and third rows supply opposite halves of each
  // pair, and both must give an empty optional rather than a half-filled one.
  const Case cases[] = {
      {"S", "R", 5u, uint8_t(97), true, true},
      {"S", std::nullopt, 5u, std::nullopt, false, false},
      {std::nullopt, "R", std::nullopt, uint8_t(97), false, false},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    auto a = base_args();
    a.srtp_send_key = c.send;
    a.srtp_recv_key = c.recv;
    a.rtx_ssrc = c.rtx_ssrc;
    a.rtx_pt = c.rtx_pt;
    auto r = macos::capture_request_for(a);
    // This has to be an ASSERT, because the lines below dereference the optional.
    ASSERT_EQ(r.srtp_keys.has_value(), c.keys);
    if (c.keys) {
      EXPECT_EQ(r.srtp_keys->send_key, "S");
      EXPECT_EQ(r.srtp_keys->recv_key, "R");
    }
    ASSERT_EQ(r.rtx.has_value(), c.rtx);
    if (c.rtx) {
      EXPECT_EQ(r.rtx->ssrc, 5u);
      EXPECT_EQ(r.rtx->payload_type, 97);
    }
  }
}

TEST(StartNativeCapture, RefusedAv1StopsTheRunningCaptureAndKeepsTheRest) {
  auto fake = std::make_shared<pf::FakeScreenCapture>();
  // The display's id 1 is what the target "display:1" in base_args refers to.
  fake->content.displays.push_back(pf::Display{1, 640, 360, {0, 0, 640, 360}});
  sck::set_screen_capture(fake);
  tolva_test::LogCapture log;

  auto a = base_args();
  a.h264_baseline = true;
  a.svc = false;
  a.ssrc_mid = 9u;
  ASSERT_FALSE(macos::start_native_capture(a, nullptr));
  EXPECT_EQ(log.lines_with(macos::kSvcWarningText).size(), 1u);
  EXPECT_TRUE(cap::stats::NATIVE_STATS.baseline.load());
  // Planted after the successful start, so the refused start is the one thing that could clear it
  // before it is read back below.
  cap::set_swap_request(cap::CaptureKind::Video, "display:7");

  a.codec = "av1";
  a.h264_baseline = false;
  EXPECT_EQ(macos::start_native_capture(a, nullptr), std::string("AV1 is not available on this platform"));
  EXPECT_FALSE(cap::stats::NATIVE_STATS.baseline.load()) << "recorded before the refusal";
  // take_handle would return the first start's capture if the refused start had left it in place.
  EXPECT_FALSE(cap::take_handle(cap::CaptureKind::Video)) << "the running capture was taken out and stopped";
  EXPECT_EQ(cap::take_swap_request(cap::CaptureKind::Video), "display:7") << "a refusal leaves the swap request";
  // The log spans the whole test, so a count still at 1 means the refused start added no second
  // warning, although ssrc_mid is still set.
  EXPECT_EQ(log.lines_with(macos::kSvcWarningText).size(), 1u);

  // One SRTP key without the other never starts a cleartext capture.
  a.codec = "h264";
  // Tries each half alone: first a send key without a receive key, then the reverse.
  for (auto [send, recv] :
       {std::pair<std::optional<std::string>, std::optional<std::string>>{"S", std::nullopt}, {std::nullopt, "R"}}) {
    a.srtp_send_key = send;
    a.srtp_recv_key = recv;
    EXPECT_EQ(macos::start_native_capture(a, nullptr), std::string(macos::kLoneSrtpKeyText));
    EXPECT_FALSE(cap::take_handle(cap::CaptureKind::Video)) << "no capture thread after a lone key";
  }
  a.srtp_send_key.reset();
  a.srtp_recv_key.reset();

  // Upper case is another codec name, not the refused one.
  a.codec = "AV1";
  // No error text comes back, so the codec comparison is case-sensitive: "av1" is refused and
  // "AV1" is not.
  EXPECT_FALSE(macos::start_native_capture(a, nullptr));
  macos::stop_native_capture_sync();
  EXPECT_FALSE(cap::take_handle(cap::CaptureKind::Video));
  EXPECT_FALSE(cap::read_error(cap::CaptureKind::Video)) << "a requested stop stores no error";
  std::this_thread::sleep_for(100ms);
  sck::set_screen_capture(nullptr);
}

}  // namespace
