// RtpSender: H.264 over RTP (single NAL unit packets and FU-A fragments, never
// aggregation) on top of its PacedRtpSocket `net`. The capture loop feeds one
// NAL unit at a time with send_nalu; param_sets and nal_ranges are scratch the
// frame sender keeps here between frames.
//
// Set-up of a video stream, in order:
//   auto sock = UdpSocket::open_connected(addr, /*nonblocking=*/true);
//   RtpSender tx(PacedRtpSocket(sock.value(), ssrc, pt));
//   tx.net.set_rtx(rtx_ssrc, rtx_pt);            // when an RTX stream is given
//   tx.enable_srtp(send_session);                // with keys (needs the RTX stream)
//   tx.net.set_srtcp_rx(recv_session);
//   tx.net.set_rtx_budget(bps); tx.net.set_pacing_rate(std::max(bps, 1u));
//   tx.net.start_pacer();                        // sending leaves the caller's thread
// Per frame: send_nalu(...) for each NAL unit (queued for the pacer);
// tx.net.maybe_send_sender_report(). Per loop pass: tx.net.receive_rtcp(fb),
// then tx.net.answer_nacks(fb, applied_bps) when fb.nacks is not empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "capture/wire/net.hpp"
#include "capture/wire/srtp.hpp"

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
