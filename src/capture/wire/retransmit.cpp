/*
 * Holds the arithmetic behind NACK answers: the bit budget, the one-second window charged against
 * it, the header length and the rewrite into an RTX packet.
 */
#include "capture/wire/retransmit.hpp"

#include <algorithm>

#include "capture/wire/bytes.hpp"

namespace app_lib::capture::wire {

std::uint32_t rtx_budget_for(std::uint32_t applied_bps) { return std::max<std::uint32_t>(applied_bps / 4, 300'000); }

bool charge_rtx_window(Instant now, std::size_t wire_bytes, std::uint32_t budget_bits, Instant& window_start,
                       std::uint64_t& window_bytes) {
  if (now - window_start >= std::chrono::seconds(1)) {
    window_start = now;
    window_bytes = 0;
  }
  // With a budget of 300,000 bits and 37,000 bytes used, 400 more fit (299,200 bits) but 600 do
  // not (300,800); a refusal charges nothing.
  if ((window_bytes + wire_bytes) * 8 > budget_bits) return false;
  window_bytes += wire_bytes;
  return true;
}

std::size_t rtp_header_len(std::span<const std::uint8_t> p) {
  if (p.size() < 12) return p.size();
  std::size_t h = 12 + 4 * std::size_t{p[0] & 0x0Fu};
  // A first byte of 0x90 with a one-word extension gives 12 + 4 + 4 = 20.
  if ((p[0] & 0x10) && p.size() >= h + 4) h += 4 + 4 * ((std::size_t{p[h + 2]} << 8) | p[h + 3]);
  return std::min(h, p.size());
}

void rewrite_as_rtx(std::vector<std::uint8_t>& packet, std::size_t header_len, RtxStream& rtx) {
  // The original number is read before bytes 2-3 are overwritten; it goes in front of the payload.
  const std::uint8_t osn[2] = {packet.size() >= 4 ? packet[2] : std::uint8_t{0},
                               packet.size() >= 4 ? packet[3] : std::uint8_t{0}};
  packet.insert(packet.begin() + static_cast<std::ptrdiff_t>(header_len), osn, osn + 2);
  packet[1] = static_cast<std::uint8_t>((packet[1] & 0x80) | (rtx.rtx_pt & 0x7F));
  detail::put_be16(packet.data() + 2, rtx.rtx_seq);
  ++rtx.rtx_seq;
  detail::put_be32(packet.data() + 8, rtx.rtx_ssrc);
}

}  // namespace app_lib::capture::wire
