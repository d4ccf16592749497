// Bandwidth estimation of the video stream.
//
//   DelayBasedBwe     delay-based estimate from transport-wide feedback:
//                     packet groups, trendline filter, over-use detector with
//                     adaptive threshold, AIMD rate controller.
//   update_loss_rate  loss-based estimate from the receiver reports' loss
//                     fraction.
//   rate_floor        lower bound of the loss-based rate for a maximum.
//
// Bounds never cross: when the configured maximum is below a lower bound, the
// maximum wins.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "capture/wire/clock.h"
#include "capture/wire/net.h"
#include "capture/wire/rtcp.h"

namespace app_lib::capture::wire {

inline constexpr std::uint32_t kMinRateBps = 250'000;

// max(max_bps / 10, 250,000), but never above max_bps.
std::uint32_t rate_floor(std::uint32_t max_bps);

// Limits v to [lo, hi]; when lo > hi the upper bound wins.
double bound_rate(double v, double lo, double hi);

// The new loss-based rate for a loss fraction (1/256 units): above 5 % it falls
// by 15 %, below 1 % it grows by max_bps / 33, in between it holds; the result
// stays within [rate_floor(max_bps), max_bps].
std::uint32_t update_loss_rate(std::uint8_t fraction, std::uint32_t loss_bps, std::uint32_t max_bps);

class DelayBasedBwe {
 public:
  enum class Hypothesis { normal, underusing, overusing };
  enum class RateState { hold, increase, decrease };

  DelayBasedBwe(std::uint32_t start_bps, std::uint32_t max_bps);

  // One update from a pass's transport-wide results, matched against the send
  // history. Without a single matching sample nothing changes.
  void update(std::span<const TwccResult> results, const SendHistory& send_history, Instant now);

  double rate_bps() const { return rate_bps_; }
  // rate_bps as unsigned 32-bit (negative as 0, saturating), within [floor, max].
  std::uint32_t delay_bps(std::uint32_t max_bps) const;

  double slope() const { return slope_; }
  double threshold() const { return threshold_; }
  Hypothesis hypothesis() const { return hypothesis_; }
  RateState rate_state() const { return rate_state_; }
  std::uint64_t num_deltas() const { return num_deltas_; }

 private:
  struct Group {
    Instant first_sent;
    Instant last_sent;
    std::int64_t arrival_us;
  };
  struct Point {
    double x, y;
  };
  // Returns the ts delta (ms) of the pair, or nullopt when it was ignored.
  std::optional<double> add_delta(double send_delta_ms, double arrival_delta_ms, std::int64_t arrival_us);

  std::optional<std::int64_t> first_arrival_us_;
  Point window_[20]{};
  int window_len_ = 0;
  int window_head_ = 0;  // index of the oldest point
  double acc_delay_ms_ = 0;
  double smoothed_delay_ms_ = 0;
  double slope_ = 0;
  std::uint64_t num_deltas_ = 0;
  std::optional<Instant> last_threshold_update_;
  double threshold_ = 25.0;
  double prev_trend_ = 0;
  double overuse_time_ms_ = -1.0;
  std::uint32_t overuse_count_ = 0;
  Hypothesis hypothesis_ = Hypothesis::normal;
  std::optional<Instant> last_rate_update_;
  double rate_bps_;
  double min_rate_bps_;
  double max_rate_bps_;
  RateState rate_state_ = RateState::hold;
  std::optional<Group> current_group_;
  std::optional<Group> prev_group_;
};

}  // namespace app_lib::capture::wire
