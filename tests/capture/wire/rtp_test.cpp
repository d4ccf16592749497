// The paced RTP socket and the H.264 packetizer, seen from a loopback receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "capture/wire/net.hpp"
#include "capture/wire/rtp.hpp"
#include "paced_socket_access.hpp"
#include "wire_test_util.hpp"

using namespace app_lib::capture::wire;
using namespace std::chrono_literals;
using wire_test::LoopbackPeer;
using Access = PacedRtpSocketTestAccess;

namespace {

// The sequence number sits in bytes 2 and 3, high byte first. Both operands promote to int before
// the shift, so the high byte is not lost.
std::uint16_t seq_of(const std::vector<std::uint8_t>& p) { return static_cast<std::uint16_t>((p[2] << 8) | p[3]); }
// Valid only for packets that carry the header extension: 12 fixed bytes, 4 bytes of extension
// header and the element's id and length bytes put the number at offset 18. Without the extension
// these two bytes are payload.
std::uint16_t tseq_of(const std::vector<std::uint8_t>& p) { return static_cast<std::uint16_t>((p[18] << 8) | p[19]); }
// The marker shares byte 1 with the payload type, which is why the tests mask with 0x7F when they
// want the type.
bool marker_of(const std::vector<std::uint8_t>& p) { return p[1] & 0x80; }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Neighbouring bytes differ, so a lost or shifted byte shows up when a test rebuilds the NAL unit.
// Byte 0 is replaced because the packetizer reads it as the NAL header; the default 0x65 is type 5
// with NRI 3.
std::vector<std::uint8_t> nal_of(std::size_t len, std::uint8_t first = 0x65) {
  std::vector<std::uint8_t> n(len);
  for (std::size_t i = 0; i < len; ++i) n[i] = static_cast<std::uint8_t>(i * 7 + 3);
  if (len) n[0] = first;
  return n;
}

// Members are initialised in declaration order and `sender` is built from both `peer` and `clock`,
// so it has to stay below them.
struct Rig {
  LoopbackPeer peer;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  RtpSender sender;
  explicit Rig(bool manual = true)
      : sender(PacedRtpSocket(wire_test::connect_to(peer), 0xABCD0001, 96,
                              manual ? std::shared_ptr<Clock>(clock) : system_clock())) {
    sender.net.set_pacing_rate(100'000'000);  // no pacing waits unless a test asks for them
  }
};

}  // namespace

TEST(WireRtpHeader, CarriesSequenceTimestampSsrcAndTransportWideExtension) {
  Rig rig;
  // The accessor yields the number the next packet will take, so it is read before the first send
  // and compared with the wire afterwards.
  const std::uint16_t first = Access::seq(rig.sender.net);
  EXPECT_NE(first, 0);
  rig.sender.send_nalu(nal_of(100), 90000, true);
  // Writing through the accessor puts the counter at the edge of its 16 bits: the next packet must
  // carry 65535 and the one after it 0.
  Access::seq(rig.sender.net) = 65535;
  rig.sender.send_nalu(nal_of(10), 93000, false);
  rig.sender.send_nalu(nal_of(10), 93000, true);
  auto got = rig.peer.drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(seq_of(got[0]), first);
  EXPECT_EQ(seq_of(got[1]), 65535);
  EXPECT_EQ(seq_of(got[2]), 0);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& p = got[i];
    // 0x90 is RTP version 2 (0x80) plus the extension bit (0x10).
    EXPECT_EQ(p[0], 0x90);
    EXPECT_EQ(p[1] & 0x7F, 96);
    EXPECT_EQ(be32(&p[8]), 0xABCD0001u);
    // Profile 0x1000 and a length of one 32-bit word, then element id 3 with 2 data bytes. The
    // data is the transport-wide number, which brings the header to 20 bytes.
    EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 12, p.begin() + 18),
              (std::vector<std::uint8_t>{0x10, 0x00, 0x00, 0x01, 0x03, 0x02}));
    // This counter is independent of the RTP sequence number: it runs 0, 1, 2 here although the
    // RTP number was moved to 65535 in between.
    EXPECT_EQ(tseq_of(p), i) << "transport-wide numbers start at 0";
  }
  EXPECT_EQ(be32(&got[0][4]), 90000u);
  EXPECT_TRUE(marker_of(got[0]));
  EXPECT_FALSE(marker_of(got[1]));
  EXPECT_TRUE(marker_of(got[2]));
  // The send history knows when each transport-wide number left, and its size.
  for (std::uint16_t t = 0; t < 3; ++t) {
    // The recorded size covers the whole datagram, header included: 120 bytes for the first packet
    // and 30 for the two others.
    const SentPacket e = rig.sender.net.sent_packet(t);
    ASSERT_TRUE(e.sent_at.has_value());
    EXPECT_EQ(e.transport_seq, t);
    EXPECT_EQ(e.size, got[t].size());
  }
}

TEST(WireRtpHeader, WithoutExtensionTheHeaderIsTwelveBytes) {
  Rig rig;
  // Id 0 turns the extension off. The packet is then 12 + 50 = 62 bytes, its first byte loses the
  // 0x10 bit, and no transport-wide number is used up, so the history has no send time for number
  // 0.
  Access::ext_id(rig.sender.net) = 0;
  rig.sender.send_nalu(nal_of(50), 1, true);
  auto got = rig.peer.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 62u);
  EXPECT_EQ(got[0][0], 0x80);
  EXPECT_FALSE(rig.sender.net.sent_packet(0).sent_at.has_value());
}

TEST(WireH264Packetizer, SplitsLargeNalUnitsIntoEvenFuAFragments) {
  // A NAL unit of up to 1,300 bytes travels whole. Above that its header byte is taken off and the
  // rest is spread over as few fragments of at most 1,298 bytes as possible, with sizes that
  // differ by at most one. For 2,598 bytes, 2,597 remain; two fragments hold 2,596, so three are
  // needed: 866, 866 and 865.
  struct Case {
    std::size_t nal_len;
    std::vector<std::size_t> fragments;  // empty: a single NAL unit packet
  } cases[] = {
      {1, {}},
      {1300, {}},
      {1301, {650, 650}},
      {2597, {1298, 1298}},
      {2598, {866, 866, 865}},
      {5000, {1250, 1250, 1250, 1249}},
  };
  for (const Case& c : cases) {
    for (bool marker : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.nal_len << " bytes, marker " << marker);
      Rig rig;
      const auto nal = nal_of(c.nal_len, 0x65);  // IDR, NRI 3
      rig.sender.send_nalu(nal, 4242, marker);
      auto got = rig.peer.drain();
      if (c.fragments.empty()) {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].size(), 20 + c.nal_len);
        EXPECT_EQ(std::vector<std::uint8_t>(got[0].begin() + 20, got[0].end()), nal);
        EXPECT_EQ(marker_of(got[0]), marker);
        continue;
      }
      ASSERT_EQ(got.size(), c.fragments.size());
      // The NAL header byte is not sent as such in a fragmented unit. Its NRI goes into the FU
      // indicator and its type into the FU header, so the rebuilt unit starts with the known byte
      // and takes payload from offset 22 on.
      std::vector<std::uint8_t> rebuilt = {nal[0]};
      for (std::size_t k = 0; k < got.size(); ++k) {
        const auto& p = got[k];
        EXPECT_EQ(p.size(), 20 + 2 + c.fragments[k]);
        // Header 20, FU bytes 2 and at most 1,298 bytes of data give the 1,320-byte ceiling.
        EXPECT_LE(p.size(), 1320u);
        // NRI 3 (0x60) combined with type 28, which marks an FU-A packet.
        EXPECT_EQ(p[20], 0x7C);
        // The low bits repeat NAL type 5. The start bit 0x80 is set on the first fragment, the end
        // bit 0x40 on the last, and neither in between.
        const std::uint8_t want_header = k == 0 ? 0x85 : (k + 1 == got.size() ? 0x45 : 0x05);
        EXPECT_EQ(p[21], want_header);
        // The marker ends a frame, so it may appear on the last fragment alone and only when the
        // caller asked for it.
        EXPECT_EQ(marker_of(p), marker && k + 1 == got.size());
        EXPECT_EQ(be32(&p[4]), 4242u);
        rebuilt.insert(rebuilt.end(), p.begin() + 22, p.end());
      }
      EXPECT_EQ(rebuilt, nal);
    }
  }
}

TEST(WireH264Packetizer, FuIndicatorKeepsNriAndClearsForbiddenBit) {
  Rig rig;
  rig.sender.send_nalu(nal_of(3000, 0xC1), 0, false);  // forbidden bit set, NRI 2, type 1
  auto got = rig.peer.drain();
  ASSERT_EQ(got.size(), 3u);
  // 0xC1 keeps its NRI bits (0x40) while the forbidden bit 0x80 is dropped, giving 0x5C.
  EXPECT_EQ(got[0][20], 0x40 | 28);
  EXPECT_EQ(got[0][21], 0x81);
  EXPECT_EQ(got[2][21], 0x41);
}

TEST(WirePacer, PacingRateTable) {
  // The pacer runs at 2.5 times the bitrate, worked out in whole bits before the division by 8:
  // 250,001 becomes 625,002 bits, or 78,125.25 bytes per second. The expected bursts equal 40 ms
  // at that rate, rounded down, except at 8 Mbit/s, where 100,000 bytes are cut to 63,000.
  struct Case {
    std::uint32_t bps;
    double rate_bytes, burst;
  } cases[] = {{2'500'000, 781'250, 31'250},
               {8'000'000, 2'500'000, 63'000},
               {250'001, 78'125.25, 3'125},
               {3, 0.875, 0}};  // 3 × 5 / 2 = 7 in integers
  for (const Case& c : cases) {
    Rig rig;
    rig.sender.net.set_pacing_rate(c.bps);
    EXPECT_DOUBLE_EQ(Access::pacer(rig.sender.net).rate().bytes_per_second(), c.rate_bytes) << c.bps;
    EXPECT_EQ(Access::pacer(rig.sender.net).burst().bytes(), static_cast<std::int64_t>(c.burst)) << c.bps;
    EXPECT_EQ(Access::pacing_bps(rig.sender.net), c.bps);
  }
}

TEST(WirePacer, OnItsOwnThreadTheSenderNeverWaitsForTheLink) {
  // 250 kbit/s paced at 2.5 times: 78 kB/s. A frame of 100 packets needs about
  // 1.7 s at that rate; the queue-time limit lets it take 250 ms.
  LoopbackPeer peer;
  // No manual clock here: send times are compared with steady_clock below, and the pacer needs
  // time that moves by itself.
  RtpSender sender(PacedRtpSocket(wire_test::connect_to(peer), 0xABCD0001, 96));
  PacedRtpSocket& net = sender.net;
  net.set_pacing_rate(250'000);
  net.start_pacer();
  // After the header byte 129,799 bytes remain, which at 1,298 per fragment makes exactly 100
  // packets.
  const auto nal = nal_of(100 * 1298);
  sender.send_nalu(nal, 0, true);
  const auto returned = std::chrono::steady_clock::now();
  EXPECT_TRUE(net.wait_pacer_empty(5s));
  std::vector<std::vector<std::uint8_t>> got;
  // A drain ends once the socket has been quiet for a while, and pacing leaves gaps, so one call
  // may not see the whole frame. An empty drain ends the loop, so lost packets fail the count
  // instead of hanging the test.
  while (got.size() < 100) {
    auto more = peer.drain(200ms);
    if (more.empty()) break;
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(got.size(), 100u);
  // A new socket numbers from 0, so 0 and 99 are the first and last packets of the frame.
  const SentPacket first = net.sent_packet(0), last = net.sent_packet(99);
  ASSERT_TRUE(first.sent_at && last.sent_at);
  EXPECT_GT(*last.sent_at, returned) << "the capture thread only queues; the pacer sends";
  EXPECT_GE(*last.sent_at - *first.sent_at, 150ms) << "paced, not sent at once";
  // Within the queue-time limit (with room for a late thread on a busy
  // machine), far below the 1.7 s the rate alone would take.
  EXPECT_LE(*last.sent_at - *first.sent_at, kMaxQueueTime + 500ms);
  net.stop_pacer();
  EXPECT_FALSE(Access::pacer(net).thread_running());
}

TEST(WireSendMedia, CountsPayloadForSenderReportsAndKeepsCleartextCopies) {
  Rig rig;
  PacedRtpSocket& net = rig.sender.net;
  const auto nal = nal_of(1300);
  const std::uint16_t s = Access::seq(net);
  rig.sender.send_nalu(nal, 0, true);
  EXPECT_EQ(Access::sr_packets(net), 1u);
  // Reports count payload alone, so the 20 header bytes that the stored copy includes are left
  // out.
  EXPECT_EQ(Access::sr_octets(net), 1300u);
  const auto* stored = Access::history(net).find(s);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->size(), 1320u);
  // This number maps to the same history slot as `s`. The lookup must compare the full sequence
  // number, or it would hand back the wrong packet.
  EXPECT_EQ(Access::history(net).find(static_cast<std::uint16_t>(s + 4096)), nullptr);
  // 4,096 packets later the slot belongs to the newer packet.
  for (int i = 0; i < 4096; ++i) {
    net.begin_packet(rig.sender.pkt, false, 0);
    rig.sender.pkt.push_back(1);
    net.send_media(rig.sender.pkt);
    // Emptying the receiver now and then keeps its socket buffer from filling during the 4,096
    // sends.
    if (i % 256 == 0) rig.peer.drain(1ms);
  }
  EXPECT_EQ(Access::history(net).find(s), nullptr);
  EXPECT_NE(Access::history(net).find(static_cast<std::uint16_t>(s + 4096)), nullptr);
}

TEST(WireSendMedia, SrtpPacketsAreAcceptedByLibsrtpAndFailuresAreLoggedSparingly) {
  wire_test::LogCapture logs;
  const auto key = wire_test::test_key(21);
  Rig rig;
  PacedRtpSocket& net = rig.sender.net;
  // RTX is configured before the keys are installed, and both the media and the RTX context are
  // then expected to exist, each bound to its own SSRC.
  net.set_rtx(0xABCD0002, 97);
  auto session = SrtpSession::create(wire_test::base64(key));
  ASSERT_TRUE(session.ok());
  rig.sender.enable_srtp(session.value());
  ASSERT_TRUE(Access::media_tx(net) && Access::rtx_tx(net));
  EXPECT_EQ(Access::media_tx(net)->ssrc(), 0xABCD0001u);
  EXPECT_EQ(Access::rtx_tx(net)->ssrc(), 0xABCD0002u);
  EXPECT_EQ(Access::rtx_tx(net)->roc(), 0u);

  const auto nal = nal_of(3000);
  rig.sender.send_nalu(nal, 77, true);
  auto got = rig.peer.drain();
  ASSERT_EQ(got.size(), 3u);
  wire_test::LibSrtp rx(key, wire_test::LibSrtp::Dir::inbound);
  std::vector<std::uint8_t> rebuilt = {nal[0]};
  for (auto& p : got) {
    // The 1,320-byte ceiling plus the 10-byte authentication tag.
    EXPECT_LE(p.size(), 1330u);
    ASSERT_EQ(rx.unprotect(p), srtp_err_status_ok);
    rebuilt.insert(rebuilt.end(), p.begin() + 22, p.end());
  }
  EXPECT_EQ(rebuilt, nal);

  // Packets of another SSRC fail protection: not sent, logged on #1 and #300.
  FAILURES.store(0);
  // The headers now carry SSRC 153 while the SRTP context stays bound to 0xABCD0001, so protection
  // refuses each packet.
  Access::ssrc(net) = 0x99;
  const std::uint16_t t_before = Access::transport_seq(net);
  for (int i = 0; i < 300; ++i) rig.sender.send_nalu(nal_of(20), 0, true);
  EXPECT_TRUE(rig.peer.drain(20ms).empty());
  EXPECT_EQ(FAILURES.load(), 300u);
  // The number is written into the header before protection runs, so a refused packet leaves a gap
  // in the transport-wide numbering and no entry in the send history.
  EXPECT_EQ(Access::transport_seq(net), static_cast<std::uint16_t>(t_before + 300)) << "numbers stay consumed";
  EXPECT_FALSE(net.sent_packet(t_before).sent_at.has_value());
  std::vector<std::string> lines;
  for (const auto& r : logs.records()) {
    if (r.text.find("SRTP failure") == std::string::npos) continue;
    EXPECT_EQ(r.target, "app_lib::capture::wire::net");
    EXPECT_EQ(r.level, framework::log::Level::Error);
    lines.push_back(r.text);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[NativeCapture] SRTP failure (#1): srtp tx context is for ssrc 2882338817, packet has 153");
  EXPECT_EQ(lines[1], "[NativeCapture] SRTP failure (#300): srtp tx context is for ssrc 2882338817, packet has 153");
}

TEST(WireSenderReport, FirstFrameThenEveryTwoWholeSecondsWithClockFieldsAndCounts) {
  Rig rig;
  PacedRtpSocket& net = rig.sender.net;
  rig.sender.send_nalu(nal_of(1300), 0, true);
  // Removes the media packet so that the next drain holds just the report.
  rig.peer.drain(5ms);
  rig.clock->advance(1500ms);
  ASSERT_TRUE(net.maybe_send_sender_report());
  auto sr = rig.peer.drain(20ms);
  ASSERT_EQ(sr.size(), 1u);
  const auto& p = sr[0];
  ASSERT_EQ(p.size(), 28u);
  // Version 2 with no report blocks, type 200, and a length of 6, counted in 32-bit words minus
  // one: 7 words are 28 bytes.
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.begin() + 4), (std::vector<std::uint8_t>{0x80, 0xC8, 0x00, 0x06}));
  EXPECT_EQ(be32(&p[4]), 0xABCD0001u);
  const NtpTime ntp = ntp_time(rig.clock->wall_now());
  EXPECT_EQ(be32(&p[8]), ntp.seconds);
  EXPECT_EQ(be32(&p[12]), ntp.fraction);
  EXPECT_EQ(be32(&p[16]), 135'000u) << "90 kHz time since the stream's start";
  EXPECT_EQ(be32(&p[20]), 1u);
  EXPECT_EQ(be32(&p[24]), 1300u);

  // The interval is measured from the previous report: 1,999 ms is still too early, and one more
  // millisecond reaches the two seconds.
  rig.clock->advance(1999ms);
  EXPECT_FALSE(net.maybe_send_sender_report());
  rig.clock->advance(1ms);
  EXPECT_TRUE(net.maybe_send_sender_report());
  EXPECT_EQ(rig.peer.drain(20ms).size(), 1u);
}

TEST(WireSenderReport, NtpAndRtpClockArithmetic) {
  // Times before 1970 are held at the Unix epoch, which is 2,208,988,800 seconds after the NTP
  // epoch of 1900.
  EXPECT_EQ(ntp_time(WallTime{} - std::chrono::seconds(5)).seconds, 2'208'988'800u);
  EXPECT_EQ(ntp_time(WallTime{} - std::chrono::seconds(5)).fraction, 0u);
  const NtpTime t = ntp_time(WallTime{} + std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(500));
  EXPECT_EQ(t.seconds, static_cast<std::uint32_t>(1'700'000'000ull + 2'208'988'800ull));
  // The fraction counts in units of 2^-32 seconds, so half a second is 2^31.
  EXPECT_EQ(t.fraction, 0x80000000u);
  EXPECT_EQ(rtp_ts_90k(std::chrono::milliseconds(1500)), 135'000u);
  EXPECT_EQ(rtp_ts_90k(-std::chrono::milliseconds(1)), 0u);
  // 47,722 s is 4,294,980,000 ticks, just past 2^32, so the timestamp wraps to 12,704. A negative
  // duration, by contrast, is held at 0.
  EXPECT_EQ(rtp_ts_90k(std::chrono::seconds(47'722)), static_cast<std::uint32_t>(47'722ull * 90'000ull));
}

TEST(WireSenderReport, WithSrtpGoesOutAsSrtcpThatLibsrtpAccepts) {
  const auto key = wire_test::test_key(22);
  Rig rig;
  auto session = SrtpSession::create(wire_test::base64(key));
  ASSERT_TRUE(session.ok());
  rig.sender.net.set_rtx(5, 97);
  rig.sender.enable_srtp(session.value());
  ASSERT_TRUE(rig.sender.net.maybe_send_sender_report());
  auto got = rig.peer.drain(20ms);
  ASSERT_EQ(got.size(), 1u);
  // 28 bytes of report, a 4-byte index word and a 10-byte tag. The word has its top bit set for
  // "encrypted" and carries index 0, as this is the first report.
  ASSERT_EQ(got[0].size(), 42u);
  EXPECT_EQ(be32(&got[0][28]), 0x80000000u);
  wire_test::LibSrtp rx(key, wire_test::LibSrtp::Dir::inbound);
  ASSERT_EQ(rx.unprotect_rtcp(got[0]), srtp_err_status_ok);
  EXPECT_EQ(got[0].size(), 28u);
}
