// Encoded-frame sending over a real loopback socket, and preview messages.
#include <gtest/gtest.h>

#include "../wire/wire_test_util.hpp"
#include "capture/engine/frame_output.hpp"
#include "capture/state.hpp"
#include "capture/stats.hpp"

namespace cap = app_lib::capture;
namespace wire = app_lib::capture::wire;
using app_lib::capture::macos::build_preview_message;
using app_lib::capture::macos::send_encoded;
using app_lib::capture::macos::split_length_prefixed;
using app_lib::capture::macos::vt::EncodedFrame;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds the input format of send_encoded: a 4-byte big-endian length before each unit. {41, 1, 2,
// 3} becomes 00 00 00 04 41 01 02 03.
Bytes prefixed(const std::vector<Bytes>& nals) {
  Bytes out;
  for (auto& n : nals) {
    uint32_t l = uint32_t(n.size());
    out.insert(out.end(), {uint8_t(l >> 24), uint8_t(l >> 16), uint8_t(l >> 8), uint8_t(l)});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// One received datagram. For RTP the payload starts after the headers; for RTCP it is the whole
// datagram, and ts has no meaning because those bytes hold the sender's SSRC.
struct Packet {
  bool rtcp;
  bool marker;
  uint32_t ts;
  Bytes payload;
};

// A receiving socket on 127.0.0.1 and an RtpSender connected to it, on a manual clock.
class FrameOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dest = wire::SocketAddress::parse("127.0.0.1:" + std::to_string(rx_.port()));
    ASSERT_TRUE(dest.ok());
    auto sock = wire::UdpSocket::open_connected(dest.value(), true);
    ASSERT_TRUE(sock.ok());
    clock_ = std::make_shared<wire::ManualClock>();
    sender_ = std::make_unique<wire::RtpSender>(wire::PacedRtpSocket(sock.value(), 0x1234, 96, clock_));
    sender_->net.set_pacing_rate(100'000'000);
    // The preview state is global to the process, so each test starts by switching it off,
    // whatever an earlier test did.
    cap::PREVIEW_ACTIVE = false;
    cap::disable_preview();
  }
  void TearDown() override { cap::disable_preview(); }

  // Takes what has already arrived and stops at the first empty read. Packets are consumed, so a
  // later call sees just the newer ones; some tests call it merely to discard.
  std::vector<Packet> received() {
    std::vector<Packet> out;
    while (auto d = rx_.recv(std::chrono::milliseconds(0))) {
      const uint8_t* buf = d->data();
      const size_t n = d->size();
      Packet p;
      // The second byte of an RTCP sender report is its packet type, 200. In RTP the same byte
      // holds the marker bit and a 7-bit payload type, so type 96 gives 96 or, with the marker,
      // 224.
      p.rtcp = buf[1] == 200;
      p.marker = !p.rtcp && (buf[1] & 0x80);
      p.ts = uint32_t(buf[4]) << 24 | uint32_t(buf[5]) << 16 | uint32_t(buf[6]) << 8 | buf[7];
      // The fixed RTP header takes 12 bytes, and this sender puts 8 more in front of the payload.
      const size_t hdr = p.rtcp ? 0 : 20;
      p.payload.assign(buf + hdr, buf + n);
      out.push_back(std::move(p));
    }
    return out;
  }
  std::vector<Packet> media(const std::vector<Packet>& all) {
    std::vector<Packet> m;
    for (auto& p : all)
      if (!p.rtcp) m.push_back(p);
    return m;
  }

  // Capture times are given relative to the stream start, which makes the expected RTP timestamps
  // exact. The frame rate of 30 spaces the preview times 33,333 us apart.
  void send(Bytes data, bool key, wire::Duration after_start = 0ms) {
    send_encoded(*sender_, EncodedFrame(std::move(data), sender_->net.stream_start() + after_start, key), 30,
                 preview_seq_);
  }

  wire_test::LoopbackPeer rx_;
  std::shared_ptr<wire::ManualClock> clock_;
  std::unique_ptr<wire::RtpSender> sender_;
  // Passed to send_encoded by reference, which advances it for each preview message it builds.
  uint64_t preview_seq_ = 0;
};

// The low five bits of each first byte give the NAL unit type: 0x67 is 7 (SPS), 0x68 is 8 (PPS),
// 0x65 is 5 (IDR slice) and 0x41 is 1 (non-IDR slice).
const Bytes sps = {0x67, 0x42, 0xC0, 0x1F};
const Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes idr = {0x65, 0x88, 0x84, 0x00, 0x11};
const Bytes slice = {0x41, 0x9A, 0x02, 0x03};

TEST_F(FrameOutput, UnitsGoOutInOrderWithTheMarkerOnTheLastAndAReportAfterTheFirstFrame) {
  auto& st = cap::stats::NATIVE_STATS;
  // The counters are shared by the whole process, so the test compares differences and not
  // absolute values.
  const uint64_t bytes0 = st.bytes_sent, frames0 = st.frames_encoded, keys0 = st.keyframes_emitted;
  const Bytes a = {0x41, 1, 2, 3}, b = {0x41, 4, 5, 6, 7, 8};
  const Bytes data = prefixed({a, b});
  send(data, false, 1500ms);
  auto all = received();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].payload, a);
  EXPECT_FALSE(all[0].marker);
  EXPECT_EQ(all[1].payload, b);
  EXPECT_TRUE(all[1].marker);
  // Video RTP runs on a 90 kHz clock: 1.5 s * 90,000 = 135,000. Both units belong to one frame and
  // share the timestamp.
  EXPECT_EQ(all[0].ts, 135'000u);
  EXPECT_EQ(all[1].ts, 135'000u);
  EXPECT_TRUE(all[2].rtcp) << "a sender report follows the first frame";
  // A sender report without report blocks: 8 bytes of header and SSRC plus 20 bytes of sender
  // information.
  EXPECT_EQ(all[2].payload.size(), 28u);
  // The byte counter covers the frame data with its length prefixes, here 8 + 10 = 18 bytes, and
  // not the RTP headers.
  EXPECT_EQ(st.bytes_sent - bytes0, data.size());
  EXPECT_EQ(st.frames_encoded - frames0, 1u);
  EXPECT_EQ(st.keyframes_emitted - keys0, 0u);
  // Next report only after 2 whole seconds.
  clock_->advance(1900ms);
  send(prefixed({slice}), false);
  EXPECT_EQ(received().size(), 1u);
  clock_->advance(100ms);
  send(prefixed({slice}), true);
  auto next = received();
  ASSERT_EQ(next.size(), 2u);
  EXPECT_TRUE(next[1].rtcp);
  EXPECT_EQ(st.keyframes_emitted - keys0, 1u);
}

TEST_F(FrameOutput, CachedParameterSetsPrecedeAnIdrFrameThatCarriesNone) {
  send(prefixed({idr}), true);  // IDR while nothing is cached: alone
  auto first = media(received());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].payload, idr);

  send(prefixed({sps, pps, idr}), true);
  // A frame that carries its own parameter sets replaces the sender's cache with them.
  ASSERT_EQ(sender_->param_sets, (std::vector<Bytes>{sps, pps}));
  received();

  send(prefixed({slice}), true, 40ms);  // keyframe flag, but no IDR slice: no sets
  auto non_idr = media(received());
  ASSERT_EQ(non_idr.size(), 1u);
  EXPECT_EQ(non_idr[0].payload, slice);

  send(prefixed({idr}), true, 80ms);
  auto m = media(received());
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].payload, sps);
  EXPECT_EQ(m[1].payload, pps);
  EXPECT_EQ(m[2].payload, idr);
  EXPECT_FALSE(m[0].marker);
  EXPECT_FALSE(m[1].marker);
  EXPECT_TRUE(m[2].marker);
  // 80 ms * 90 = 7,200 ticks. The inserted sets take the timestamp of the frame they precede.
  EXPECT_EQ(m[0].ts, 7200u);
  EXPECT_EQ(m[2].ts, 7200u);
}

TEST_F(FrameOutput, MalformedLengthsNeverLoseTheFrame) {
  // A first length of 0: the whole data goes as one unit.
  const Bytes zero_first = {0, 0, 0, 0, 0x41, 1};
  send(zero_first, false);
  auto m = media(received());
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].payload, zero_first);
  // A second unit running past the end: only the first is sent.
  Bytes partial = prefixed({slice});
  // The second prefix claims 9 bytes where 2 remain.
  partial.insert(partial.end(), {0, 0, 0, 9, 0x41, 1});
  send(partial, false);
  m = media(received());
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].payload, slice);
  // The marker must move to the last unit really sent, or a receiver would keep waiting for the
  // end of the frame.
  EXPECT_TRUE(m[0].marker);
  // A frame captured before the stream started gets timestamp 0.
  send(prefixed({slice}), false, -5s);
  m = media(received());
  ASSERT_EQ(m.size(), 1u);
  // The time before the start is clamped; as an unsigned value a negative offset would wrap to a
  // huge timestamp.
  EXPECT_EQ(m[0].ts, 0u);
}

// Records the message before returning ok, so a send that reports failure still shows up in
// messages.
class RecordingChannel : public cap::PreviewChannel {
 public:
  bool send(std::span<const uint8_t> body) override {
    messages.emplace_back(body.begin(), body.end());
    return ok;
  }
  std::vector<Bytes> messages;
  bool ok = true;
};

TEST_F(FrameOutput, PreviewMessagesWhileThePreviewIsActive) {
  send(prefixed({slice}), false);  // preview off: no message, counter unchanged
  EXPECT_EQ(preview_seq_, 0u);
  auto ch = std::make_shared<RecordingChannel>();
  cap::enable_preview(ch);
  cap::take_request(cap::PREVIEW_FORCE_KEYFRAME);
  send(prefixed({sps, pps, idr}), true);
  send(prefixed({slice}), false);
  send(prefixed({slice}), false);
  ASSERT_EQ(ch->messages.size(), 3u);
  // Header layout: byte 1 is the key-frame flag and bytes 4 to 11 are the time in microseconds,
  // little-endian.
  const Bytes head0 = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(ch->messages[0].begin(), ch->messages[0].begin() + 12), head0);
  Bytes annexb;
  for (auto& n : {sps, pps, idr}) {
    annexb.insert(annexb.end(), {0, 0, 0, 1});
    annexb.insert(annexb.end(), n.begin(), n.end());
  }
  EXPECT_EQ(Bytes(ch->messages[0].begin() + 12, ch->messages[0].end()), annexb);
  // 33,333 and 66,666 microseconds, little-endian; key-frame byte 0.
  const Bytes head1 = {0, 0, 0, 0, 0x35, 0x82, 0, 0, 0, 0, 0, 0};
  const Bytes head2 = {0, 0, 0, 0, 0x6A, 0x04, 0x01, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(ch->messages[1].begin(), ch->messages[1].begin() + 12), head1);
  EXPECT_EQ(Bytes(ch->messages[2].begin(), ch->messages[2].begin() + 12), head2);
  // A failed send turns the preview off; later frames build nothing.
  ch->ok = false;
  send(prefixed({slice}), false);
  EXPECT_FALSE(cap::PREVIEW_ACTIVE.load());
  // The message whose send failed was still built and counted, so the counter goes from 3 to 4.
  // The next frame finds the preview off and leaves it there.
  EXPECT_EQ(preview_seq_, 4u);
  send(prefixed({slice}), false);
  EXPECT_EQ(ch->messages.size(), 4u);
  EXPECT_EQ(preview_seq_, 4u);
}

TEST(PreviewMessage, HeaderAndAnnexBPayload) {
  struct Row {
    const char* name;
    Bytes data;
    bool key;
    uint32_t fps;
    uint64_t seq;
    Bytes want;
  };
  // The time is seq * 1,000,000 / fps. Step 1 at 60 fps is 16,666 us, or 0x411A, stored as 1A 41.
  // With fps 0 taken as 1, step 2 is 2,000,000 us, or 0x1E8480.
  const Row rows[] = {
      {"60 fps step",
       prefixed({{0x41, 7}}),
       false,
       60,
       1,
       {0, 0, 0, 0, 0x1A, 0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x41, 7}},
      {"fps 0 counts as 1",
       prefixed({{0x41}}),
       true,
       0,
       2,
       {0, 1, 0, 0, 0x80, 0x84, 0x1E, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x41}},
      {"shorter than 4 bytes: empty payload", {1, 2}, false, 30, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"stops at a zero length",
       {0, 0, 0, 1, 0x41, 0, 0, 0, 0, 9},
       false,
       30,
       0,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x41}},
  };
  for (const auto& r : rows) EXPECT_EQ(build_preview_message(r.data, r.key, r.fps, r.seq), r.want) << r.name;
}

TEST(SplitLengthPrefixed, RangesAndFallbackSignal) {
  std::vector<std::pair<size_t, size_t>> ranges;
  EXPECT_TRUE(split_length_prefixed(prefixed({{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}}), ranges));
  // Ranges are begin and end offsets of the units without their prefixes. The first unit fills 4
  // to 8, the next prefix 8 to 12, and the second unit 12 to 18.
  EXPECT_EQ(ranges, (std::vector<std::pair<size_t, size_t>>{{4, 8}, {12, 18}}));
  EXPECT_FALSE(split_length_prefixed(Bytes{0, 0, 0}, ranges));
  // False means that not even one whole unit was found. send_encoded then sends the data as a
  // single unit, as MalformedLengthsNeverLoseTheFrame shows.
  EXPECT_FALSE(split_length_prefixed(Bytes{0, 0, 0, 5, 1}, ranges));
}

}  // namespace
