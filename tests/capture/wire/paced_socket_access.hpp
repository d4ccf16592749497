// The wire tests' view of a PacedRtpSocket's private state: each field a test
// sets up or checks has one function here, so what the tests touch is named
// in one place.
#pragma once

#include <cstdint>
#include <optional>

#include "capture/wire/net.hpp"

namespace app_lib::capture::wire {

struct PacedRtpSocketTestAccess {
  // Sequence number of the next media packet; tests set it to check wrapping.
  static std::uint16_t& seq(PacedRtpSocket& s) { return s.seq; }
  // 0 turns the transport-wide extension off.
  static std::uint8_t& ext_id(PacedRtpSocket& s) { return s.ext_id; }
  // Tests change it to make SRTP protection fail.
  static std::uint32_t& ssrc(PacedRtpSocket& s) { return s.ssrc; }

  static std::uint16_t transport_seq(const PacedRtpSocket& s) { return s.transport_seq; }
  static std::uint32_t pacing_bps(const PacedRtpSocket& s) { return s.pacing_bps; }
  static std::uint32_t rtx_budget_bits(const PacedRtpSocket& s) { return s.rtx_budget_bits; }
  static std::uint32_t sr_packets(const PacedRtpSocket& s) { return s.sr_packets; }
  static std::uint32_t sr_octets(const PacedRtpSocket& s) { return s.sr_octets; }
  static const PacketHistory& history(const PacedRtpSocket& s) { return s.history; }
  static const std::optional<SrtpTx>& media_tx(const PacedRtpSocket& s) { return s.media_tx; }
  static const std::optional<SrtpTx>& rtx_tx(const PacedRtpSocket& s) { return s.rtx_tx; }
  static const std::optional<RtxStream>& rtx(const PacedRtpSocket& s) { return s.rtx; }
  static Pacer& pacer(PacedRtpSocket& s) { return *s.pacer; }
};

}  // namespace app_lib::capture::wire
