/*
 * Packs NAL units into RTP packets in the reused buffer pkt, where net begins each packet, the
 * payload is appended and net sends it.
 */
#include "capture/wire/rtp.hpp"

namespace app_lib::capture::wire {

RtpSender::RtpSender(PacedRtpSocket net_socket) : net(std::move(net_socket)) { pkt.reserve(1314); }

void RtpSender::enable_srtp(std::shared_ptr<const SrtpSession> session) { net.enable_srtp(std::move(session)); }

void RtpSender::send_nalu(std::span<const std::uint8_t> nal, std::uint32_t timestamp, bool marker) {
  const std::size_t len = nal.size();
  if (len <= kMaxSingleNal) {
    net.begin_packet(pkt, marker, timestamp);
    pkt.insert(pkt.end(), nal.begin(), nal.end());
    net.send_media(pkt);
    return;
  }
  const std::size_t payload = len - 1;
  // Fragments are evened out instead of leaving a short last one: 3,000 bytes give a payload of
  // 2,999, n = 3 and chunk = 1,000, so 1,000, 1,000 and 999.
  const std::size_t n = (payload + kMaxFuPayload - 1) / kMaxFuPayload;
  const std::size_t chunk = std::max<std::size_t>(1, (payload + n - 1) / n);
  const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0x60) | 28);
  const std::uint8_t type = nal[0] & 0x1F;
  // Starts at 1 because the NAL header byte travels split over the indicator and the FU header:
  // 0x65 becomes 0x7C plus 0x85, 0x05 or 0x45.
  for (std::size_t k = 0, begin = 1; begin < len; ++k, begin += chunk) {
    const std::size_t end = std::min(begin + chunk, len);
    const bool first = k == 0;
    const bool last = end == len;
    net.begin_packet(pkt, marker && last, timestamp);
    pkt.push_back(indicator);
    pkt.push_back(static_cast<std::uint8_t>(type | (first ? 0x80 : 0) | (last ? 0x40 : 0)));
    pkt.insert(pkt.end(), nal.begin() + static_cast<std::ptrdiff_t>(begin),
               nal.begin() + static_cast<std::ptrdiff_t>(end));
    net.send_media(pkt);
  }
}

}  // namespace app_lib::capture::wire
