// The over-use hypothesis against an adaptive threshold.
#pragma once

#include <cstdint>
#include <optional>

#include "capture/wire/clock.hpp"

namespace app_lib::capture::wire {

enum class Hypothesis { normal, underusing, overusing };

class OveruseDetector {
 public:
  // One detection per update: `trend` from the trendline, `ts_delta_ms` the last
  // used send delta (at least 1 ms; 0 when none was used). Adapts the
  // threshold (25 ms to start, within [10, 600]).
  Hypothesis detect(double trend, double ts_delta_ms, Instant now);
  double threshold() const { return threshold_; }
  Hypothesis hypothesis() const { return hypothesis_; }

 private:
  void adapt_threshold(double trend, Instant now);
  std::optional<Instant> last_threshold_update_;
  double threshold_ = 25.0;
  double prev_trend_ = 0;
  double overuse_time_ms_ = -1.0;
  std::uint32_t overuse_count_ = 0;
  Hypothesis hypothesis_ = Hypothesis::normal;
};

}  // namespace app_lib::capture::wire
