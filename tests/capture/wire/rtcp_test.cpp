// Compound RTCP parsing, as a table of feedback packets, and the RTCP receive
// step of one loop pass.
#include <gtest/gtest.h>

#include <thread>

#include "capture/wire/net.hpp"
#include "capture/wire/rtcp.hpp"
#include "wire_test_util.hpp"

using namespace app_lib::capture::wire;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds RTCP packets byte by byte, parses them and compares the decoded feedback with hand-worked
// values; the last test sends them through a real loopback socket instead. The small builders
// nest: integers go out high byte first, bodies are made of them, and rtcp() adds the header and
// padding. Tests pass the datagrams to parse_all or parse_compound, where one RtcpFeedback gathers
// the results of several datagrams in order.
void put16(Bytes& b, std::uint16_t v) {
  b.insert(b.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}
// An RTCP packet with the given first byte's count/format, type and body
// (body starts at byte 4; padded to whole words; length field set).
Bytes rtcp(std::uint8_t count_or_fmt, std::uint8_t type, Bytes body, std::uint8_t version = 2) {
  while (body.size() % 4) body.push_back(0);
  // The version fills the top two bits and the count or format the low five, so version 2 with
  // count 1 gives 0x81.
  Bytes p = {static_cast<std::uint8_t>((version << 6) | count_or_fmt), type};
  // The length field counts 32-bit words without the header's own word, which is the body size in
  // words: a 28-byte body gives 7.
  put16(p, static_cast<std::uint16_t>(body.size() / 4));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}
// A block is 24 bytes: the SSRC, the fraction lost in byte 4, and zeros for the remaining fields.
Bytes report_block(std::uint32_t ssrc, std::uint8_t fraction) {
  Bytes b;
  put32(b, ssrc);
  b.push_back(fraction);
  b.resize(24, 0);
  return b;
}
Bytes rr(std::vector<std::pair<std::uint32_t, std::uint8_t>> blocks) {
  Bytes body;
  put32(body, 0x5E5E5E5E);
  for (auto [s, f] : blocks) {
    auto b = report_block(s, f);
    body.insert(body.end(), b.begin(), b.end());
  }
  return rtcp(static_cast<std::uint8_t>(blocks.size()), 201, body);
}
Bytes sr_with_block(std::uint32_t ssrc, std::uint8_t fraction) {
  Bytes body;
  put32(body, 0x5E5E5E5E);
  // The resize keeps the 4 SSRC bytes and adds 20 zero bytes, so the report block starts at byte
  // 24 of the body.
  body.resize(24, 0);  // sender info
  auto b = report_block(ssrc, fraction);
  body.insert(body.end(), b.begin(), b.end());
  return rtcp(1, 200, body);
}
Bytes fb_header() {
  Bytes b;
  put32(b, 0x5E5E5E5E);  // sender
  put32(b, 0x12345678);  // media source
  return b;
}
// Each pair is a packet number and a bitmask for the 16 numbers that follow it.
Bytes nack(std::vector<std::pair<std::uint16_t, std::uint16_t>> fci) {
  Bytes body = fb_header();
  for (auto [pid, blp] : fci) {
    put16(body, pid);
    put16(body, blp);
  }
  return rtcp(1, 205, body);
}
// Chunks and deltas are written as given, even when they disagree with count, so a case can
// describe a truncated packet. Padding added by rtcp() follows the deltas and can be read as more
// data.
Bytes twcc(std::uint16_t base, std::uint16_t count, std::uint32_t ref24, std::vector<std::uint16_t> chunks,
           Bytes deltas) {
  Bytes body = fb_header();
  put16(body, base);
  put16(body, count);
  body.insert(body.end(), {static_cast<std::uint8_t>(ref24 >> 16), static_cast<std::uint8_t>(ref24 >> 8),
                           static_cast<std::uint8_t>(ref24), 0x01});
  for (auto c : chunks) put16(body, c);
  body.insert(body.end(), deltas.begin(), deltas.end());
  return rtcp(15, 205, body);
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// kVideo is the SSRC the parser is told to prefer, and equals the media source written by
// fb_header. kRtx must differ from it for the report cases to mean anything.
constexpr std::uint32_t kVideo = 0x12345678, kRtx = 0x12345679;

RtcpFeedback parse_all(std::initializer_list<Bytes> datagrams) {
  RtcpFeedback fb;
  for (const auto& d : datagrams) parse_compound(d, fb, kVideo);
  return fb;
}

struct Tw {
  bool received;
  std::int64_t at;
  std::uint16_t seq;
};
// Lost packets get time 0 here, so the comparison does not depend on what arrival_us holds for
// them.
std::vector<Tw> results(const RtcpFeedback& fb) {
  std::vector<Tw> out;
  for (const auto& r : fb.twcc) out.push_back({r.received, r.received ? r.arrival_us : 0, r.transport_seq});
  return out;
}
bool operator==(const Tw& a, const Tw& b) { return a.received == b.received && a.at == b.at && a.seq == b.seq; }
// Lets gtest print the decoded fields when a comparison fails; like operator==, it sits in Tw's
// namespace so that argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& o, const Tw& t) {
  return o << "{" << t.received << "," << t.at << "," << t.seq << "}";
}

}  // namespace

// A block about the video SSRC beats one about another SSRC in either order, and a newer video
// block replaces an older one. The short sender report has 44 body bytes: after the 24 of SSRC and
// sender info, 20 remain, 4 too few for a block.
TEST(WireRtcpParse, ReceptionReportsPreferTheVideoSsrc) {
  struct Case {
    const char* name;
    std::vector<Bytes> datagrams;
    std::optional<std::uint8_t> fraction;
  } cases[] = {
      {"rtx block then video block", {rr({{kRtx, 10}, {kVideo, 40}})}, 40},
      {"only the rtx block", {rr({{kRtx, 10}})}, 10},
      {"later report about video wins", {rr({{kRtx, 10}, {kVideo, 40}}), rr({{kVideo, 0}})}, 0},
      {"video block not overridden by a later other block", {rr({{kVideo, 40}}), rr({{kRtx, 99}})}, 40},
      {"sender report's block", {sr_with_block(kVideo, 77)}, 77},
      {"no blocks", {rr({})}, std::nullopt},
      {"count 2 but one block present",
       {[] {
         auto p = rr({{kRtx, 5}});
         // The first byte now claims two blocks while the length still covers one; the block that
         // is present must still be read.
         p[0] = 0x82;
         return p;
       }()},
       5},
      {"sender report too short for a block", {rtcp(1, 200, Bytes(44, 0))}, std::nullopt},
  };
  for (const auto& c : cases) {
    RtcpFeedback fb;
    for (const auto& d : c.datagrams) parse_compound(d, fb, kVideo);
    EXPECT_EQ(fb.fraction_lost, c.fraction) << c.name;
  }
}

TEST(WireRtcpParse, GenericNackExpandsBitmaskAndWraps) {
  // Bit i of the mask stands for packet number + i + 1, modulo 65536. Mask 0x0003 after 65535 adds
  // 0 and 1; mask 0x8000 after 100 has bit 15 set and adds 116.
  auto fb = parse_all({nack({{65535, 0x0003}, {100, 0x8000}, {7, 0}})});
  EXPECT_EQ(fb.nacks, (std::vector<std::uint16_t>{65535, 0, 1, 100, 116, 7}));
  // Repeated requests are kept, not merged, so a reader of nacks must expect duplicates.
  auto dup = parse_all({nack({{5, 0}}), nack({{5, 0}})});
  EXPECT_EQ(dup.nacks, (std::vector<std::uint16_t>{5, 5}));
  auto too_short = parse_all({rtcp(1, 205, Bytes(4, 0))});  // L = 1
  EXPECT_TRUE(too_short.nacks.empty());
}

// Reference time counts 64 ms units and deltas 250 µs units, each added to the previous arrival.
// With reference 1 and delta 2 the arrival is 64,000 + 500 = 64,500 µs. Chunk 0x2005 announces
// five received packets, but a status count of 3 cuts it to three. When deltas run out, the
// results decoded so far stay; when chunks cover fewer packets than the status count, nothing is
// reported.
TEST(WireRtcpParse, TransportWideFeedbackTable) {
  struct Case {
    const char* name;
    Bytes packet;
    std::vector<Tw> want;
  } cases[] = {
      {"run-length, three received",
       twcc(100, 3, 0, {0x2005}, {4, 8, 1}),
       {{true, 1000, 100}, {true, 3000, 101}, {true, 3250, 102}}},
      {"two-bit vector 0xD000",
       twcc(10, 7, 1, {0xD000}, {2}),
       {{true, 64'500, 10},
        {false, 0, 11},
        {false, 0, 12},
        {false, 0, 13},
        {false, 0, 14},
        {false, 0, 15},
        {false, 0, 16}}},
      {"one-bit vector, only status count used",
       twcc(65534, 3, 0, {0xA800}, {1, 1}),
       {{true, 250, 65534}, {false, 0, 65535}, {true, 500, 0}}},
      {"reference time 0xFFFFFF is -64 ms", twcc(0, 1, 0xFFFFFF, {0x2001}, {0}), {{true, -64'000, 0}}},
      {"large signed deltas", twcc(0, 2, 0, {0x4002}, {0xFF, 0xFC, 0x00, 0x08}), {{true, -1000, 0}, {true, 1000, 1}}},
      {"deltas run out", twcc(0, 4, 0, {0x2004}, {1, 1}), {{true, 250, 0}, {true, 500, 1}}},
      {"status count 0", twcc(0, 0, 0, {0x2004}, {1, 1, 1, 1}), {}},
      {"chunks run out", twcc(0, 20, 0, {0x2002}, {}), {}},
      {"symbols 0 and 3 take no delta bytes",
       twcc(0, 3, 0, {0xC000 | (3 << 12) | (0 << 10) | (1 << 8)}, {4}),
       {{false, 0, 0}, {false, 0, 1}, {true, 1000, 2}}},
  };
  for (const auto& c : cases) {
    auto fb = parse_all({c.packet});
    EXPECT_EQ(results(fb), c.want) << c.name;
  }
  // A run of 8,191 "not received" is cut at the status count.
  auto big =
      parse_all({twcc(0, 65535, 0, {0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF}, {})});
  // Eight runs of 8,191 cover 65,528 packets, so the ninth is needed and supplies just 7.
  EXPECT_EQ(big.twcc.size(), 65535u);
  // Twelve body bytes hold the two SSRCs, base and count but no reference time, so the packet
  // yields nothing.
  auto short_fb = parse_all({rtcp(15, 205, Bytes(12, 0))});  // L = 3
  EXPECT_TRUE(short_fb.twcc.empty());
}

TEST(WireRtcpParse, KeyFrameRequestsAndSkippedTypes) {
  EXPECT_TRUE(parse_all({rtcp(1, 206, fb_header())}).keyframe_request);                         // PLI
  EXPECT_TRUE(parse_all({rtcp(4, 206, concat({fb_header(), Bytes(8, 0)}))}).keyframe_request);  // FIR
  // Format 15 shares packet type 206 with the key frame requests above, so the parser must check
  // the format as well as the type.
  auto remb = parse_all({rtcp(15, 206, concat({fb_header(), Bytes(12, 1)}))});
  EXPECT_FALSE(remb.keyframe_request);
  auto other = parse_all({rtcp(1, 202, Bytes(8, 0)), rtcp(0, 203, Bytes(4, 0)), rtcp(2, 205, fb_header())});
  EXPECT_FALSE(other.keyframe_request);
  EXPECT_TRUE(other.nacks.empty());
}

TEST(WireRtcpParse, BadVersionOrOverlongLengthEndsTheWalkKeepingEarlierPackets) {
  // The version 3 packet stops the walk, so the well-formed NACK behind it is lost too, while the
  // earlier report is kept.
  auto v3 = parse_all({concat({rr({{kVideo, 33}}), rtcp(1, 206, fb_header(), 3), nack({{1, 0}})})});
  EXPECT_EQ(v3.fraction_lost, 33);
  EXPECT_FALSE(v3.keyframe_request);
  EXPECT_TRUE(v3.nacks.empty());

  auto overlong = concat({nack({{9, 0}}), rtcp(1, 206, fb_header())});
  // The PLI is the last 12 bytes, and its byte 3 is the low byte of the length field.
  overlong[overlong.size() - 12 + 3] = 50;  // the PLI claims 50 words
  auto fb = parse_all({overlong});
  EXPECT_EQ(fb.nacks, (std::vector<std::uint16_t>{9}));
  EXPECT_FALSE(fb.keyframe_request);

  // Three bytes are fewer than an RTCP header, and the second datagram is empty; both must leave
  // the feedback untouched.
  auto tiny = parse_all({Bytes{0x80, 0xC9, 0x00}, Bytes{}});
  EXPECT_FALSE(tiny.fraction_lost.has_value());
}

TEST(WireRtcpReceive, OnePassReadsAtMost256DatagramsAndCountsRefusedSrtcp) {
  wire_test::LoopbackPeer peer;
  auto sock = wire_test::connect_to(peer);
  PacedRtpSocket net(sock, kVideo, 96);
  const auto to = wire_test::local_of(*sock);
  int big = 4 << 20;  // room for all 300 datagrams
  ::setsockopt(sock->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  for (std::uint16_t i = 0; i < 300; ++i) peer.send_to(to, nack({{i, 0}}));
  // Gives the datagrams time to reach the socket, so the pass limit decides the count and not
  // their arrival.
  std::this_thread::sleep_for(50ms);
  RtcpFeedback first;
  net.receive_rtcp(first);
  EXPECT_EQ(first.nacks.size(), 256u);
  RtcpFeedback second;
  net.receive_rtcp(second);
  EXPECT_EQ(second.nacks.size(), 44u);
  // The first pass took numbers 0 to 255, so the rest wait in the socket and nothing is skipped.
  EXPECT_EQ(second.nacks.front(), 256);

  // With a receive session, only authentic SRTCP counts.
  const auto key = wire_test::test_key(30);
  auto rx = SrtpSession::create(wire_test::base64(key));
  ASSERT_TRUE(rx.ok());
  net.set_srtcp_rx(rx.value());
  wire_test::LibSrtp server(key, wire_test::LibSrtp::Dir::outbound);
  auto good = concat({rr({{kVideo, 12}}), rtcp(1, 206, fb_header())});
  ASSERT_EQ(server.protect_rtcp(good), srtp_err_status_ok);
  auto forged = good;
  // The copy is taken after protection, so the flipped bit no longer fits the authentication tag.
  forged[10] ^= 1;
  peer.send_to(to, nack({{1, 0}}));  // cleartext: refused
  peer.send_to(to, forged);
  peer.send_to(to, good);
  std::this_thread::sleep_for(50ms);
  RtcpFeedback third;
  net.receive_rtcp(third);
  // The cleartext NACK and the forged copy are the two drops; the empty nacks below show that the
  // refused cleartext was not parsed.
  EXPECT_EQ(third.srtcp_drops, 2u);
  EXPECT_EQ(third.fraction_lost, 12);
  EXPECT_TRUE(third.keyframe_request);
  EXPECT_TRUE(third.nacks.empty());

  // The same authentic datagram again is a replay: refused and counted.
  peer.send_to(to, good);
  std::this_thread::sleep_for(50ms);
  RtcpFeedback fourth;
  net.receive_rtcp(fourth);
  // The count is 1 because this pass fills a fresh RtcpFeedback, while the replay state lives on
  // in the session.
  EXPECT_EQ(fourth.srtcp_drops, 1u);
  EXPECT_FALSE(fourth.fraction_lost.has_value());
  EXPECT_FALSE(fourth.keyframe_request);
}
