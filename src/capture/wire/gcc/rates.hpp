// Rate bounds and the receiver-report loss rule shared by the estimators.
#pragma once

#include <cstdint>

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

}  // namespace app_lib::capture::wire
