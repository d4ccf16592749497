// The whole video path against real peers: the capture loop captures the X
// display (Xvfb) on which the test draws known colours, encodes, and sends
// SRTP through a loopback relay to ffmpeg, which decodes it with the keys from
// an SDP. The relay also decrypts its copies with libsrtp2, and the test answers
// as the media server would: a PLI brings a key frame, a NACK a retransmission
// on the RTX stream.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "../wire/wire_test_util.hpp"
#include "capture/engine/capture_loop.hpp"
#include "capture/engine/screen_stream.hpp"
#include "capture/state.hpp"
#include "capture/stats.hpp"
#include "capture/wire/net.hpp"

namespace cap = app_lib::capture;
namespace macos = app_lib::capture::macos;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSsrc = 0x11223344;
constexpr uint32_t kRtxSsrc = 0x55667788;
constexpr uint32_t kW = 640, kH = 360;

// A full-screen window whose background the test paints.
class Painter {
 public:
  // The attribute values must follow the order of the mask bits: background pixel 0 first, then
  // override-redirect 1, which keeps a window manager from placing or decorating the window.
  Painter() {
    c_ = xcb_connect(nullptr, nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    win_ = xcb_generate_id(c_);
    const uint32_t values[] = {0, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, screen_->root, 0, 0, screen_->width_in_pixels,
                      screen_->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, win_);
    xcb_flush(c_);
  }
  ~Painter() { xcb_disconnect(c_); }
  bool ok() const { return !xcb_connection_has_error(c_); }
  void paint(uint32_t rgb) {
    // A new background pixel does not repaint what is already on screen. The clear that follows
    // does: with width and height 0 it reaches from the origin to the window's far edges and fills
    // them with the new colour.
    xcb_change_window_attributes(c_, win_, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(c_, 0, win_, 0, 0, 0, 0);
    xcb_aux_sync();
  }

 private:
  // A round trip to the server: the reply arrives only after the earlier requests on this
  // connection have been processed, so paint returns with the colour drawn. The reply is heap
  // memory that the caller must free.
  void xcb_aux_sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  xcb_window_t win_;
};

struct Copy {
  uint32_t ssrc;
  uint8_t pt;
  uint16_t seq;
  Bytes payload;  // decrypted, after the header
  std::chrono::steady_clock::time_point at;
};

// Sits between the capture and ffmpeg: forwards the media stream and its
// sender reports, keeps decrypted copies, and sends RTCP back to the capture.
class Relay {
 public:
  // The keys are named from the capture's side: it encrypts with send_key, so the relay decrypts
  // with that one and protects its RTCP with recv_key. The thread starts last, once the address it
  // forwards to is filled in.
  Relay(const Bytes& send_key, const Bytes& recv_key, uint16_t ffmpeg_port)
      : decrypt_(send_key, wire_test::LibSrtp::Dir::inbound), encrypt_(recv_key, wire_test::LibSrtp::Dir::outbound) {
    ffmpeg_.sin_family = AF_INET;
    ffmpeg_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ffmpeg_.sin_port = htons(ffmpeg_port);
    thread_ = std::thread([this] { run(); });
  }
  // The thread sees the flag after its current receive, which waits at most 20 ms.
  ~Relay() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return in_.port(); }

  std::vector<Copy> copies() {
    std::lock_guard lock(mu_);
    return copies_;
  }
  // Protects `rtcp` as SRTCP with the capture's receive key and sends it to the capture.
  bool send_rtcp(Bytes rtcp) {
    std::lock_guard lock(mu_);
    // The capture's address is learned from its first datagram, so nothing can be sent back before
    // one has arrived.
    if (!capture_known_) return false;
    if (encrypt_.protect_rtcp(rtcp) != srtp_err_status_ok) return false;
    in_.send_to(capture_, rtcp);
    return true;
  }

 private:
  void run() {
    while (!stop_) {
      sockaddr_in from{};
      auto d = in_.recv(20ms, &from);
      if (!d || d->size() < 12) continue;
      {
        std::lock_guard lock(mu_);
        capture_ = from;
        capture_known_ = true;
      }
      const uint8_t b1 = (*d)[1];
      // RTP and RTCP share one port, so the second byte tells them apart. Media with payload type
      // 96 gives 96, or 224 with the marker bit, and RTX gives 97 or 225, all outside 200 to 206.
      const bool rtcp = b1 >= 200 && b1 <= 206;
      if (rtcp) {
        out_.send_to(ffmpeg_, *d);
        continue;
      }
      // Packets are forwarded still encrypted, since ffmpeg decrypts them itself. RTX packets are
      // held back because the SDP describes payload type 96 alone.
      if ((b1 & 0x7F) == 96) out_.send_to(ffmpeg_, *d);
      // Unprotecting rewrites the buffer in place, so it works on a copy.
      Bytes clear = *d;
      std::lock_guard lock(mu_);
      if (decrypt_.unprotect(clear) != srtp_err_status_ok) continue;
      // The header length is computed per packet because RTP headers vary with CSRCs and
      // extensions. Without that, the payload comparison for the retransmission could include
      // header bytes.
      const size_t hdr = app_lib::capture::wire::PacedRtpSocket::rtp_header_len(clear);
      Copy c;
      c.ssrc = uint32_t(clear[8]) << 24 | uint32_t(clear[9]) << 16 | uint32_t(clear[10]) << 8 | clear[11];
      c.pt = clear[1] & 0x7F;
      c.seq = uint16_t(clear[2] << 8 | clear[3]);
      c.payload.assign(clear.begin() + ptrdiff_t(hdr), clear.end());
      c.at = std::chrono::steady_clock::now();
      copies_.push_back(std::move(c));
    }
  }

  wire_test::LoopbackPeer in_, out_;
  sockaddr_in ffmpeg_{};
  wire_test::LibSrtp decrypt_, encrypt_;
  std::mutex mu_;
  std::vector<Copy> copies_;
  sockaddr_in capture_{};
  bool capture_known_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The NAL unit type a media packet starts (FU-A: of its first fragment), or -1.
int starting_nal_type(const Bytes& payload) {
  if (payload.empty()) return -1;
  const int type = payload[0] & 0x1F;
  if (type != 28) return type;
  // Type 28 is an FU-A fragment, whose second byte holds the start bit and the real type. 0x85
  // gives 5, while the later fragment 0x05 gives -1, so a key-frame slice split over many packets
  // counts once.
  if (payload.size() < 2 || !(payload[1] & 0x80)) return -1;
  return payload[1] & 0x1F;
}

// The length field counts 32-bit words less one: a 12-byte PLI passes 2 and a 16-byte NACK passes
// 3. The 0x80 is RTP version 2.
Bytes rtcp_header(uint8_t count_or_fmt, uint8_t type, uint16_t words) {
  return {uint8_t(0x80 | count_or_fmt), type, uint8_t(words >> 8), uint8_t(words), 0, 0, 0, 1 /* sender ssrc */};
}
void put32(Bytes& b, uint32_t v) {
  b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

struct Rgb {
  int r, g, b;
};
// Decoded frames are scaled down to this size for the check.
constexpr size_t kOutW = 64, kOutH = 36;

// A point a quarter into the picture (the pointer sits at the centre of the screen).
Rgb sample(const std::string& raw, size_t frame) {
  // A frame takes 64 * 36 * 3 = 6912 bytes. The point is row 9, column 16, so its offset within a
  // frame is (9 * 64 + 16) * 3 = 1776, and in frame 1 it is 8688.
  const size_t off = frame * kOutW * kOutH * 3 + (kOutH / 4 * kOutW + kOutW / 4) * 3;
  return {uint8_t(raw[off]), uint8_t(raw[off + 1]), uint8_t(raw[off + 2])};
}
// Scaling, lossy coding and colour conversion shift the values a little, so each channel may be
// off by up to 24. Red and blue stay far apart at that tolerance.
bool near(Rgb a, Rgb b) { return std::abs(a.r - b.r) < 25 && std::abs(a.g - b.g) < 25 && std::abs(a.b - b.b) < 25; }

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 4000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

TEST(VideoPath, CapturedColoursDecodeAtFfmpegAndPliAndNackAreAnswered) {
  Painter painter;
  ASSERT_TRUE(painter.ok());
  // Painted before the capture starts, so the recording opens with red.
  painter.paint(0xC81E1E);  // red

  const fs::path dir = wire_test::make_temp_dir("video-path");
  const Bytes send_key = wire_test::test_key(7), recv_key = wire_test::test_key(9);
  const uint16_t ffmpeg_port = wire_test::free_port_pair();
  ASSERT_NE(ffmpeg_port, 0);
  // The temporary stream closes at the end of this statement, so the SDP is complete on disk
  // before ffmpeg opens it. The inline key is send_key, the one the capture encrypts with.
  std::ofstream(dir / "in.sdp") << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=share\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                << "m=video " << ffmpeg_port << " RTP/SAVP 96\r\n"
                                << "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=rtcp-mux\r\n"
                                << "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" << wire_test::base64(send_key)
                                << "\r\n";
  // The passthrough mode keeps ffmpeg from duplicating or dropping frames to hold a constant rate,
  // so the frames counted at the end are those it decoded.
  wire_test::Child ffmpeg({"ffmpeg", "-hide_banner", "-loglevel", "info", "-y", "-protocol_whitelist",
                           "file,udp,rtp,srtp", "-i", (dir / "in.sdp").string(), "-fps_mode", "passthrough", "-vf",
                           "scale=64:36", "-f", "rawvideo", "-pix_fmt", "rgb24", (dir / "out.rgb").string()},
                          dir / "ffmpeg.log");
  const auto ready_by = std::chrono::steady_clock::now() + 10s;
  // Datagrams sent before ffmpeg has bound its port would be lost, and with them the key frame
  // that decoding starts from.
  while (!wire_test::udp_port_taken(ffmpeg_port) && std::chrono::steady_clock::now() < ready_by)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(wire_test::udp_port_taken(ffmpeg_port)) << wire_test::read_text(dir / "ffmpeg.log");

  Relay relay(send_key, recv_key, ffmpeg_port);
  auto targets = macos::sck::enumerate_targets();
  ASSERT_FALSE(targets.empty());

  macos::CaptureRequest req;
  req.target_id = targets[0].id;
  req.ip = "127.0.0.1";
  req.port = relay.port();
  req.ssrc = kSsrc;
  req.payload_type = 96;
  req.bitrate_bps = 2'000'000;
  req.max_width = kW;
  req.max_height = kH;
  req.fps = 30;
  req.rtx = macos::RtxConfig{kRtxSsrc, 97};
  req.srtp_keys = macos::SrtpKeyPair{wire_test::base64(send_key), wire_test::base64(recv_key)};
  req.generation = cap::begin_generation(cap::CaptureKind::Video);
  std::atomic<int> events{0};
  req.emit = [&](std::string_view, const nlohmann::json&) -> std::optional<std::string> {
    ++events;
    return std::nullopt;
  };
  cap::STREAM_WATCHERS = cap::kNoWatcherCount;
  // The thread works on its own copy of the request, but stop is a pointer that both copies share,
  // so setting it through req below still ends the loop.
  std::thread capture([req] { macos::capture_thread_main(req); });

  std::this_thread::sleep_for(2500ms);
  painter.paint(0x1E1EC8);  // blue
  std::this_thread::sleep_for(2500ms);

  auto& st = cap::stats::NATIVE_STATS;
  EXPECT_TRUE(st.active());
  EXPECT_TRUE(st.srtp_on.load());
  EXPECT_EQ(st.width.load(), kW);
  EXPECT_EQ(st.height.load(), kH);

  // PLI: a key frame follows.
  const auto idr_count = [&](std::chrono::steady_clock::time_point after) {
    // Only packets recorded after the given time count, so the key frame that opened the stream
    // cannot pass for an answer to the PLI.
    int n = 0;
    for (const auto& c : relay.copies())
      if (c.ssrc == kSsrc && c.at > after && starting_nal_type(c.payload) == 5) ++n;
    return n;
  };
  const uint64_t pli_before = st.pli.load();
  // Taken before the PLI is sent, so a quick answer is not missed.
  const auto pli_at = std::chrono::steady_clock::now();
  Bytes pli = rtcp_header(1, 206, 2);
  put32(pli, kSsrc);
  ASSERT_TRUE(relay.send_rtcp(pli));
  EXPECT_TRUE(eventually([&] { return idr_count(pli_at) >= 1; })) << "a key frame after the PLI";
  EXPECT_EQ(st.pli.load(), pli_before + 1);

  // NACK for a media packet that went out: it comes back on the RTX stream,
  // its payload the original sequence number followed by the original payload.
  auto copies = relay.copies();
  const Copy* wanted = nullptr;
  for (auto it = copies.rbegin(); it != copies.rend(); ++it)
    if (it->ssrc == kSsrc) {
      wanted = &*it;
      break;
    }
  ASSERT_NE(wanted, nullptr);
  const uint64_t rtx_before = st.rtx_pkts.load();
  Bytes nack = rtcp_header(1, 205, 3);
  put32(nack, kSsrc);
  // The lost packet's sequence number comes first, then an empty bitmask for the 16 packets after
  // it. Exactly one packet is requested, which is why rtx_pkts must rise by exactly one.
  nack.insert(nack.end(), {uint8_t(wanted->seq >> 8), uint8_t(wanted->seq), 0, 0});
  ASSERT_TRUE(relay.send_rtcp(nack));
  const auto retransmitted = [&] {
    for (const auto& c : relay.copies()) {
      if (c.ssrc != kRtxSsrc || c.pt != 97 || c.payload.size() < 2) continue;
      // For an original sequence number 0x1234 the RTX payload starts with the bytes 0x12 and
      // 0x34, and the rest must equal the first transmission byte for byte.
      const uint16_t osn = uint16_t(c.payload[0] << 8 | c.payload[1]);
      if (osn == wanted->seq && Bytes(c.payload.begin() + 2, c.payload.end()) == wanted->payload) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(retransmitted));
  EXPECT_EQ(st.rtx_pkts.load(), rtx_before + 1);

  req.stop->store(true);
  // Joining first means the event count and the stored error are final when they are checked.
  capture.join();
  EXPECT_EQ(events.load(), 0);
  EXPECT_EQ(cap::read_error(cap::CaptureKind::Video), std::nullopt);
  // On SIGINT ffmpeg finishes its output and exits, so the raw file is read only after the wait.
  ffmpeg.signal(SIGINT);
  ffmpeg.wait(5s);

  const std::string log = wire_test::read_text(dir / "ffmpeg.log");
  EXPECT_EQ(log.find("HMAC mismatch"), std::string::npos) << log;
  const std::string raw = wire_test::read_text(dir / "out.rgb");
  // The integer division ignores an incomplete frame at the end of the file.
  const size_t frames = raw.size() / (kOutW * kOutH * 3);
  ASSERT_GE(frames, 20u) << log;
  // Setting first_blue to frames means "no blue yet", as no index reaches it. Any red frame after
  // the first blue one then fails the order check.
  size_t red = 0, blue = 0, first_blue = frames;
  for (size_t f = 0; f < frames; ++f) {
    const Rgb c = sample(raw, f);
    if (near(c, {200, 30, 30})) {
      ++red;
      EXPECT_EQ(first_blue, frames) << "red after blue at frame " << f;
    } else if (near(c, {30, 30, 200})) {
      ++blue;
      first_blue = std::min(first_blue, f);
    }
  }
  EXPECT_GE(red, 10u) << "decoded frames: " << frames << "\n" << log;
  EXPECT_GE(blue, 10u) << "decoded frames: " << frames << "\n" << log;
  // Frames that match neither colour may make up at most a tenth: of 100 frames, 90 must be red or
  // blue. Multiplying both sides avoids the rounding of a division.
  EXPECT_GE((red + blue) * 10, frames * 9) << "nearly every decoded frame shows a drawn colour";
  fs::remove_all(dir);
}

}  // namespace
