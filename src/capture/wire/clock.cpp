/*
 * Supplies the real clock as one shared instance: steady time for measuring intervals, system time
 * for wall-clock stamps, and a sleep that resumes after signals.
 */
#include "capture/wire/clock.hpp"

#include <cerrno>
#include <ctime>

namespace app_lib::capture::wire {

namespace {

class SystemClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() override { return std::chrono::system_clock::now(); }
  void sleep_for(Duration d) override {
    if (d <= Duration::zero()) return;
    // nanosleep wants the nanosecond part below one second, so 1,500,000,000 ns is split into 1 s
    // and 500,000,000 ns.
    timespec req{static_cast<time_t>(d.count() / 1'000'000'000), static_cast<long>(d.count() % 1'000'000'000)};
    timespec rem{};
    while (nanosleep(&req, &rem) == -1 && errno == EINTR) req = rem;
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace app_lib::capture::wire
