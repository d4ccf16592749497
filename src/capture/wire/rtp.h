// RtpSender: H.264 over RTP (single NAL unit packets and FU-A fragments, never
// aggregation) on top of its PacedRtpSocket `net`. The capture loop feeds one
// NAL unit at a time with send_nalu; param_sets and nal_ranges are scratch the
// frame sender keeps here between frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "capture/wire/net.h"
#include "capture/wire/srtp.h"

namespace app_lib::capture::wire {

// Largest NAL unit sent as a single packet; larger ones become FU-A fragments
// of at most 1,298 payload bytes.
inline constexpr std::size_t kMaxSingleNal = 1300;
inline constexpr std::size_t kMaxFuPayload = 1298;

class RtpSender {
 public:
  explicit RtpSender(PacedRtpSocket net_socket);

  // Installs the send session: fresh SrtpTx contexts for the media SSRC and,
  // when an RTX stream is configured, for the RTX SSRC.
  void enable_srtp(std::shared_ptr<const SrtpSession> session);

  // Packetizes and sends one NAL unit (no start code, no length prefix). All
  // packets carry `timestamp`; the marker is set on the last packet only when
  // `marker` is true.
  void send_nalu(std::span<const std::uint8_t> nal, std::uint32_t timestamp, bool marker);

  PacedRtpSocket net;
  std::vector<std::vector<std::uint8_t>> param_sets;
  std::vector<std::uint8_t> pkt;
  std::vector<std::pair<std::size_t, std::size_t>> nal_ranges;
};

}  // namespace app_lib::capture::wire
