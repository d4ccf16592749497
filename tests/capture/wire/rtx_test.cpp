// NACK answers over RTX, seen by a loopback feedback peer of our own that uses
// libsrtp2 to read our SRTP and to protect its SRTCP.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "capture/wire/net.hpp"
#include "capture/wire/rtp.hpp"
#include "paced_socket_access.hpp"
#include "wire_test_util.hpp"

using namespace app_lib::capture::wire;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Access = PacedRtpSocketTestAccess;

namespace {

// RTX runs as a stream of its own, so it needs an SSRC and a payload type different from the
// video's; the tests tell the two streams apart by them.
constexpr std::uint32_t kVideo = 0x5EED0001, kRtxSsrc = 0x5EED0002;
constexpr std::uint8_t kPt = 96, kRtxPt = 97;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
// RTP and RTCP fields are big-endian, so the high byte is appended first whatever the host's byte
// order. put32 builds on this by writing the high half first.
void put16(Bytes& b, std::uint16_t v) {
  b.insert(b.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

// The media server's side: reads our SRTP, drops what it is told to, and
// answers with SRTCP feedback.
class FeedbackPeer {
 public:
  // Each direction has its own key: `rx_` opens what the sender under test protects, and `tx_`
  // protects the feedback that the sender opens with its receive key.
  FeedbackPeer(const Bytes& our_send_key, const Bytes& its_key)
      : rx_(our_send_key, wire_test::LibSrtp::Dir::inbound), tx_(its_key, wire_test::LibSrtp::Dir::outbound) {}

  wire_test::LoopbackPeer sock;

  // Everything that arrived, unprotected; fails the test on an SRTP error.
  std::vector<Bytes> receive(std::chrono::milliseconds quiet = 50ms) {
    std::vector<Bytes> out;
    for (auto& d : sock.drain(quiet)) {
      // The check does not stop the loop, so a datagram that fails is still returned and the
      // caller's counts stay meaningful.
      EXPECT_EQ(rx_.unprotect(d), srtp_err_status_ok);
      out.push_back(std::move(d));
    }
    return out;
  }

  // One SRTCP compound: generic NACKs for `lost` (PID/BLP pairs) and a PLI or FIR.
  void send_feedback(const sockaddr_in& to, const std::vector<std::uint16_t>& lost,
                     std::optional<std::uint8_t> psfb_fmt) {
    // An empty receiver report opens the compound: version 2, type 201, length 1, so 8 bytes with
    // the SSRC that follows.
    Bytes rr = {0x80, 0xC9, 0x00, 0x01};
    put32(rr, 0xFEED0000);
    Bytes p = rr;
    if (!lost.empty()) {
      Bytes fci;
      // The set removes duplicates and sorts the numbers, so the smallest one left becomes the
      // next PID.
      std::set<std::uint16_t> todo(lost.begin(), lost.end());
      while (!todo.empty()) {
        const std::uint16_t pid = *todo.begin();
        todo.erase(todo.begin());
        std::uint16_t blp = 0;
        // Bit k of the BLP stands for PID + k + 1, with the sum wrapped to 16 bits. For losses at
        // s + 3, s + 7 and s + 29, the first pair has PID s + 3 and BLP 0x0008; s + 29 is more
        // than 16 away and gets a pair of its own with BLP 0.
        for (int k = 0; k < 16; ++k)
          if (todo.erase(static_cast<std::uint16_t>(pid + k + 1))) blp |= static_cast<std::uint16_t>(1u << k);
        put16(fci, pid);
        put16(fci, blp);
      }
      // Version 2 with format 1, the generic NACK, in a transport feedback packet of type 205.
      p.insert(p.end(), {0x81, 205});
      // RTCP lengths are 32-bit words minus one: the header word is the one left out, the two
      // SSRCs give 2, and each PID/BLP pair adds 1.
      put16(p, static_cast<std::uint16_t>(2 + fci.size() / 4));
      put32(p, 0xFEED0000);
      put32(p, kVideo);
      p.insert(p.end(), fci.begin(), fci.end());
    }
    if (psfb_fmt) {
      // Payload-specific feedback is type 206, with format 1 for a PLI and 4 for a FIR.
      p.insert(p.end(), {static_cast<std::uint8_t>(0x80 | *psfb_fmt), 206});
      const bool fir = *psfb_fmt == 4;
      put16(p, fir ? 4 : 2);
      put32(p, 0xFEED0000);
      // A FIR leaves the media SSRC field at 0 and names its target in the entry that follows.
      // That entry is two words longer, hence length 4 instead of 2.
      put32(p, fir ? 0 : kVideo);
      if (fir) {
        put32(p, kVideo);
        // The top byte is the FIR command's sequence number, here 1; the other three are reserved.
        put32(p, 0x01000000);
      }
    }
    EXPECT_EQ(tx_.protect_rtcp(p), srtp_err_status_ok);
    sock.send_to(to, p);
  }

 private:
  wire_test::LibSrtp rx_;
  wire_test::LibSrtp tx_;
};

// The sender under test, with its clock and socket kept reachable. `rtp` is built from both and
// must therefore be declared after them; tests also use `socket` to learn the address that
// feedback goes to.
struct Sender {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<UdpSocket> socket;
  RtpSender rtp;
  Sender(FeedbackPeer& peer, const Bytes& send_key, const Bytes& recv_key, bool with_rtx = true, bool with_srtp = true)
      : socket(wire_test::connect_to(peer.sock)), rtp(PacedRtpSocket(socket, kVideo, kPt, clock)) {
    rtp.net.set_pacing_rate(2'000'000);
    rtp.net.set_rtx_budget(2'000'000);
    // This comes before enable_srtp so that the RTX stream is already known when the contexts are
    // set up.
    if (with_rtx) rtp.net.set_rtx(kRtxSsrc, kRtxPt);
    if (with_srtp) {
      rtp.enable_srtp(SrtpSession::create(wire_test::base64(send_key)).value());
      // Incoming SRTCP is opened with the peer's key, not with the key that protects our own
      // packets.
      rtp.net.set_srtcp_rx(SrtpSession::create(wire_test::base64(recv_key)).value());
    }
  }
  // One "frame" of `n` NAL units of `size` bytes; returns their sequence numbers.
  std::vector<std::uint16_t> send_frame(int n, std::size_t size, std::uint32_t ts) {
    std::vector<std::uint16_t> seqs;
    for (int i = 0; i < n; ++i) {
      // The fill byte changes with the timestamp and the index, so neighbouring packets of a frame
      // have different payloads and a wrong retransmission is noticed.
      Bytes nal(size, static_cast<std::uint8_t>(ts + i));
      nal[0] = 0x41;
      // Recorded before the send, while the counter still shows the number about to be used. One
      // number per NAL unit is right only while `size` is at most 1,300; a larger unit would be
      // split and use several.
      seqs.push_back(Access::seq(rtp.net));
      rtp.send_nalu(nal, ts, i + 1 == n);
    }
    return seqs;
  }
  RtcpFeedback read_feedback() {
    RtcpFeedback fb;
    // The deadline runs on real time because the datagram crosses a real socket; the manual clock
    // would not move while this loop waits. When the second is over, the feedback is returned as
    // it is, possibly empty.
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < end) {
      rtp.net.receive_rtcp(fb);
      // Stops at the first sign of a result, be it a NACK, a key-frame request or a dropped
      // datagram, so that a rejected packet does not cost the full wait.
      if (!fb.nacks.empty() || fb.keyframe_request || fb.srtcp_drops) break;
      std::this_thread::sleep_for(2ms);
    }
    return fb;
  }
};

}  // namespace

TEST(WireRtx, NackedPacketsComeBackOverRtxWithTheirOriginalSequenceNumbers) {
  const Bytes send_key = wire_test::test_key(50), recv_key = wire_test::test_key(51);
  FeedbackPeer peer(send_key, recv_key);
  Sender s(peer, send_key, recv_key);
  std::vector<std::uint16_t> seqs;
  for (std::uint32_t f = 0; f < 5; ++f) {
    auto fs = s.send_frame(6, 900, f * 3000);
    seqs.insert(seqs.end(), fs.begin(), fs.end());
  }
  std::map<std::uint16_t, Bytes> kept;  // what the peer got, by sequence number
  for (auto& p : peer.receive()) kept[be16(&p[2])] = p;
  ASSERT_EQ(kept.size(), seqs.size());
  // The peer "loses" three packets, one of them twice reported, and asks for a key frame.
  const std::vector<std::uint16_t> lost = {seqs[3], seqs[7], seqs[29]};
  peer.send_feedback(wire_test::local_of(*s.socket), lost, 1);
  RtcpFeedback fb = s.read_feedback();
  EXPECT_EQ(fb.srtcp_drops, 0u);
  EXPECT_TRUE(fb.keyframe_request);
  ASSERT_EQ(fb.nacks, lost);
  fb.nacks.push_back(seqs[7]);  // a second report of the same packet in the pass

  // Both counters are read before the answer, as the retransmissions must continue from exactly
  // these values.
  const std::uint16_t rtx_seq0 = Access::rtx(s.rtp.net)->rtx_seq;
  const std::uint16_t tseq0 = Access::transport_seq(s.rtp.net);
  const RtxSent sent = s.rtp.net.answer_nacks(fb, 2'000'000);
  // The packet reported twice is also sent twice: duplicates within a pass are not merged.
  EXPECT_EQ(sent.packets, 4u);
  auto rtx = peer.receive();
  ASSERT_EQ(rtx.size(), 4u);
  std::uint64_t bytes_on_wire = 0;
  for (std::size_t i = 0; i < rtx.size(); ++i) {
    const Bytes& p = rtx[i];
    bytes_on_wire += p.size() + kSrtpTagLen;  // libsrtp stripped the tag
    const std::uint16_t osn = fb.nacks[i];
    const Bytes& orig = kept.at(osn);
    EXPECT_EQ(p[1] & 0x7F, kRtxPt);
    EXPECT_EQ(p[1] & 0x80, orig[1] & 0x80) << "marker as stored";
    EXPECT_EQ(be16(&p[2]), static_cast<std::uint16_t>(rtx_seq0 + i));
    EXPECT_EQ(be32(&p[4]), be32(&orig[4]));
    EXPECT_EQ(be32(&p[8]), kRtxSsrc);
    EXPECT_EQ(be16(&p[18]), static_cast<std::uint16_t>(tseq0 + i)) << "fresh transport-wide number";
    // An RTX packet is the 20-byte header, then the original sequence number in 2 bytes, then the
    // original payload. The payload therefore starts at 22 here and at 20 in the original.
    EXPECT_EQ(be16(&p[20]), osn);
    EXPECT_EQ(Bytes(p.begin() + 22, p.end()), Bytes(orig.begin() + 20, orig.end()));
    const SentPacket h = s.rtp.net.sent_packet(static_cast<std::uint16_t>(tseq0 + i));
    EXPECT_TRUE(h.sent_at.has_value());
    // The history counts bytes as they left the socket, so the authentication tag is part of the
    // size.
    EXPECT_EQ(h.size, p.size() + kSrtpTagLen);
  }
  EXPECT_EQ(sent.bytes, bytes_on_wire);

  // A FIR is a key-frame request too; a forged datagram is counted, not parsed.
  peer.send_feedback(wire_test::local_of(*s.socket), {}, 4);
  EXPECT_TRUE(s.read_feedback().keyframe_request);
  // Forty bytes of 0x81 pass for RTP version 2 but carry no valid authentication tag.
  peer.sock.send_to(wire_test::local_of(*s.socket), Bytes(40, 0x81));
  RtcpFeedback forged = s.read_feedback();
  EXPECT_EQ(forged.srtcp_drops, 1u);
  EXPECT_FALSE(forged.keyframe_request);
}

TEST(WireRtx, BudgetAllowsFortySixFullPacketsPerSecondAtTwoMegabits) {
  const Bytes send_key = wire_test::test_key(52), recv_key = wire_test::test_key(53);
  FeedbackPeer peer(send_key, recv_key);
  Sender s(peer, send_key, recv_key);
  std::vector<std::uint16_t> seqs;
  for (std::uint32_t f = 0; f < 10; ++f) {
    auto fs = s.send_frame(6, 1298, f * 3000);  // 1,318-byte packets: 1,330 on the wire as RTX
    seqs.insert(seqs.end(), fs.begin(), fs.end());
    peer.receive(5ms);
  }
  peer.receive();
  RtcpFeedback fb;
  // The list is filled by hand, so this test exercises the budget without sending feedback through
  // the socket.
  fb.nacks = seqs;  // 60 packets
  const RtxSent first = s.rtp.net.answer_nacks(fb, 2'000'000);
  // A quarter of the 2 Mbit/s video rate. Each packet takes 1,330 × 8 = 10,640 bits, so 46 use
  // 489,440 and a 47th would reach 500,080, just over the limit.
  EXPECT_EQ(Access::rtx_budget_bits(s.rtp.net), 500'000u);
  EXPECT_EQ(first.packets, 46u);
  EXPECT_EQ(first.bytes, 46u * 1330u);
  auto got = peer.receive();
  ASSERT_EQ(got.size(), 46u);
  // Packets are answered in the order of the NACK list, so when the budget runs out it is the tail
  // that goes without.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(be16(&got[i][20]), seqs[i]);

  // Still inside the window: nothing more goes out.
  fb.nacks = {seqs[50]};
  // 10,560 bits are left in the window, 80 fewer than one more packet needs.
  EXPECT_EQ(s.rtp.net.answer_nacks(fb, 2'000'000).packets, 0u);
  // A second later the window starts again.
  s.clock->advance(1s);
  EXPECT_EQ(s.rtp.net.answer_nacks(fb, 2'000'000).packets, 1u);
  EXPECT_EQ(peer.receive().size(), 1u);
  // Low bitrates still get 300,000 bits per window.
  s.clock->advance(1s);
  fb.nacks = seqs;
  // A quarter of 400,000 would be 100,000 bits, so the lower bound of 300,000 applies; a 29th
  // packet would take the total to 308,560.
  EXPECT_EQ(s.rtp.net.answer_nacks(fb, 400'000).packets, 28u);  // 28 × 1,330 × 8 = 297,920
  EXPECT_EQ(Access::rtx_budget_bits(s.rtp.net), 300'000u);
}

TEST(WireRtx, WithoutRtxOrSrtpTheRetransmissionRepeatsThePacketAndCountsInReports) {
  const Bytes unused = wire_test::test_key(54);
  FeedbackPeer peer(unused, unused);
  Sender s(peer, unused, unused, /*with_rtx=*/false, /*with_srtp=*/false);
  const auto seqs = s.send_frame(3, 500, 9000);
  auto original = peer.sock.drain(50ms);
  ASSERT_EQ(original.size(), 3u);
  // Taken after the original frame so that the retransmission's share can be told apart.
  const std::uint32_t packets = Access::sr_packets(s.rtp.net), octets = Access::sr_octets(s.rtp.net);
  RtcpFeedback fb;
  // One number that can be answered and two that cannot: the second shares a history slot with the
  // first but was not sent, and the third lies just before the first packet.
  fb.nacks = {seqs[1], static_cast<std::uint16_t>(seqs[1] + 4096), static_cast<std::uint16_t>(seqs[0] - 1)};
  EXPECT_EQ(s.rtp.net.answer_nacks(fb, 2'000'000).packets, 1u) << "unknown or replaced slots are skipped";
  auto again = peer.sock.drain(50ms);
  ASSERT_EQ(again.size(), 1u);
  Bytes want = original[1];
  // The transport-wide number is the one field allowed to differ, so it is copied over before the
  // comparison. The RTP sequence number and the payload must match the original exactly.
  want[18] = again[0][18];
  want[19] = again[0][19];
  EXPECT_EQ(again[0], want);
  EXPECT_NE(be16(&again[0][18]), be16(&original[1][18]));
  EXPECT_EQ(Access::sr_packets(s.rtp.net), packets + 1);
  // The resent packet adds its 500 payload bytes, again without the header.
  EXPECT_EQ(Access::sr_octets(s.rtp.net), octets + 500);
}

TEST(WireRtx, WithKeysButNoRtxContextNothingIsResentInTheClear) {
  const Bytes send_key = wire_test::test_key(55), recv_key = wire_test::test_key(56);
  FeedbackPeer peer(send_key, recv_key);
  Sender s(peer, send_key, recv_key, /*with_rtx=*/false, /*with_srtp=*/true);
  const auto seqs = s.send_frame(2, 300, 0);
  EXPECT_EQ(peer.receive().size(), 2u);
  RtcpFeedback fb;
  // Both packets are in the history as cleartext copies. With keys installed but no RTX context to
  // protect them, the answer has to be silence, even though the budget would allow both.
  fb.nacks = seqs;
  const RtxSent sent = s.rtp.net.answer_nacks(fb, 2'000'000);
  EXPECT_EQ(sent.packets, 0u);
  EXPECT_TRUE(peer.sock.drain(50ms).empty());
}
