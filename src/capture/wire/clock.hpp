// Clocks of the media transport: a monotonic clock for every instant, the wall
// clock only for the NTP fields of sender reports, and sleeping. Components take
// a std::shared_ptr<Clock>; system_clock() is the real one, ManualClock a
// hand-driven one for tests (its sleeps advance its own time).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace app_lib::capture::wire {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic instant.
  virtual Instant now() = 0;
  // Wall clock, used only for NTP timestamps.
  virtual WallTime wall_now() = 0;
  // Sleeps for d (an interrupted sleep resumes for the remaining time).
  virtual void sleep_for(Duration d) = 0;
};

// The process's real clocks (std::chrono::steady_clock / system_clock).
std::shared_ptr<Clock> system_clock();

// A clock that only moves when told to (or when something sleeps on it).
class ManualClock : public Clock {
 public:
  explicit ManualClock(Instant start = Instant{} + std::chrono::hours(1),
                       WallTime wall = WallTime{} + std::chrono::seconds(1'700'000'000))
      : now_(start), wall_(wall) {}

  Instant now() override {
    std::lock_guard lock(m_);
    return now_;
  }
  WallTime wall_now() override {
    std::lock_guard lock(m_);
    return wall_;
  }
  void sleep_for(Duration d) override { advance(d); }
  void advance(Duration d) {
    std::lock_guard lock(m_);
    now_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  }

 private:
  std::mutex m_;
  Instant now_;
  WallTime wall_;
};

}  // namespace app_lib::capture::wire
