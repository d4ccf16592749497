// Units of the media transport: DataSize (bytes), DataRate (bits per second)
// and, for time, the clock's Duration and Instant (clock.hpp). The arithmetic
// between them is spelled out so that a size is never taken for a rate:
//   size / duration -> rate, rate * duration -> size, size / rate -> duration.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>

#include "capture/wire/clock.hpp"

namespace app_lib::capture::wire {

class DataSize {
 public:
  constexpr DataSize() = default;
  static constexpr DataSize bytes(std::int64_t n) { return DataSize(n); }
  static constexpr DataSize zero() { return DataSize(0); }

  constexpr std::int64_t bytes() const { return bytes_; }
  constexpr double bits() const { return static_cast<double>(bytes_) * 8.0; }

  constexpr DataSize operator+(DataSize o) const { return DataSize(bytes_ + o.bytes_); }
  constexpr DataSize operator-(DataSize o) const { return DataSize(bytes_ - o.bytes_); }
  constexpr DataSize& operator+=(DataSize o) {
    bytes_ += o.bytes_;
    return *this;
  }
  constexpr DataSize& operator-=(DataSize o) {
    bytes_ -= o.bytes_;
    return *this;
  }
  constexpr auto operator<=>(const DataSize&) const = default;

 private:
  constexpr explicit DataSize(std::int64_t b) : bytes_(b) {}
  std::int64_t bytes_ = 0;
};

class DataRate {
 public:
  constexpr DataRate() = default;
  static constexpr DataRate bps(double v) { return DataRate(v); }
  static constexpr DataRate kbps(double v) { return DataRate(v * 1000.0); }
  static constexpr DataRate zero() { return DataRate(0); }

  constexpr double bps() const { return bps_; }
  constexpr double bytes_per_second() const { return bps_ / 8.0; }
  // As unsigned 32-bit: negative as 0, saturating.
  std::uint32_t bps_u32() const {
    if (!(bps_ > 0)) return 0;
    if (bps_ >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(bps_);
  }

  constexpr DataRate operator*(double k) const { return DataRate(bps_ * k); }
  constexpr DataRate operator+(DataRate o) const { return DataRate(bps_ + o.bps_); }
  constexpr DataRate operator-(DataRate o) const { return DataRate(bps_ - o.bps_); }
  constexpr double operator/(DataRate o) const { return bps_ / o.bps_; }
  constexpr auto operator<=>(const DataRate&) const = default;

 private:
  constexpr explicit DataRate(double v) : bps_(v) {}
  double bps_ = 0;
};

inline double seconds_of(Duration d) { return std::chrono::duration<double>(d).count(); }
inline double ms_of(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
inline Duration from_seconds(double s) { return Duration(static_cast<Duration::rep>(std::llround(s * 1e9))); }

// size / duration: the rate that carries `size` in `d` (0 for a non-positive d).
inline DataRate operator/(DataSize size, Duration d) {
  const double s = seconds_of(d);
  return s > 0 ? DataRate::bps(size.bits() / s) : DataRate::zero();
}
// rate * duration: what the rate carries in `d`.
inline DataSize operator*(DataRate rate, Duration d) {
  return DataSize::bytes(static_cast<std::int64_t>(rate.bytes_per_second() * seconds_of(d)));
}
// size / rate: how long the rate takes for `size` (a very long time for rate 0).
inline Duration operator/(DataSize size, DataRate rate) {
  if (!(rate.bps() > 0)) return std::chrono::hours(24);
  return from_seconds(std::min(size.bits() / rate.bps(), 86'400.0));
}

inline DataRate min(DataRate a, DataRate b) { return a < b ? a : b; }
inline DataRate max(DataRate a, DataRate b) { return a < b ? b : a; }

}  // namespace app_lib::capture::wire
