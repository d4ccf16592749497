// The delay-based rate: additive increase, multiplicative decrease.
#pragma once

#include <cstdint>
#include <optional>

#include "capture/wire/clock.hpp"
#include "capture/wire/gcc/overuse_detector.hpp"
#include "capture/wire/units.hpp"

namespace app_lib::capture::wire {

enum class RateState { hold, increase, decrease };

class AimdRateControl {
 public:
  static constexpr double kDecreaseFactor = 0.85;
  // Growth per second below the link's known capacity (15 % above it).
  static constexpr double kNearCapacityGrowth = 0.05;
  static constexpr Duration kMinResponseInterval = std::chrono::milliseconds(200);
  static constexpr Duration kMaxResponseInterval = std::chrono::seconds(1);

  AimdRateControl(DataRate start, DataRate min, DataRate max);

  // One step from the hypothesis, with the acknowledged rate when known.
  void update(Hypothesis h, std::optional<DataRate> acked, Instant now);
  // The time from a send to the feedback about it, smoothed; bounds how often
  // the rate may fall and sizes the additive increase.
  void on_feedback_delay(Duration d);
  Duration response_interval() const;

  DataRate rate() const { return rate_; }
  RateState state() const { return state_; }
  // The acknowledged rate at the last decreases, averaged; empty when unknown
  // (at the start, and after the link proved to carry clearly more).
  std::optional<DataRate> link_capacity() const;

 private:
  void track_capacity(DataRate acked);
  DataRate rate_;
  DataRate min_;
  DataRate max_;
  RateState state_ = RateState::hold;
  std::optional<Instant> last_update_;
  std::optional<Instant> last_decrease_;
  std::optional<double> feedback_delay_ms_;
  std::optional<double> capacity_kbps_;
  double capacity_var_ = 0.4;  // relative variance, kbps
};

}  // namespace app_lib::capture::wire
