// How far the recent one-way delay stands above the lowest seen.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "capture/wire/clock.hpp"

namespace app_lib::capture::wire {

class QueueDelayMonitor {
 public:
  // The lowest delay is kept over this long (in arrival time), in buckets.
  static constexpr std::int64_t kBaseWindowUs = 30'000'000;
  static constexpr std::int64_t kBucketUs = 1'000'000;
  // Recent delay: the lowest over this span, so one late packet does not count.
  static constexpr std::int64_t kRecentUs = 200'000;

  // A received packet: its one-way delay up to the clocks' unknown offset.
  void add(Instant sent_at, std::int64_t arrival_us);
  // How far the recent delay stands above the base; 0 before any packet.
  Duration queue_delay() const;

 private:
  struct Bucket {
    std::int64_t start_us;
    double min_delay_ms;
  };
  std::deque<Bucket> base_;
  std::deque<std::pair<std::int64_t, double>> recent_;
  std::optional<Instant> origin_;
};

}  // namespace app_lib::capture::wire
