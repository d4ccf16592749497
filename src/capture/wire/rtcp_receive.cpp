/*
 * Reads datagrams until try_recv yields nothing or the pass limit is reached. They share one
 * buffer, so each is checked, decrypted in place, cut to its inner length and parsed before the
 * next read overwrites it.
 */
#include "capture/wire/rtcp_receive.hpp"

namespace app_lib::capture::wire {

void receive_rtcp_pass(UdpSocket& socket, std::span<std::uint8_t> buf, const SrtpSession* srtcp_rx,
                       SrtcpReplayList& replay, std::uint32_t our_ssrc, RtcpFeedback& feedback) {
  for (std::size_t i = 0; i < kMaxRtcpDatagramsPerPass; ++i) {
    auto n = socket.try_recv(buf);
    if (!n) return;
    std::span<std::uint8_t> datagram = buf.first(*n);
    if (srtcp_rx) {
      auto inner = unprotect_rtcp(*srtcp_rx, replay, datagram);
      if (!inner) {
        feedback.srtcp_drops += 1;
        continue;
      }
      datagram = datagram.first(inner.value());
    }
    parse_compound(datagram, feedback, our_ssrc);
  }
}

}  // namespace app_lib::capture::wire
