/*
 * Turns each Opus packet into one RTP packet and sends it over a connected UDP socket, encrypted
 * when a key was given. create prepares the socket, the optional SRTP state and the counters;
 * send_frame then corrects the timestamp after a pause, sends a sender report if one is due, and
 * builds and sends the packet. Both steps share timestamp_, so the correction has to come before
 * the report. The members are changed without a lock, so calls to send_frame must not overlap.
 */
#include "capture/wire/audio_rtp.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "capture/log.hpp"
#include "capture/wire/bytes.hpp"
#include "capture/wire/net.hpp"
#include "capture/wire/rtcp.hpp"

namespace app_lib::capture::wire {

using detail::put_be16;
using detail::put_be32;

namespace {
constexpr std::string_view kTargetAudioRtp = "app_lib::capture::wire::audio_rtp";
constexpr std::uint32_t kSamplesPerFrame = 960;  // 20 ms at 48 kHz
constexpr auto kGapThreshold = std::chrono::milliseconds(250);
}  // namespace

Result<std::unique_ptr<AudioRtpSender>> AudioRtpSender::create(const SocketAddress& dest, std::uint32_t ssrc,
                                                               std::uint8_t payload_type,
                                                               const std::optional<std::string>& key_text,
                                                               std::shared_ptr<Clock> clock) {
  auto sock = UdpSocket::open_connected(dest, /*nonblocking=*/false);
  if (!sock) return make_error(sock.error());
  std::unique_ptr<AudioRtpSender> s(new AudioRtpSender());
  if (key_text) {
    auto session = SrtpSession::create(*key_text);
    if (!session) return make_error(fmt::format("SRTP key: {}", session.error()));  // the socket closes here
    s->session_ = std::move(session.value());
    // Set together with session_; send_frame encrypts only when both are present.
    s->tx_.emplace(ssrc);
    framework::log::write(Level::Info, kTargetAudioRtp, "[AudioRtp] SRTP enabled (AES_CM_128_HMAC_SHA1_80)");
  }
  s->clock_ = std::move(clock);
  s->socket_ = std::move(sock.value());
  s->sr_ssrc_ = ssrc;
  s->ssrc_ = ssrc;
  s->payload_type_ = payload_type;
  s->seq_ = initial_seq();
  s->timestamp_ = 0;
  // Dated two seconds back so that the first send_frame already finds a report due.
  s->last_sr_ = s->clock_->now() - std::chrono::seconds(2);
  s->buf_.reserve(1512 + kSrtpTagLen);
  s->sr_buf_.reserve(kSenderReportLen + kSrtcpTrailerLen);
  return s;
}

void AudioRtpSender::send_frame(std::span<const std::uint8_t> payload) {
  const Instant now = clock_->now();
  bool marker = false;
  if (last_frame_ && now - *last_frame_ > kGapThreshold) {
    const double gap = std::chrono::duration<double>(now - *last_frame_).count();
    // The clamp keeps the value inside the 32-bit range, since converting a larger double to
    // uint32_t is undefined.
    const double samples = std::clamp(gap * 48'000.0, 0.0, 4294967295.0);
    std::uint32_t j = static_cast<std::uint32_t>(samples);
    // The previous frame already moved the timestamp by 960, so that part is taken off: a pause of
    // 1 s gives 48,000 - 960 = 47,040, and the two frames end up 48,000 apart. The test keeps the
    // unsigned subtraction from wrapping.
    j = j < kSamplesPerFrame ? 0 : j - kSamplesPerFrame;
    timestamp_ += j;
    marker = true;
  }
  last_frame_ = now;

  const Instant sr_now = clock_->now();
  // Rounds down to whole seconds, so 1.9 s counts as 1 and sends no report.
  if (std::chrono::floor<std::chrono::seconds>(sr_now - last_sr_) >= std::chrono::seconds(2)) {
    last_sr_ = sr_now;
    const auto sr = build_sender_report(sr_ssrc_, ntp_time(clock_->wall_now()), timestamp_, sr_packets_, sr_octets_);
    sr_buf_.assign(sr.begin(), sr.end());
    bool ok = true;
    if (session_ && tx_) ok = tx_->protect_rtcp(*session_, sr_buf_).ok();
    if (ok) (void)socket_->send(sr_buf_);
  }

  // Cuts the previous packet down to header size and keeps the capacity, so the reserved buffer is
  // reused.
  buf_.resize(12);
  buf_[0] = 0x80;
  // The marker shares its byte with the 7-bit payload type: type 111 gives 0x6F, and 0xEF with the
  // marker set.
  buf_[1] = static_cast<std::uint8_t>((payload_type_ & 0x7F) | (marker ? 0x80 : 0));
  put_be16(buf_.data() + 2, seq_);
  ++seq_;
  put_be32(buf_.data() + 4, timestamp_);
  put_be32(buf_.data() + 8, ssrc_);
  buf_.insert(buf_.end(), payload.begin(), payload.end());

  if (session_ && tx_) {
    Status st = tx_->protect_rtp(*session_, buf_);
    if (!st) {
      framework::log::logf(Level::Error, kTargetAudioRtp, "[AudioRtp] SRTP protect failed, frame dropped: {}",
                           st.error());
      // The dropped frame still uses up its 20 ms, so later frames keep their place in time; its
      // sequence number is spent too, which shows the receiver a loss.
      timestamp_ += kSamplesPerFrame;
      return;
    }
  }
  int err = 0;
  if (socket_->send(buf_, &err) != UdpSocket::SendStatus::sent)
    framework::log::logf(Level::Error, kTargetAudioRtp, "[AudioRtp] send failed, frame dropped: {}",
                         fmt::format("{} (os error {})", std::strerror(err), err));
  sr_packets_ += 1;
  // Counts payload bytes only, without the RTP header or the SRTP tag, as sender reports require.
  sr_octets_ += static_cast<std::uint32_t>(payload.size());
  timestamp_ += kSamplesPerFrame;
}

}  // namespace app_lib::capture::wire
