// The pieces of the NACK answer (PacedRtpSocket::answer_nacks) that do not
// depend on the socket: the per-second retransmission budget and the RFC 4588
// rewrite of a stored packet onto the RTX stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "capture/wire/clock.hpp"

namespace app_lib::capture::wire {

// The RTX stream: SSRC, next sequence number and payload type.
struct RtxStream {
  std::uint32_t rtx_ssrc = 0;
  std::uint16_t rtx_seq = 0;
  std::uint8_t rtx_pt = 0;
};

// What one NACK answer queued.
struct RtxSent {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
};

// Bits that may be retransmitted per second at `applied_bps`:
// max(applied_bps / 4, 300,000).
std::uint32_t rtx_budget_for(std::uint32_t applied_bps);

// The 1-second retransmission window: starts a new window once a whole second
// has passed since `window_start`, then charges `wire_bytes` to it when they
// fit within `budget_bits`. False (nothing charged) when they do not.
bool charge_rtx_window(Instant now, std::size_t wire_bytes, std::uint32_t budget_bits, Instant& window_start,
                       std::uint64_t& window_bytes);

// Header length of an RTP packet (CSRCs and extension), not above its size.
std::size_t rtp_header_len(std::span<const std::uint8_t> packet);

// Turns the stored media packet in `packet` (header length `header_len`) into
// its retransmission on `rtx`: the original sequence number goes in after the
// header, the payload type becomes rtx_pt (marker kept), the sequence number
// rtx_seq (then advanced) and the SSRC rtx_ssrc.
void rewrite_as_rtx(std::vector<std::uint8_t>& packet, std::size_t header_len, RtxStream& rtx);

}  // namespace app_lib::capture::wire
