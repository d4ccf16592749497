/*
 * Turns incoming RTCP bytes into an RtcpFeedback and builds the outgoing sender report with its
 * clock values. parse_compound steps through the packets by their length fields and calls a
 * handler only when the packet is long enough for its type, so handle_nack and handle_twcc read
 * their fixed fields without testing again. Findings are added to the caller's feedback, so
 * several datagrams can build up one result. ntp_time and rtp_ts_90k produce values in the units
 * of the report's time fields.
 */
#include "capture/wire/rtcp.hpp"
#include "capture/wire/bytes.hpp"

#include <chrono>

namespace app_lib::capture::wire {

using detail::be16;
using detail::be32;
using detail::put_be32;

namespace {

constexpr std::uint8_t kSr = 200, kRr = 201, kRtpfb = 205, kPsfb = 206;

// Reception report blocks of one SR/RR; `pkt` is the whole RTCP packet.
void handle_reports(std::span<const std::uint8_t> pkt, std::size_t first_block, std::uint32_t our_ssrc,
                    RtcpFeedback& fb) {
  const unsigned count = pkt[0] & 0x1F;
  // The count is only the sender's claim, so the first block, and each later one in the loop, is
  // also checked against the packet's size.
  if (count == 0 || pkt.size() < first_block + 24) return;
  const std::uint8_t* block = pkt.data() + first_block;
  if (be32(block) == our_ssrc) {
    fb.fraction_lost = block[4];
    return;
  }
  // With no block for our_ssrc the first block stands in, but only while no value is set, so an
  // earlier match is kept. A match found below still overwrites it.
  if (!fb.fraction_lost) fb.fraction_lost = block[4];
  for (unsigned i = 1; i < count; ++i) {
    const std::size_t off = first_block + 24 * std::size_t{i};
    if (off + 24 > pkt.size()) break;
    if (be32(pkt.data() + off) == our_ssrc) {
      fb.fraction_lost = pkt[off + 4];
      break;
    }
  }
}

void handle_nack(std::span<const std::uint8_t> pkt, RtcpFeedback& fb) {
  for (std::size_t off = 12; off + 4 <= pkt.size(); off += 4) {
    const std::uint16_t pid = be16(pkt.data() + off);
    const std::uint16_t blp = be16(pkt.data() + off + 2);
    fb.nacks.push_back(pid);
    // Bit k of the mask stands for pid + k + 1: pid 100 with mask 0x0005 gives 100, 101 and 103.
    // The cast wraps, so bit 0 after pid 65535 gives 0.
    for (unsigned k = 0; k < 16; ++k)
      if (blp & (1u << k)) fb.nacks.push_back(static_cast<std::uint16_t>(pid + k + 1));
  }
}

void handle_twcc(std::span<const std::uint8_t> pkt, RtcpFeedback& fb) {
  const std::uint16_t base = be16(pkt.data() + 12);
  const std::size_t status_count = std::min<std::size_t>(be16(pkt.data() + 14), kMaxTwccResultsPerPacket);
  if (status_count == 0) return;
  std::int32_t ref = (std::int32_t{pkt[16]} << 16) | (std::int32_t{pkt[17]} << 8) | pkt[18];
  // The reference time is a signed 24-bit number, so 0xFFFFFF becomes -1, which is -64,000
  // microseconds below.
  if (ref & 0x800000) ref -= 0x1000000;

  // Symbols are read into a small reusable buffer, bounded by the status count.
  thread_local std::vector<std::uint8_t> symbols;
  // The buffer outlives the call, so symbols of the previous packet must go first.
  symbols.clear();
  std::size_t off = 20;
  while (off + 2 <= pkt.size() && symbols.size() < status_count) {
    const std::uint16_t chunk = be16(pkt.data() + off);
    off += 2;
    if (!(chunk & 0x8000)) {
      const std::uint8_t sym = (chunk >> 13) & 0x3;
      // A run-length chunk: 0x2005 is symbol 1 repeated 5 times, cut to the statuses still due.
      const std::size_t run = std::min<std::size_t>(chunk & 0x1FFF, status_count - symbols.size());
      symbols.insert(symbols.end(), run, sym);
    } else if (chunk & 0x4000) {
      for (int i = 6; i >= 0 && symbols.size() < status_count; --i) symbols.push_back((chunk >> (2 * i)) & 0x3);
    } else {
      for (int i = 13; i >= 0 && symbols.size() < status_count; --i) symbols.push_back((chunk >> i) & 0x1);
    }
  }

  // Each delta adds to the time of the previous received packet. Reference 2 with small deltas 4
  // and 8 gives 129,000 and then 131,000 microseconds.
  std::int64_t t = std::int64_t{ref} * 64'000;
  for (std::size_t j = 0; j < symbols.size(); ++j) {
    TwccResult r;
    r.transport_seq = static_cast<std::uint16_t>(base + j);
    switch (symbols[j]) {
      case 1:
        // On a cut-off delta the results already added stay in the feedback.
        if (off + 1 > pkt.size()) return;
        t += std::int64_t{pkt[off]} * 250;
        off += 1;
        r.received = true;
        r.arrival_us = t;
        break;
      case 2:
        if (off + 2 > pkt.size()) return;
        t += std::int64_t{static_cast<std::int16_t>(be16(pkt.data() + off))} * 250;
        off += 2;
        r.received = true;
        r.arrival_us = t;
        break;
      // Other symbols consume no delta bytes and leave t alone; the packet is still reported, as
      // not received.
      default: break;
    }
    fb.twcc.push_back(r);
  }
}

}  // namespace

void parse_compound(std::span<const std::uint8_t> data, RtcpFeedback& fb, std::uint32_t our_ssrc) {
  std::size_t off = 0;
  const std::size_t len = data.size();
  while (off + 4 <= len) {
    const std::uint8_t* p = data.data() + off;
    if ((p[0] >> 6) != 2) return;
    const std::size_t words = be16(p + 2);
    // The length field counts 32-bit words after the first, so 6 means 28 bytes. The end is at
    // least 4 past off, which keeps the loop moving.
    const std::size_t end = off + 4 + 4 * words;
    if (end > len) return;
    const std::span<const std::uint8_t> pkt = data.subspan(off, end - off);
    const unsigned fmt = p[0] & 0x1F;
    switch (p[1]) {
      case kSr:
        // 12 words make 52 bytes: the 28 before the first report block plus one 24-byte block.
        if (words >= 12) handle_reports(pkt, 28, our_ssrc, fb);
        break;
      case kRr:
        if (words >= 7) handle_reports(pkt, 8, our_ssrc, fb);
        break;
      case kRtpfb:
        if (fmt == 1 && words >= 2) handle_nack(pkt, fb);
        if (fmt == 15 && words >= 4) handle_twcc(pkt, fb);
        break;
      case kPsfb:
        if (fmt == 1 || fmt == 4) fb.keyframe_request = true;
        break;
      default: break;
    }
    off = end;
  }
}

NtpTime ntp_time(WallTime wall) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch());
  if (since_epoch.count() < 0) return NtpTime{2'208'988'800u, 0};
  const std::int64_t secs = since_epoch.count() / 1'000'000'000;
  const std::uint64_t nanos = static_cast<std::uint64_t>(since_epoch.count() % 1'000'000'000);
  NtpTime t;
  t.seconds = static_cast<std::uint32_t>(static_cast<std::uint64_t>(secs) + 2'208'988'800u);
  // nanos is below 2^30, so the shift fits in 64 bits. Half a second gives 0x80000000.
  t.fraction = static_cast<std::uint32_t>((nanos << 32) / 1'000'000'000u);
  return t;
}

std::uint32_t rtp_ts_90k(Duration since_start) {
  if (since_start.count() < 0) return 0;
  const std::uint64_t secs = static_cast<std::uint64_t>(since_start.count() / 1'000'000'000);
  const std::uint64_t nanos = static_cast<std::uint64_t>(since_start.count() % 1'000'000'000);
  // Whole seconds and the remainder are scaled apart to keep the products small: 1.5 s gives
  // 90,000 + 45,000 = 135,000.
  return static_cast<std::uint32_t>(secs * 90'000 + nanos * 90'000 / 1'000'000'000);
}

std::array<std::uint8_t, kSenderReportLen> build_sender_report(std::uint32_t ssrc, NtpTime ntp,
                                                               std::uint32_t rtp_timestamp, std::uint32_t packets,
                                                               std::uint32_t octets) {
  std::array<std::uint8_t, kSenderReportLen> sr{};
  sr[0] = 0x80;
  sr[1] = 0xC8;
  // Length 6 means seven words, the 28 bytes of kSenderReportLen.
  sr[2] = 0x00;
  sr[3] = 0x06;
  put_be32(sr.data() + 4, ssrc);
  put_be32(sr.data() + 8, ntp.seconds);
  put_be32(sr.data() + 12, ntp.fraction);
  put_be32(sr.data() + 16, rtp_timestamp);
  put_be32(sr.data() + 20, packets);
  put_be32(sr.data() + 24, octets);
  return sr;
}

}  // namespace app_lib::capture::wire
