// ffmpeg as a real receiver of our H.264 stream over SRTP on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "capture/wire/net.hpp"
#include "capture/wire/rtp.hpp"
#include "wire_test_util.hpp"

using namespace app_lib::capture::wire;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Nal = std::span<const std::uint8_t>;

// NAL units of an Annex B byte stream.
std::vector<Nal> split_annexb(const std::vector<std::uint8_t>& s) {
  // Offsets of the first byte after each 00 00 01. Adding 3 to i, rather than subtracting it from
  // the size, keeps inputs shorter than a start code from wrapping around.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      // With the loop's own increment this steps over the whole start code.
      i += 2;
    }
  std::vector<Nal> out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // A unit ends where the next start code begins, the last one at the end of the stream. For 00
    // 00 00 01 09 F0 00 00 00 01 67 the starts are 4 and 10; the first end is 10 - 3 = 7, and
    // trimming the zero at 6 leaves bytes 4 and 5.
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (end > starts[k] && s[end - 1] == 0) --end;  // the zero of a 4-byte start code
    // The spans point into `s`, which has to outlive them and stay unmodified.
    out.emplace_back(s.data() + starts[k], end - starts[k]);
  }
  return out;
}

}  // namespace

TEST(WireFfmpegVideo, H264OverSrtpDecodesEveryFrameWithoutAuthErrors) {
  const fs::path dir = wire_test::make_temp_dir("ffmpeg-video");
  const int kFrames = 60;
  // Baseline has no B-frames, so frames are sent in display order and their timestamps can simply
  // rise; aud=1 writes the delimiters that the grouping below relies on.
  ASSERT_EQ(wire_test::run_command({"ffmpeg",
                                    "-hide_banner",
                                    "-loglevel",
                                    "error",
                                    "-y",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "testsrc=size=640x360:rate=30",
                                    "-frames:v",
                                    std::to_string(kFrames),
                                    "-c:v",
                                    "libx264",
                                    "-profile:v",
                                    "baseline",
                                    "-pix_fmt",
                                    "yuv420p",
                                    "-g",
                                    "30",
                                    "-x264-params",
                                    "aud=1",
                                    "-f",
                                    "h264",
                                    (dir / "in.h264").string()},
                                   dir / "encode.log"),
            0)
      << wire_test::read_text(dir / "encode.log");
  const std::string raw = wire_test::read_text(dir / "in.h264");
  const std::vector<std::uint8_t> stream(raw.begin(), raw.end());

  // Access units, each starting at an access unit delimiter (type 9).
  std::vector<std::vector<Nal>> frames;
  std::size_t largest = 0;
  for (Nal n : split_annexb(stream)) {
    if (n.empty()) continue;
    // The low five bits of the first byte are the NAL unit type. A delimiter opens a new frame and
    // is itself not sent.
    if ((n[0] & 0x1F) == 9) {
      frames.emplace_back();
      continue;
    }
    // A unit ahead of the first delimiter would have no frame to join, and back() on an empty
    // vector is undefined.
    ASSERT_FALSE(frames.empty());
    frames.back().push_back(n);
    largest = std::max(largest, n.size());
  }
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  ASSERT_GT(largest, kMaxSingleNal) << "the stream should need FU-A fragments";

  // The same key text goes into the SDP and into SrtpSession; with different keys ffmpeg could not
  // authenticate the packets.
  const auto key = wire_test::test_key(40);
  const std::string key_text = wire_test::base64(key);
  const std::uint16_t port = wire_test::free_port_pair();
  ASSERT_NE(port, 0);
  // The temporary stream closes at the end of this statement, so the SDP is complete on disk
  // before ffmpeg opens it. Port, payload type 96 and key must match the sender set up below.
  std::ofstream(dir / "in.sdp") << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=wire\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                << "m=video " << port << " RTP/SAVP 96\r\n"
                                << "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=rtcp-mux\r\n"
                                << "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" << key_text << "\r\n";
  wire_test::Child ffmpeg({"ffmpeg", "-hide_banner", "-loglevel", "info", "-y", "-protocol_whitelist",
                           "file,udp,rtp,srtp", "-threads", "1", "-i", (dir / "in.sdp").string(), "-frames:v",
                           std::to_string(kFrames), "-f", "framemd5", (dir / "out.md5").string()},
                          dir / "ffmpeg.log");
  // Datagrams sent before ffmpeg has bound its port would be lost, the first key frame among them,
  // so sending waits until the port is taken, for 10 s at most.
  const auto ready_by = std::chrono::steady_clock::now() + 10s;
  while (!wire_test::udp_port_taken(port) && std::chrono::steady_clock::now() < ready_by)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(wire_test::udp_port_taken(port)) << wire_test::read_text(dir / "ffmpeg.log");
  std::this_thread::sleep_for(100ms);

  auto sock = UdpSocket::open_connected(SocketAddress::ipv4(INADDR_LOOPBACK, port), true);
  ASSERT_TRUE(sock.ok()) << sock.error();
  RtpSender sender(PacedRtpSocket(sock.value(), 0x0BADCAFE, 96));
  sender.net.set_pacing_rate(20'000'000);
  sender.net.start_pacer();  // as the capture loop runs it
  sender.net.set_rtx(0x0BADCAFF, 97);
  auto session = SrtpSession::create(key_text);
  ASSERT_TRUE(session.ok());
  // SRTP is enabled before the first NAL unit goes out, since the SDP announces RTP/SAVP and
  // ffmpeg expects protected packets from the start.
  sender.enable_srtp(session.value());

  // The counter is shared beyond this test, so only its change is compared.
  const std::uint64_t failures_before = FAILURES.load();
  // 3000 ticks of the 90 kHz clock are one frame at 30 fps, while the loop sends a frame about
  // every 10 ms, roughly three times faster than real time. The last argument is true only for the
  // final unit of a frame.
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const auto& nals = frames[f];
    for (std::size_t k = 0; k < nals.size(); ++k)
      sender.send_nalu(nals[k], static_cast<std::uint32_t>(f * 3000), k + 1 == nals.size());
    sender.net.maybe_send_sender_report();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(FAILURES.load(), failures_before);
  std::this_thread::sleep_for(500ms);
  // ffmpeg's parser only ends a frame when the next one begins, so a few more
  // frames follow as filler; ffmpeg keeps the first kFrames decoded frames.
  const auto decoded_hashes = [](const std::string& text) {
    // framemd5 writes header lines starting with # and then one comma-separated line per frame
    // with the hash last; only the hash is kept, so differing timestamps do not matter in the
    // comparison.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(',') + 1));
    return out;
  };
  // Reads the file anew on every call, which lets the loops below poll it while ffmpeg is still
  // writing.
  const auto decoded = [&] { return decoded_hashes(wire_test::read_text(dir / "out.md5")).size(); };
  // The filler repeats the opening frames, which begin with a key frame and so need no earlier
  // picture. Timestamps carry on from the real stream: the first filler frame gets 60 * 3000 =
  // 180,000, after 177,000 for the last real one.
  for (std::size_t f = 0; f < 5 && decoded() < static_cast<std::size_t>(kFrames); ++f) {
    const auto& nals = frames[f];
    for (std::size_t k = 0; k < nals.size(); ++k)
      sender.send_nalu(nals[k], static_cast<std::uint32_t>((kFrames + f) * 3000), k + 1 == nals.size());
    std::this_thread::sleep_for(100ms);
  }
  const auto done_by = std::chrono::steady_clock::now() + 5s;
  while (decoded() < static_cast<std::size_t>(kFrames) && std::chrono::steady_clock::now() < done_by)
    std::this_thread::sleep_for(50ms);
  // ffmpeg may still be waiting for packets if too few frames were decoded, so it is stopped by
  // force and the checks below report what is missing.
  ffmpeg.signal(SIGKILL);
  ffmpeg.wait(5s);

  const std::string log = wire_test::read_text(dir / "ffmpeg.log");
  EXPECT_EQ(log.find("HMAC mismatch"), std::string::npos) << log;
  EXPECT_EQ(log.find("error while decoding"), std::string::npos) << log;
  // Every frame decodes to the same picture as the file decoded directly.
  ASSERT_EQ(wire_test::run_command({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i",
                                    (dir / "in.h264").string(), "-f", "framemd5", (dir / "ref.md5").string()},
                                   dir / "ref.log"),
            0);
  const auto got = decoded_hashes(wire_test::read_text(dir / "out.md5"));
  const auto want = decoded_hashes(wire_test::read_text(dir / "ref.md5"));
  // Without this count, two empty lists would compare equal and the test would pass with nothing
  // decoded.
  ASSERT_EQ(want.size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(got, want) << log;
  // A failed ASSERT returns before this point and leaves the directory with its logs in place.
  fs::remove_all(dir);
}
