// The grid on which the X11 grab takes its frames.
//
// Frames are taken every frame interval, so the rate is the requested one and
// an unchanged screen still yields frames. A change drawn on the screen waits
// for the next grid point, on average half an interval (or half the content's
// own period when it is drawn faster). So when the last change before each
// point lies where the previous point expected it (content drawn at the frame
// rate, at a multiple of it or at a fraction of it, whose phase holds from
// frame to frame), the grid is moved a little per frame toward just after
// that change, with a margin that grows when the changes come irregularly.
// Content whose changes keep moving against the grid, or no content, leaves
// the grid where it is, so it does not drift off the requested rate.
#pragma once

#include <algorithm>
#include <chrono>

namespace app_lib::platform {

class FrameGrid {
 public:
  using Clock = std::chrono::steady_clock;
  FrameGrid(Clock::duration interval, Clock::time_point start) : interval_(interval), next_(start) {}

  Clock::time_point next() const { return next_; }

  // A change was reported at `at`.
  void changed(Clock::time_point at) {
    if (seen_ && at > changed_at_) {
      // The content's own period, from the spacing of its changes.
      const auto spacing = at - changed_at_;
      period_ = period_.count() ? period_ + (spacing - period_) / 8 : spacing;
    }
    seen_ = true;
    ++changes_;
    changed_at_ = at;
  }

  // The point `next()` has been reached at `now`: moves on to the following one.
  void advance(Clock::time_point now) {
    const auto tick = next_;
    next_ += interval_;
    const int changes = changes_;
    changes_ = 0;
    if (next_ < now - interval_) {
      // After a long stall the grid restarts from now.
      next_ = now;
      has_expected_ = false;
      return;
    }
    // Nothing drawn: nothing to go by (content slower than the frame rate
    // comes back in its old phase).
    if (changes == 0) return;
    // Where the last change lies before this point. When it lies more than
    // half the content's period back, the next change was just about to come:
    // the point is a little early rather than most of a period late.
    auto phase = changed_at_ - tick;
    if (period_ > Clock::duration::zero() && period_ < interval_ && phase < -period_ / 2) phase += period_;
    if (phase < -interval_ / 2) phase += interval_;
    if (phase > interval_ / 2) phase -= interval_;
    const auto tolerance = period_ > Clock::duration::zero() ? std::min(interval_ / 16, period_ / 8) : interval_ / 16;
    const bool in_phase = has_expected_ && std::chrono::abs(phase - expected_) <= tolerance;
    if (in_phase) jitter_ += (std::chrono::abs(phase - expected_) - jitter_) / 8;
    // The point goes a margin after the change, wider when the changes come
    // less regularly, so that a change a little late still makes its frame.
    const auto settle = std::clamp<Clock::duration>(kSettle + 2 * jitter_, kSettle, interval_ / 8);
    Clock::duration step{0};
    if (in_phase) step = std::clamp<Clock::duration>((phase + settle) / 2, -interval_ / 16, interval_ / 16);
    next_ += step;
    // Content in phase with the grid shows its next change where this one
    // was, seen from a grid moved by `step`.
    expected_ = phase - step;
    has_expected_ = true;
  }

  static constexpr Clock::duration kSettle = std::chrono::milliseconds(1);

 private:
  Clock::duration interval_;
  Clock::time_point next_;
  int changes_ = 0;
  bool seen_ = false;
  Clock::time_point changed_at_{};
  Clock::duration period_{0};
  Clock::duration jitter_{0};
  Clock::duration expected_{0};
  bool has_expected_ = false;
};

}  // namespace app_lib::platform
