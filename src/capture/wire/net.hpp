// The sending end of the video RTP stream.
//
//   PacedRtpSocket   writes RTP headers with the transport-wide sequence
//                    extension (id 3), keeps cleartext copies in PacketHistory,
//                    protects with SRTP when keys are installed and hands the
//                    packet to its Pacer (pacer.hpp), which sends it on the
//                    connected non-blocking UDP socket at the pacing rate and
//                    records the send instant for the bandwidth estimator.
//                    Also: the RTCP receive step of one loop pass
//                    (receive_rtcp, reading in rtcp_receive.hpp), NACK answers
//                    over RTX (answer_nacks, budget and RTX rewrite in
//                    retransmit.hpp) and the periodic sender report
//                    (maybe_send_sender_report).
//   initial_seq      random non-zero starting sequence number.
//   FAILURES         process-wide count of SRTP protection failures (video).
//
// Everything here runs on the capture loop's thread, except the sending: with
// start_pacer() the pacer sends from a thread of its own and the capture thread
// never waits for the link; without it every send_media / answer_nacks sends
// its packets before returning, waiting on the clock as pacing requires.
// FAILURES and the pacer are the shared state. The socket's state is private:
// callers go through the operations below, tests through
// PacedRtpSocketTestAccess (tests/capture/wire/paced_socket_access.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/wire/clock.hpp"
#include "capture/wire/pacer.hpp"
#include "capture/wire/retransmit.hpp"
#include "capture/wire/rtcp.hpp"
#include "capture/wire/rtcp_receive.hpp"
#include "capture/wire/srtp.hpp"
#include "capture/wire/udp.hpp"

namespace app_lib::capture::wire {

// SRTP protection failures of the video stream (media, RTX, sender reports).
extern std::atomic<std::uint64_t> FAILURES;

// Adds 1 to FAILURES; logs the 1st and every 300th failure at Error.
void log_srtp_failure(std::string_view error_text);

// A random starting sequence number, never 0.
std::uint16_t initial_seq();

inline constexpr std::size_t kPacketHistorySize = 4096;  // index: RTP seq & 0x0FFF

// Cleartext copies of sent media packets, by RTP sequence number.
class PacketHistory {
 public:
  PacketHistory();
  // Stores a copy of `packet` (header included), replacing the slot's content.
  void store(std::uint16_t seq, std::span<const std::uint8_t> packet);
  // The stored packet of `seq`, or nullptr when the slot holds another one.
  const std::vector<std::uint8_t>* find(std::uint16_t seq) const;

 private:
  struct Slot {
    bool used = false;
    std::uint16_t seq = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Slot> slots_;
};

// The longest one datagram waits for a socket that will not take it.
inline constexpr Duration kSendBudget = std::chrono::milliseconds(50);

class PacedRtpSocket {
 public:
  // A stream on `socket` (connected, non-blocking) for `ssrc` / `payload_type`,
  // with a fresh initial_seq, transport-wide extension id 3, empty stores and
  // the default pacer (20 Mbit/s, 63,000-byte burst), not yet on its thread.
  PacedRtpSocket(std::shared_ptr<UdpSocket> socket, std::uint32_t ssrc, std::uint8_t payload_type,
                 std::shared_ptr<Clock> clock = system_clock());

  // Configures the RTX stream with a fresh initial_seq.
  void set_rtx(std::uint32_t rtx_ssrc, std::uint8_t rtx_pt);

  // Clears `buf` and writes the RTP header (with the transport-wide extension
  // when ext_id != 0) for the current seq, then advances seq.
  void begin_packet(std::vector<std::uint8_t>& buf, bool marker, std::uint32_t timestamp);

  // Stamps the transport-wide number, counts for the sender report, stores,
  // protects and queues one media packet for the pacer (`packet` is taken and
  // replaced by an empty buffer).
  void send_media(std::vector<std::uint8_t>& packet);

  // Runs the pacer on its own thread from now on (the capture loop does).
  void start_pacer() { pacer->start_thread(); }
  // Blocks until the pacer's queue is empty or `max` has passed; true when empty.
  bool wait_pacer_empty(Duration max) { return pacer->wait_empty(max); }
  // Stops and joins the pacer's thread; what is still queued stays queued.
  void stop_pacer() { pacer->stop_thread(); }

  // Installs the SRTP send session: fresh SrtpTx contexts for the media SSRC
  // and, when an RTX stream is configured, for the RTX SSRC.
  void enable_srtp(std::shared_ptr<const SrtpSession> session);

  // The session that checks incoming SRTCP in receive_rtcp.
  void set_srtcp_rx(std::shared_ptr<const SrtpSession> session) { srtcp_rx = std::move(session); }

  // The origin of the stream's RTP timestamps and of its sender reports.
  Instant stream_start() const { return start; }

  // Up to four sends of the datagram; on "would block" waits at most 5 ms for
  // writability each time, adding the wait to `budget`, and gives up once the
  // budget reaches kSendBudget. Drops silently.
  static void send_reliable(UdpSocket& socket, std::span<const std::uint8_t> bytes, Duration& budget, Clock& clock);

  // Pacing rate = floor(bps*5/2)/8 bytes/s, burst = min(that * 0.04 s, 63,000 bytes).
  void set_pacing_rate(std::uint32_t bps);

  // rtx_budget_bits = max(applied_bps / 4, 300,000).
  void set_rtx_budget(std::uint32_t applied_bps);

  // The RTCP step's reading: at most kMaxRtcpDatagramsPerPass datagrams that
  // are waiting on the socket, each checked as SRTCP when srtcp_rx is set
  // (refused ones counted in srtcp_drops) and parsed into `feedback`.
  void receive_rtcp(RtcpFeedback& feedback);

  // Queues retransmissions of the NACKed packets of `feedback` from history
  // (over RTX when configured, ahead of new video) within the per-second bit
  // budget; returns what was queued.
  RtxSent answer_nacks(const RtcpFeedback& feedback, std::uint32_t applied_bps);

  // When 2 whole seconds have passed since last_sr: sends one sender report
  // (as SRTCP with media_tx when SRTP is on). Returns true when one was due.
  bool maybe_send_sender_report();

  // Header length of an RTP packet (CSRCs and extension), not above its size.
  static std::size_t rtp_header_len(std::span<const std::uint8_t> packet) { return wire::rtp_header_len(packet); }

  // The send instant and size of a transport-wide number (a copy).
  SentPacket sent_packet(std::uint16_t transport_seq) const { return pacer->sent_packet(transport_seq); }

  // Runs `f` on the send history under the pacer's lock (for the bandwidth
  // estimator).
  template <class F>
  auto with_send_history(F&& f) const {
    return pacer->with_send_history(std::forward<F>(f));
  }

 private:
  friend struct PacedRtpSocketTestAccess;

  // Writes the next transport-wide number into bytes 18-19 of `packet` when
  // the extension is on and the packet holds it.
  std::optional<std::uint16_t> stamp_transport_seq(std::vector<std::uint8_t>& packet);

  std::shared_ptr<Clock> clock;
  std::shared_ptr<UdpSocket> socket;
  std::unique_ptr<Pacer> pacer;
  std::vector<std::uint8_t> rtx_buf;
  PacketHistory history;
  std::vector<std::uint16_t> nack_scratch;
  std::shared_ptr<const SrtpSession> srtp;
  std::shared_ptr<const SrtpSession> srtcp_rx;
  SrtcpReplayList srtcp_replay;  // indices accepted through srtcp_rx
  Instant start;
  Instant last_sr;
  std::uint32_t sr_packets = 0;
  std::uint32_t sr_octets = 0;
  std::uint32_t pacing_bps = 8'000'000;
  Instant rtx_window_start;
  std::uint64_t rtx_window_bytes = 0;
  std::uint32_t rtx_budget_bits = 300'000;
  std::optional<SrtpTx> media_tx;
  std::optional<SrtpTx> rtx_tx;
  std::optional<RtxStream> rtx;
  std::uint32_t ssrc;
  std::uint16_t seq;
  std::uint16_t transport_seq = 0;
  std::uint8_t payload_type;
  std::uint8_t ext_id = 3;
  std::vector<std::uint8_t> rtcp_buf_;
};

}  // namespace app_lib::capture::wire
