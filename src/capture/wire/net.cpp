/*
 * Builds, numbers, protects and queues the RTP packets of one video stream, and repeats lost ones
 * from stored copies. A packet starts in begin_packet, gets its payload from the caller and passes
 * through send_media, which keeps a cleartext copy before SRTP changes the bytes in place.
 * answer_nacks reads those copies back, and both paths end in the same pacer queue, while sender
 * reports go straight to the socket. The RTX stream has to be configured before SRTP is enabled,
 * because its SRTP context is created from that configuration.
 */
#include "capture/wire/net.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "capture/log.hpp"
#include "capture/wire/bytes.hpp"

namespace app_lib::capture::wire {

using detail::put_be16;
using detail::put_be32;

namespace {
constexpr std::string_view kTargetNet = "app_lib::capture::wire::net";
}  // namespace

std::atomic<std::uint64_t> FAILURES{0};

void log_srtp_failure(std::string_view error_text) {
  const std::uint64_t n = FAILURES.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n == 1 || n % 300 == 0)
    framework::log::logf(Level::Error, kTargetNet, "[NativeCapture] SRTP failure (#{}): {}", n, error_text);
}

std::uint16_t initial_seq() {
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<unsigned> dist(0, 65535);
  const auto v = static_cast<std::uint16_t>(dist(gen));
  return v == 0 ? 1 : v;
}

namespace {

constexpr std::size_t kRtpHeaderWithExt = 20;

}  // namespace

PacketHistory::PacketHistory() : slots_(kPacketHistorySize) {}

void PacketHistory::store(std::uint16_t seq, std::span<const std::uint8_t> packet) {
  // The mask works because the size is a power of two: 5000 and 904 share slot 904, so the newer
  // packet replaces the older and find must compare the full number.
  Slot& s = slots_[seq & (kPacketHistorySize - 1)];
  s.used = true;
  s.seq = seq;
  s.bytes.assign(packet.begin(), packet.end());
}

const std::vector<std::uint8_t>* PacketHistory::find(std::uint16_t seq) const {
  const Slot& s = slots_[seq & (kPacketHistorySize - 1)];
  return s.used && s.seq == seq ? &s.bytes : nullptr;
}

PacedRtpSocket::PacedRtpSocket(std::shared_ptr<UdpSocket> sock, std::uint32_t ssrc_, std::uint8_t pt,
                               std::shared_ptr<Clock> clk)
    : clock(std::move(clk)), socket(std::move(sock)), ssrc(ssrc_), seq(initial_seq()), payload_type(pt) {
  const Instant now = clock->now();
  start = now;
  // Backdated by the report interval, so the first maybe_send_sender_report is due at once.
  last_sr = now - std::chrono::seconds(2);
  rtx_window_start = now;
  // The callback may run on the pacer's thread, so it holds its own shared pointers instead of
  // this, and each datagram starts with a fresh budget.
  pacer = std::make_unique<Pacer>(clock, [s = socket, c = clock](std::span<const std::uint8_t> bytes) {
    Duration budget{0};
    send_reliable(*s, bytes, budget, *c);
  });
  rtcp_buf_.resize(kMaxRtcpDatagram);
}

void PacedRtpSocket::set_rtx(std::uint32_t rtx_ssrc, std::uint8_t rtx_pt) {
  rtx = RtxStream{rtx_ssrc, initial_seq(), rtx_pt};
}

void PacedRtpSocket::enable_srtp(std::shared_ptr<const SrtpSession> session) {
  media_tx.emplace(ssrc);
  if (rtx)
    rtx_tx.emplace(rtx->rtx_ssrc);
  else
    rtx_tx.reset();
  srtp = std::move(session);
}

void PacedRtpSocket::begin_packet(std::vector<std::uint8_t>& buf, bool marker, std::uint32_t timestamp) {
  buf.clear();
  buf.resize(ext_id != 0 ? kRtpHeaderWithExt : 12);
  std::uint8_t* h = buf.data();
  h[0] = ext_id != 0 ? 0x90 : 0x80;
  h[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F));
  put_be16(h + 2, seq);
  put_be32(h + 4, timestamp);
  put_be32(h + 8, ssrc);
  if (ext_id != 0) {
    // Extension header with a length of one 32-bit word: the id, a data length of 2 and two zero
    // bytes, which stamp_transport_seq fills at offset 18 when the packet is sent.
    h[12] = 0x10;
    h[13] = 0x00;
    h[14] = 0x00;
    h[15] = 0x01;
    h[16] = ext_id;
    h[17] = 0x02;
    h[18] = 0;
    h[19] = 0;
  }
  ++seq;
}

std::optional<std::uint16_t> PacedRtpSocket::stamp_transport_seq(std::vector<std::uint8_t>& packet) {
  if (ext_id == 0 || packet.size() < kRtpHeaderWithExt) return std::nullopt;
  const std::uint16_t tseq = transport_seq++;
  put_be16(packet.data() + 18, tseq);
  return tseq;
}

void PacedRtpSocket::send_media(std::vector<std::uint8_t>& packet) {
  // Stamping comes before the copy and before SRTP, whose tag also covers the header; a later
  // write would make the tag check fail.
  const std::optional<std::uint16_t> tseq = stamp_transport_seq(packet);
  sr_packets += 1;
  sr_octets += static_cast<std::uint32_t>(packet.size() - rtp_header_len(packet));
  const std::uint16_t s = packet.size() >= 4 ? static_cast<std::uint16_t>((packet[2] << 8) | packet[3]) : 0;
  history.store(s, packet);
  if (srtp && media_tx) {
    Status st = media_tx->protect_rtp(*srtp, packet);
    if (!st) {
      log_srtp_failure(st.error());
      return;
    }
  }
  pacer->enqueue(packet, PacketClass::video, tseq);
  if (!pacer->thread_running()) pacer->send_all();
}

void PacedRtpSocket::send_reliable(UdpSocket& sock, std::span<const std::uint8_t> bytes, Duration& budget, Clock& clk) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    switch (sock.send(bytes)) {
      case UdpSocket::SendStatus::sent:
      case UdpSocket::SendStatus::failed: return;
      case UdpSocket::SendStatus::would_block: break;
    }
    // With a budget that starts at zero, four waits of 5 ms normally end the loop at about 20 ms;
    // the limit matters when a caller carries the budget over several datagrams.
    if (budget >= kSendBudget) return;
    const Instant before = clk.now();
    sock.wait_writable(std::chrono::milliseconds(5));
    const Instant after = clk.now();
    if (after > before) budget += after - before;
  }
}

void PacedRtpSocket::set_pacing_rate(std::uint32_t bps) {
  pacing_bps = bps;
  // The 64-bit product avoids overflow. 2,000,000 bps gives 625,000 bytes/s and a 25,000-byte
  // burst; 8,000,000 gives 2,500,000 bytes/s, where 100,000 is cut to 63,000.
  const double bytes_per_s = static_cast<double>(std::uint64_t{bps} * 5 / 2) / 8.0;
  const double burst = std::min(bytes_per_s * 0.04, 63'000.0);
  pacer->set_rate(DataRate::bps(bytes_per_s * 8.0), DataSize::bytes(static_cast<std::int64_t>(burst)));
}

void PacedRtpSocket::set_rtx_budget(std::uint32_t applied_bps) { rtx_budget_bits = rtx_budget_for(applied_bps); }

void PacedRtpSocket::receive_rtcp(RtcpFeedback& feedback) {
  receive_rtcp_pass(*socket, rtcp_buf_, srtcp_rx.get(), srtcp_replay, ssrc, feedback);
}

RtxSent PacedRtpSocket::answer_nacks(const RtcpFeedback& feedback, std::uint32_t applied_bps) {
  RtxSent out;
  set_rtx_budget(applied_bps);
  nack_scratch.assign(feedback.nacks.begin(), feedback.nacks.end());
  for (const std::uint16_t s : nack_scratch) {
    const std::vector<std::uint8_t>* stored = history.find(s);
    if (!stored || stored->size() < 12) continue;
    // The store holds cleartext: with keys installed, a retransmission goes out
    // only through an RTX SRTP context, never in the clear.
    if (srtp && !rtx_tx) continue;
    rtx_buf.assign(stored->begin(), stored->end());
    // Charges the size on the wire: two more bytes for the original sequence number under RTX,
    // plus the SRTP tag. A refused packet is skipped without ending the loop, as a smaller one may
    // still fit.
    const std::size_t wire = rtx_buf.size() + (rtx ? 2 : 0) + (srtp ? kSrtpTagLen : 0);
    if (!charge_rtx_window(clock->now(), wire, rtx_budget_bits, rtx_window_start, rtx_window_bytes)) continue;

    const std::size_t h = rtp_header_len(rtx_buf);
    if (rtx) rewrite_as_rtx(rtx_buf, h, *rtx);
    // The copy still carries its first transport number; a new one lets feedback tell the
    // retransmission from the original.
    const std::optional<std::uint16_t> tseq = stamp_transport_seq(rtx_buf);
    if (srtp && rtx_tx) {
      Status st = rtx_tx->protect_rtp(*srtp, rtx_buf);
      if (!st) {
        log_srtp_failure(st.error());
        continue;
      }
    }
    // Without RTX the repeat leaves under the media SSRC and therefore counts in that stream's
    // report.
    if (!rtx) {
      sr_packets += 1;
      sr_octets += static_cast<std::uint32_t>(rtx_buf.size() - h - (srtp ? kSrtpTagLen : 0));
    }
    out.packets += 1;
    out.bytes += rtx_buf.size();
    pacer->enqueue(rtx_buf, PacketClass::retransmission, tseq);
  }
  if (out.packets && !pacer->thread_running()) pacer->send_all();
  return out;
}

bool PacedRtpSocket::maybe_send_sender_report() {
  const Instant now = clock->now();
  if (std::chrono::floor<std::chrono::seconds>(now - last_sr) < std::chrono::seconds(2)) return false;
  // Advanced before protection, so a report that fails there is not retried until the next
  // interval.
  last_sr = now;
  const auto sr =
      build_sender_report(ssrc, ntp_time(clock->wall_now()), rtp_ts_90k(now - start), sr_packets, sr_octets);
  std::vector<std::uint8_t> out(sr.begin(), sr.end());
  if (srtp && media_tx) {
    Status st = media_tx->protect_rtcp(*srtp, out);
    if (!st) {
      log_srtp_failure(st.error());
      return true;
    }
  }
  (void)socket->send(out);
  return true;
}

}  // namespace app_lib::capture::wire
