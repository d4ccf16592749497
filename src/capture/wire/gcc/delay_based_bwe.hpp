// The delay-based estimate, updated once per pass with feedback.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "capture/wire/clock.hpp"
#include "capture/wire/gcc/acked_bitrate.hpp"
#include "capture/wire/gcc/aimd_rate_control.hpp"
#include "capture/wire/gcc/feedback.hpp"
#include "capture/wire/gcc/inter_arrival.hpp"
#include "capture/wire/gcc/overuse_detector.hpp"
#include "capture/wire/gcc/queue_delay.hpp"
#include "capture/wire/gcc/trendline.hpp"
#include "capture/wire/pacer.hpp"
#include "capture/wire/rtcp.hpp"
#include "capture/wire/units.hpp"

namespace app_lib::capture::wire {

class DelayBasedBwe {
 public:
  using Hypothesis = wire::Hypothesis;
  using RateState = wire::RateState;
  // A queue that stands this far above the lowest delay counts as over-use,
  // even when its delay no longer grows.
  static constexpr Duration kStandingQueue = std::chrono::milliseconds(40);

  DelayBasedBwe(std::uint32_t start_bps, std::uint32_t max_bps);

  // One update from a pass's matched results. Without a single received
  // packet nothing changes.
  void update(std::span<const PacketResult> results, Instant now);
  // The same from raw results and the send history.
  void update(std::span<const TwccResult> results, const SendHistory& send_history, Instant now);

  double rate_bps() const { return aimd_.rate().bps(); }
  // rate_bps as unsigned 32-bit (negative as 0, saturating), within [floor, max].
  std::uint32_t delay_bps(std::uint32_t max_bps) const;
  std::optional<DataRate> acked_rate() const { return acked_.rate(); }

  double slope() const { return trendline_.slope(); }
  double threshold() const { return detector_.threshold(); }
  Hypothesis hypothesis() const { return hypothesis_; }
  RateState rate_state() const { return aimd_.state(); }
  std::uint64_t num_deltas() const { return trendline_.num_deltas(); }
  Duration queue_delay() const { return queue_.queue_delay(); }
  const AimdRateControl& rate_control() const { return aimd_; }

 private:
  InterArrival inter_arrival_;
  TrendlineEstimator trendline_;
  OveruseDetector detector_;
  QueueDelayMonitor queue_;
  AckedBitrateEstimator acked_;
  AimdRateControl aimd_;
  Hypothesis hypothesis_ = Hypothesis::normal;
  std::vector<PacketResult> scratch_;
  std::vector<PacketResult> received_;
};

}  // namespace app_lib::capture::wire
