// The audio RTP sender: the silence-gap timestamp rule and sender reports on a
// hand-driven clock, and a real Opus stream over SRTP that ffmpeg decodes.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <thread>

#include "capture/wire/audio_rtp.hpp"
#include "capture/wire/rtcp.hpp"
#include "wire_test_util.hpp"

using namespace app_lib::capture::wire;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Reads a number in network byte order, high byte first: 0x01 0x02 gives 258. There is no length
// check, so the caller has to make sure that the bytes exist.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
// Each of the upper bytes is widened to 32 bits before its shift; as a plain int, a top byte of
// 0x80 or more would be shifted into the sign bit.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
// 200 is the RTCP packet type of a sender report. The test on the whole byte is clear here because
// RTP packets with payload type 100 have 100 there, or 228 with the marker.
bool is_sr(const Bytes& p) { return p.size() >= 2 && p[1] == 200; }

// The iterator opens a descriptor of its own and counts it too. This happens in both calls that
// are compared, so it cancels out.
int open_fds() {
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace

// Sends one frame per table row on a clock that moves only when told to, and checks the packets a
// real socket receives. Row by row it compares timestamp, marker, sequence number and, where one
// is due, the sender report.
TEST(WireAudioRtp, GapRuleAndSenderReportsTable) {
  wire_test::LoopbackPeer peer;
  auto clock = std::make_shared<ManualClock>();
  auto made = AudioRtpSender::create(peer.address(), 0xA0D10001, 100, std::nullopt, clock);
  ASSERT_TRUE(made.ok()) << made.error();
  AudioRtpSender& s = *made.value();
  const Bytes opus = {0xFC, 0x01, 0x02, 0x03, 0x04};

  // Timestamps run at 48 kHz, so a gap steps by its pause times 48 per ms: 251 ms gives 12,048. Up
  // to and including 250 ms the step is a fixed 960, one 20 ms frame. The rows up to the 251 ms
  // pause cover 841 ms without a second report; the 2,500 ms after them bring one.
  struct Step {
    std::chrono::nanoseconds pause;  // before this frame
    std::uint32_t ts_step;           // timestamp above the previous frame's
    bool marker;
    bool report_before;
  } steps[] = {
      {0ms, 0, false, true},  // first frame: report first, timestamp 0
      {20ms, 960, false, false},
      {20ms, 960, false, false},
      {300ms, 14'400, true, false},
      {250ms, 960, false, false},  // exactly 250 ms: no gap
      {251ms, 12'048, true, false},
      {2'500ms, 120'000, true, true},
      {5ms, 960, false, false},                                     // frames closer than 20 ms still step by 960
      {std::chrono::seconds(100'000), 4'294'967'295u, true, true},  // saturates, wraps
  };
  std::optional<std::uint32_t> prev_ts;
  std::optional<std::uint16_t> prev_seq;
  std::uint32_t frames = 0;
  for (const Step& st : steps) {
    clock->advance(st.pause);
    s.send_frame(opus);
    auto got = peer.drain(30ms);
    // Must stop the test on failure, since front() and back() below need packets. With two
    // packets, the frame is expected last, so the report has to go out first.
    ASSERT_EQ(got.size(), st.report_before ? 2u : 1u) << "frame " << frames;
    const Bytes& rtp = got.back();
    // 12 bytes are a bare RTP header. No key was given, so no authentication tag follows the
    // payload.
    ASSERT_EQ(rtp.size(), 12 + opus.size());
    EXPECT_EQ(rtp[0], 0x80);
    EXPECT_EQ(rtp[1] & 0x7F, 100);
    EXPECT_EQ(bool(rtp[1] & 0x80), st.marker) << "frame " << frames;
    EXPECT_EQ(be32(&rtp[8]), 0xA0D10001u);
    EXPECT_EQ(Bytes(rtp.begin() + 12, rtp.end()), opus);
    const std::uint32_t ts = be32(&rtp[4]);
    if (prev_ts) {
      // Unsigned subtraction wraps at 32 bits, so the step is right even where the timestamp
      // passes its end, as in the last row.
      EXPECT_EQ(static_cast<std::uint32_t>(ts - *prev_ts), st.ts_step) << "frame " << frames;
    } else {
      EXPECT_EQ(ts, 0u);
    }
    if (prev_seq) {
      // The cast makes 65535 be followed by 0.
      EXPECT_EQ(be16(&rtp[2]), static_cast<std::uint16_t>(*prev_seq + 1));
    }
    if (st.report_before) {
      const Bytes& sr = got.front();
      ASSERT_TRUE(is_sr(sr));
      // 8 bytes of header and SSRC plus 20 bytes of sender information; there are no report
      // blocks.
      ASSERT_EQ(sr.size(), 28u);
      EXPECT_EQ(be32(&sr[4]), 0xA0D10001u);
      const NtpTime ntp = ntp_time(clock->wall_now());
      EXPECT_EQ(be32(&sr[8]), ntp.seconds);
      EXPECT_EQ(be32(&sr[16]), ts) << "the report carries the timestamp of the frame about to be sent";
      EXPECT_EQ(be32(&sr[20]), frames) << "counts exclude the frame itself";
      // Counts payload bytes without headers: before the seventh frame the report says 6 packets
      // and 6 * 5 = 30 bytes.
      EXPECT_EQ(be32(&sr[24]), frames * opus.size());
    }
    prev_ts = ts;
    prev_seq = be16(&rtp[2]);
    ++frames;
  }
  EXPECT_EQ(s.sr_packets(), frames);
}

// Makes creation fail on key length, key text and connection, and checks that the number of open
// descriptors is the same afterwards. A valid key then has to succeed and log that encryption is
// on.
TEST(WireAudioRtp, CreationFailuresCarryTheirTextsAndLeaveNothingOpen) {
  wire_test::LoopbackPeer peer;
  // Counted after the peer exists, so its socket is part of the baseline.
  const int fds = open_fds();
  // Valid base64 of the wrong length: the profile needs 30 bytes, a 16-byte key and a 14-byte
  // salt.
  const std::string sixteen = wire_test::base64(Bytes(16, 7));
  auto bad_key = AudioRtpSender::create(peer.address(), 1, 100, sixteen);
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(bad_key.error(), "SRTP key: srtp key material must be 30 bytes, got 16");
  auto bad_text = AudioRtpSender::create(peer.address(), 1, 100, std::string("not base64!"));
  ASSERT_FALSE(bad_text.ok());
  // Just the beginning is compared, which leaves the decoder's own wording after it free to
  // change.
  EXPECT_EQ(bad_text.error().rfind("SRTP key: srtp key base64: ", 0), 0u) << bad_text.error();
  auto v6 = AudioRtpSender::create(SocketAddress::parse("[::1]:5004").value(), 1, 100, std::nullopt);
  ASSERT_FALSE(v6.ok());
  EXPECT_EQ(v6.error().rfind("connect: ", 0), 0u) << v6.error();
  EXPECT_EQ(open_fds(), fds);

  // Has to exist before create runs, because the line it looks for is logged during creation.
  wire_test::LogCapture logs;
  auto ok = AudioRtpSender::create(peer.address(), 1, 100, wire_test::base64(wire_test::test_key(60)));
  ASSERT_TRUE(ok.ok());
  bool logged = false;
  for (const auto& r : logs.records())
    if (r.text == "[AudioRtp] SRTP enabled (AES_CM_128_HMAC_SHA1_80)" &&
        r.target == "app_lib::capture::wire::audio_rtp" && r.level == framework::log::Level::Info)
      logged = true;
  EXPECT_TRUE(logged);
}

TEST(WireAudioRtp, OpusOverSrtpDecodesInFfmpegWithTheExpectedDuration) {
  const fs::path dir = wire_test::make_temp_dir("ffmpeg-audio");
  constexpr int kFrames = 50;  // one second
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  ASSERT_EQ(err, OPUS_OK);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(96000));
  std::vector<Bytes> packets;
  // One 20 ms frame: 960 samples for each of two channels, interleaved.
  std::vector<float> pcm(960 * 2);
  for (int f = 0; f < kFrames; ++f) {
    for (int i = 0; i < 960; ++i) {
      // The phase uses the sample's position in the whole stream, f * 960 + i, so the tone runs on
      // smoothly from frame to frame.
      const float v = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(f * 960 + i) / 48000.0f);
      pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    Bytes out(1500);
    const int n = opus_encode_float(enc, pcm.data(), 960, out.data(), static_cast<opus_int32>(out.size()));
    ASSERT_GT(n, 0);
    out.resize(static_cast<std::size_t>(n));
    packets.push_back(std::move(out));
  }
  opus_encoder_destroy(enc);

  const Bytes key = wire_test::test_key(61);
  const std::string key_text = wire_test::base64(key);
  const std::uint16_t port = wire_test::free_port_pair();
  ASSERT_NE(port, 0);
  // Port, payload type 100 and key must agree with the sender created below. The temporary stream
  // is closed at the end of this statement, so the file is complete before ffmpeg opens it.
  std::ofstream(dir / "in.sdp") << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=wire\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                << "m=audio " << port << " RTP/SAVP 100\r\na=rtpmap:100 opus/48000/2\r\na=rtcp-mux\r\n"
                                << "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" << key_text << "\r\n";
  const fs::path out = dir / "out.s16";
  // The whitelist lets ffmpeg open network protocols named in a local file. Flushing after each
  // packet makes the file size follow the decoding, which the wait below relies on.
  wire_test::Child ffmpeg(
      {"ffmpeg", "-hide_banner", "-loglevel", "info", "-y", "-protocol_whitelist", "file,udp,rtp,srtp", "-i",
       (dir / "in.sdp").string(), "-flush_packets", "1", "-f", "s16le", "-ac", "2", "-ar", "48000", out.string()},
      dir / "ffmpeg.log");
  const auto ready_by = std::chrono::steady_clock::now() + 10s;
  // UDP does not repeat lost packets: frames sent before ffmpeg has bound the port would be
  // missing from the measured duration.
  while (!wire_test::udp_port_taken(port) && std::chrono::steady_clock::now() < ready_by)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(wire_test::udp_port_taken(port)) << wire_test::read_text(dir / "ffmpeg.log");
  std::this_thread::sleep_for(100ms);

  auto sender = AudioRtpSender::create(SocketAddress::ipv4(INADDR_LOOPBACK, port), 0xA0D10002, 100, key_text);
  ASSERT_TRUE(sender.ok()) << sender.error();
  for (const Bytes& p : packets) {
    sender.value()->send_frame(p);
    // Keeps to real time, 20 ms per frame. A pause above 250 ms would count as a gap and make the
    // timestamp jump.
    std::this_thread::sleep_for(20ms);
  }
  // Wait until the output stops growing.
  std::uintmax_t size = 0;
  for (int quiet = 0; quiet < 10;) {
    std::this_thread::sleep_for(100ms);
    const std::uintmax_t now = fs::exists(out) ? fs::file_size(out) : 0;
    // Ten equal readings in a row, about 1 s without growth, end the wait. Growth or a still empty
    // file sets the count back to 0.
    quiet = now == size && now > 0 ? quiet + 1 : 0;
    size = now;
    if (!ffmpeg.running()) break;
  }
  // ffmpeg goes on listening after the last packet, so it is killed; its output has already been
  // flushed.
  ffmpeg.signal(SIGKILL);
  ffmpeg.wait(5s);
  const std::string log = wire_test::read_text(dir / "ffmpeg.log");
  EXPECT_EQ(log.find("HMAC mismatch"), std::string::npos) << log;
  // Two channels of 2-byte samples at 48 kHz are 192,000 bytes per second, which is what 50 frames
  // should give. The tolerance is one frame, 3,840 bytes.
  const double seconds = static_cast<double>(size) / (48000.0 * 2 * 2);
  EXPECT_NEAR(seconds, kFrames * 0.020, 0.020) << log;
  fs::remove_all(dir);
}
