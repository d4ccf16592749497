// The reading half of the capture loop's RTCP step: takes what is waiting on
// the stream's socket, checks it as SRTCP when a receive session is set and
// adds what it says to the pass's feedback (parse_compound, rtcp.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "capture/wire/rtcp.hpp"
#include "capture/wire/srtp.hpp"
#include "capture/wire/udp.hpp"

namespace app_lib::capture::wire {

// The RTCP step reads at most this many datagrams per pass; the rest waits for
// the next pass.
inline constexpr std::size_t kMaxRtcpDatagramsPerPass = 256;
inline constexpr std::size_t kMaxRtcpDatagram = 1500;

// Reads at most kMaxRtcpDatagramsPerPass datagrams from `socket` into `buf`
// (one at a time); with `srtcp_rx` each must pass the SRTCP check against
// `replay` (refused ones are counted in feedback.srtcp_drops); each is parsed
// for the stream `our_ssrc`.
void receive_rtcp_pass(UdpSocket& socket, std::span<std::uint8_t> buf, const SrtpSession* srtcp_rx,
                       SrtcpReplayList& replay, std::uint32_t our_ssrc, RtcpFeedback& feedback);

}  // namespace app_lib::capture::wire
