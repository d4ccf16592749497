#include "platform/frame_grid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>

namespace {

using app_lib::platform::FrameGrid;
using Clock = FrameGrid::Clock;
using namespace std::chrono;

struct Case {
  const char* name;
  double fps;         // the grid's rate
  double content_hz;  // how often the screen changes (0: never)
  double jitter_ms;   // spread of each change around its time
  double max_age_ms;  // mean time from a change to the frame that shows it, once settled (< 0: not checked)
};

struct Outcome {
  double rate;         // frames per second over the run
  double mean_age_ms;  // over the second half of the run
};

// Runs the grid against content changing on its own clock for `seconds`;
// frames are taken 0.2 ms after their point, as a busy thread would wake. The
// grid starts 7 ms after a change: left where it starts, every frame of
// content at the frame rate or a multiple of it would wait about that long.
Outcome run(const Case& c, double seconds) {
  const auto t0 = Clock::time_point{} + hours(1);
  const auto interval = duration_cast<Clock::duration>(duration<double>(1.0 / c.fps));
  FrameGrid grid(interval, t0 + milliseconds(7));
  std::mt19937 rng(7);
  std::normal_distribution<double> spread(0.0, c.jitter_ms);
  const auto change_at = [&](int i) {
    return t0 + duration_cast<Clock::duration>(duration<double>(i / c.content_hz + spread(rng) / 1000.0));
  };
  int next_change = 0;
  auto change = c.content_hz > 0 ? change_at(0) : Clock::time_point::max();
  const auto end = t0 + duration_cast<Clock::duration>(duration<double>(seconds));
  int frames = 0;
  double age_sum = 0;
  int aged = 0;
  Clock::time_point last_change{};
  while (grid.next() < end) {
    const auto now = grid.next() + microseconds(200);
    while (change <= now) {
      grid.changed(change);
      last_change = change;
      change = change_at(++next_change);
    }
    if (grid.next() > t0 + duration_cast<Clock::duration>(duration<double>(seconds / 2)) && c.content_hz > 0) {
      age_sum += duration<double, std::milli>(now - last_change).count();
      ++aged;
    }
    grid.advance(now);
    ++frames;
  }
  return {frames / seconds, aged ? age_sum / aged : 0.0};
}

TEST(FrameGrid, FramesFollowTheContentWithoutLeavingTheRate) {
  const Case cases[] = {
      {"content at the frame rate", 30, 30, 0.3, 2.5},
      {"content at twice the frame rate", 30, 60, 0.3, 2.5},
      {"content at twice the frame rate, less regular", 30, 60, 1.0, 4.0},
      {"content at three times the frame rate", 20, 60, 0.3, 2.5},
      {"content at half the frame rate", 60, 30, 0.3, 11.0},
      {"60 Hz content at 60 fps", 60, 60, 0.3, 2.5},
      {"content slightly off the frame rate", 60, 59.94, 0.3, 2.5},
      {"content that beats against the grid", 30, 50, 0.3, -1},
      {"slower content", 60, 24, 0.3, -1},
      {"content far faster than the frames", 30, 144, 1.0, -1},
      {"a still screen", 30, 0, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(c, 60);
    EXPECT_NEAR(o.rate, c.fps, c.fps * 0.01);
    if (c.max_age_ms >= 0) {
      EXPECT_LT(o.mean_age_ms, c.max_age_ms);
    }
  }
}

TEST(FrameGrid, RestartsFromNowAfterAStall) {
  const auto t0 = Clock::time_point{} + hours(1);
  FrameGrid grid(milliseconds(20), t0);
  grid.advance(t0 + seconds(2));
  EXPECT_EQ(grid.next(), t0 + seconds(2));
  grid.advance(t0 + seconds(2) + milliseconds(1));
  EXPECT_EQ(grid.next(), t0 + seconds(2) + milliseconds(20));
}

}  // namespace
