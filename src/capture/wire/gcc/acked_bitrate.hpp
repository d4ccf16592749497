// The rate the receiver actually got, from arrivals.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "capture/wire/units.hpp"

namespace app_lib::capture::wire {

class AckedBitrateEstimator {
 public:
  static constexpr std::int64_t kWindowUs = 500'000;
  static constexpr std::int64_t kMinSpanUs = 150'000;
  // A received packet of `size`, arriving at `arrival_us` (server clock).
  void add(std::int64_t arrival_us, DataSize size);
  // The rate over the last 500 ms of arrivals; nothing until 150 ms are known.
  std::optional<DataRate> rate() const;

 private:
  std::deque<std::pair<std::int64_t, DataSize>> packets_;
  std::optional<std::int64_t> first_us_;
  std::optional<std::int64_t> latest_us_;
  DataSize in_window_ = DataSize::zero();
};

}  // namespace app_lib::capture::wire
