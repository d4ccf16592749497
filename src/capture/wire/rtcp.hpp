// RTCP of the video and audio senders.
//
//   RtcpFeedback / parse_compound   what one pass of incoming RTCP yields: loss
//                                   fraction, generic NACKs, PLI/FIR key-frame
//                                   requests, transport-wide feedback results.
//   build_sender_report             the 28-byte sender report (the only RTCP
//                                   packet these senders send).
//   ntp_time / rtp_ts_90k           the clock arithmetic of the reports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "capture/wire/clock.hpp"

namespace app_lib::capture::wire {

struct TwccResult {
  bool received = false;
  std::int64_t arrival_us = 0;  // media server's reference clock; meaningful when received
  std::uint16_t transport_seq = 0;
};

struct RtcpFeedback {
  std::vector<std::uint16_t> nacks;  // in feedback order, duplicates kept
  std::vector<TwccResult> twcc;      // in feedback order
  std::uint32_t srtcp_drops = 0;     // datagrams refused by the SRTCP check
  std::optional<std::uint8_t> fraction_lost;
  bool keyframe_request = false;  // a PLI or FIR arrived
};

// At most this many transport-wide results are taken from one feedback packet.
inline constexpr std::size_t kMaxTwccResultsPerPacket = 65'536;

// Walks one compound RTCP packet and adds what it finds to `feedback`. Never
// fails: what cannot be parsed is skipped or ends the walk. `our_ssrc` is the
// SSRC of the stream whose reception reports matter.
void parse_compound(std::span<const std::uint8_t> data, RtcpFeedback& feedback, std::uint32_t our_ssrc);

inline constexpr std::size_t kSenderReportLen = 28;

struct NtpTime {
  std::uint32_t seconds = 0;
  std::uint32_t fraction = 0;
};
// NTP time of a wall-clock reading; before 1970 gives {2,208,988,800, 0}.
NtpTime ntp_time(WallTime wall);

// 90 kHz RTP timestamp of an elapsed time (0 for a negative one), modulo 2^32.
std::uint32_t rtp_ts_90k(Duration since_start);

std::array<std::uint8_t, kSenderReportLen> build_sender_report(std::uint32_t ssrc, NtpTime ntp,
                                                               std::uint32_t rtp_timestamp, std::uint32_t packets,
                                                               std::uint32_t octets);

}  // namespace app_lib::capture::wire
