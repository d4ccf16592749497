// AudioRtpSender: the system-audio Opus stream. One RTP packet per 20 ms frame
// on a blocking UDP socket of its own, SRTP when a key text is given, a sender
// report at most every 2 s, and the silence-gap rule (a pause of more than
// 250 ms advances the timestamp over the gap and sets the marker). No header
// extension, no pacing, no retransmission, no feedback.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/wire/clock.hpp"
#include "capture/wire/result.hpp"
#include "capture/wire/srtp.hpp"
#include "capture/wire/udp.hpp"

namespace app_lib::capture::wire {

class AudioRtpSender {
 public:
  // Errors: "bind: {}", "connect: {}", "SRTP key: {}".
  static Result<std::unique_ptr<AudioRtpSender>> create(const SocketAddress& dest, std::uint32_t ssrc,
                                                        std::uint8_t payload_type,
                                                        const std::optional<std::string>& key_text,
                                                        std::shared_ptr<Clock> clock = system_clock());

  // Sends one Opus packet (1 to 1,500 bytes). Failures are logged, not returned.
  void send_frame(std::span<const std::uint8_t> payload);

  std::uint32_t timestamp() const { return timestamp_; }
  std::uint16_t seq() const { return seq_; }
  std::uint32_t sr_packets() const { return sr_packets_; }
  std::uint32_t sr_octets() const { return sr_octets_; }
  const UdpSocket& socket() const { return *socket_; }

 private:
  AudioRtpSender() = default;

  std::shared_ptr<Clock> clock_;
  Instant last_sr_;
  std::uint32_t sr_ssrc_ = 0;
  std::uint32_t sr_packets_ = 0;
  std::uint32_t sr_octets_ = 0;
  std::optional<Instant> last_frame_;
  std::shared_ptr<const SrtpSession> session_;
  std::optional<SrtpTx> tx_;
  std::vector<std::uint8_t> buf_;
  std::vector<std::uint8_t> sr_buf_;
  std::shared_ptr<UdpSocket> socket_;
  std::uint32_t ssrc_ = 0;
  std::uint32_t timestamp_ = 0;
  std::uint16_t seq_ = 0;
  std::uint8_t payload_type_ = 0;
};

}  // namespace app_lib::capture::wire
