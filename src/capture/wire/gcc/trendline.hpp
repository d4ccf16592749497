// The delay variation's trend over the last packet groups.
#pragma once

#include <cstdint>
#include <optional>

#include "capture/wire/gcc/inter_arrival.hpp"

namespace app_lib::capture::wire {

class TrendlineEstimator {
 public:
  static constexpr int kWindow = 20;
  // Uses the pair unless |send delta| > 1,000 ms; true when used.
  bool update(const GroupDelta& d);
  double slope() const { return slope_; }
  std::uint64_t num_deltas() const { return num_deltas_; }
  // min(deltas, 60) x slope x 4: what the detector compares with its threshold.
  double modified_trend() const;

 private:
  struct Point {
    double x, y;
  };
  std::optional<std::int64_t> first_arrival_us_;
  Point window_[kWindow]{};
  int len_ = 0;
  int head_ = 0;  // index of the oldest point
  double acc_delay_ms_ = 0;
  double smoothed_delay_ms_ = 0;
  double slope_ = 0;
  std::uint64_t num_deltas_ = 0;
};

}  // namespace app_lib::capture::wire
