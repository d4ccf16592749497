#include "capture/wire/gcc.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace app_lib::capture::wire {

namespace {

constexpr double kGroupSpanMs = 5.0;
constexpr double kMaxSendDeltaMs = 1000.0;
constexpr double kSmoothing = 0.9;
constexpr int kWindowSize = 20;
constexpr double kThresholdGain = 4.0;
constexpr std::uint64_t kMaxDeltasForTrend = 60;
constexpr double kOveruseTimeMs = 100.0;
constexpr double kKUp = 0.0087, kKDown = 0.039;
constexpr double kMaxThresholdStepMs = 100.0;
constexpr double kDecreaseFactor = 0.85;

double ms_between(Instant a, Instant b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

std::uint32_t to_u32_saturating(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::uint32_t rate_floor(std::uint32_t max_bps) { return std::min(std::max(max_bps / 10, kMinRateBps), max_bps); }

double bound_rate(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

std::uint32_t update_loss_rate(std::uint8_t fraction, std::uint32_t loss_bps, std::uint32_t max_bps) {
  const float loss = static_cast<float>(fraction) / 2.56f;
  std::uint32_t out = loss_bps;
  if (loss > 5.0f) {
    const float cut = static_cast<float>(loss_bps) * 0.85f;
    out = cut >= 4294967295.0f ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(cut);
  } else if (loss < 1.0f) {
    const std::uint64_t grown = std::uint64_t{loss_bps} + max_bps / 33;
    out = static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, std::numeric_limits<std::uint32_t>::max()));
  }
  return std::min(std::max(out, rate_floor(max_bps)), max_bps);
}

DelayBasedBwe::DelayBasedBwe(std::uint32_t start_bps, std::uint32_t max_bps)
    : rate_bps_(start_bps),
      min_rate_bps_(std::min<double>(kMinRateBps, max_bps)),
      max_rate_bps_(max_bps) {}

std::uint32_t DelayBasedBwe::delay_bps(std::uint32_t max_bps) const {
  const std::uint32_t v = to_u32_saturating(rate_bps_);
  return std::min(std::max(v, rate_floor(max_bps)), max_bps);
}

std::optional<double> DelayBasedBwe::add_delta(double send_delta_ms, double arrival_delta_ms,
                                               std::int64_t arrival_us) {
  if (std::abs(send_delta_ms) > kMaxSendDeltaMs) return std::nullopt;
  acc_delay_ms_ += arrival_delta_ms - send_delta_ms;
  smoothed_delay_ms_ = kSmoothing * smoothed_delay_ms_ + (1 - kSmoothing) * acc_delay_ms_;
  num_deltas_ += 1;
  if (!first_arrival_us_) first_arrival_us_ = arrival_us;
  const Point pt{static_cast<double>(arrival_us - *first_arrival_us_) / 1000.0, smoothed_delay_ms_};
  if (window_len_ < kWindowSize) {
    window_[(window_head_ + window_len_) % kWindowSize] = pt;
    ++window_len_;
  } else {
    window_[window_head_] = pt;  // overwrite the oldest
    window_head_ = (window_head_ + 1) % kWindowSize;
  }
  if (window_len_ == kWindowSize) {
    double mx = 0, my = 0;
    for (const Point& p : window_) {
      mx += p.x;
      my += p.y;
    }
    mx /= kWindowSize;
    my /= kWindowSize;
    double num = 0, den = 0;
    for (const Point& p : window_) {
      num += (p.x - mx) * (p.y - my);
      den += (p.x - mx) * (p.x - mx);
    }
    if (den > 0) slope_ = num / den;
  }
  return std::max(send_delta_ms, 1.0);
}

void DelayBasedBwe::update(std::span<const TwccResult> results, const SendHistory& send_history, Instant now) {
  struct Sample {
    std::int64_t arrival_us;
    Instant sent_at;
  };
  thread_local std::vector<Sample> samples;
  samples.clear();
  for (const TwccResult& r : results) {
    if (!r.received || send_history.empty()) continue;
    const SentPacket& e = send_history[r.transport_seq & (send_history.size() - 1)];
    if (e.sent_at && e.transport_seq == r.transport_seq) samples.push_back({r.arrival_us, *e.sent_at});
  }
  if (samples.empty()) return;
  std::stable_sort(samples.begin(), samples.end(),
                   [](const Sample& a, const Sample& b) { return a.sent_at < b.sent_at; });

  double ts_delta_ms = 0;
  for (const Sample& s : samples) {
    if (!current_group_) {
      current_group_ = Group{s.sent_at, s.sent_at, s.arrival_us};
      continue;
    }
    if (ms_between(current_group_->first_sent, s.sent_at) <= kGroupSpanMs) {
      current_group_->last_sent = std::max(current_group_->last_sent, s.sent_at);
      current_group_->arrival_us = std::max(current_group_->arrival_us, s.arrival_us);
      continue;
    }
    const Group done = *current_group_;
    const std::optional<Group> prev = prev_group_;
    prev_group_ = done;
    current_group_ = Group{s.sent_at, s.sent_at, s.arrival_us};
    if (prev) {
      const double send_delta = std::max(0.0, ms_between(prev->last_sent, done.last_sent));
      const double arrival_delta = static_cast<double>(done.arrival_us - prev->arrival_us) / 1000.0;
      if (auto d = add_delta(send_delta, arrival_delta, done.arrival_us)) ts_delta_ms = *d;
    }
  }

  // Over-use detector.
  const double trend =
      static_cast<double>(std::min(num_deltas_, kMaxDeltasForTrend)) * slope_ * kThresholdGain;
  if (trend > threshold_) {
    overuse_time_ms_ = overuse_time_ms_ < 0 ? ts_delta_ms / 2 : overuse_time_ms_ + ts_delta_ms;
    overuse_count_ += 1;
    if (overuse_time_ms_ > kOveruseTimeMs && overuse_count_ >= 2 && trend >= prev_trend_) {
      hypothesis_ = Hypothesis::overusing;
      overuse_time_ms_ = 0;
      overuse_count_ = 0;
    }
  } else {
    hypothesis_ = trend < -threshold_ ? Hypothesis::underusing : Hypothesis::normal;
    overuse_time_ms_ = -1;
    overuse_count_ = 0;
  }

  // Adaptive threshold.
  const double dt_thr = last_threshold_update_ ? ms_between(*last_threshold_update_, now) : 0.0;
  last_threshold_update_ = now;
  const double abs_trend = std::abs(trend);
  if (abs_trend <= threshold_ + 15.0) {
    const double k = abs_trend < threshold_ ? kKDown : kKUp;
    threshold_ += k * (abs_trend - threshold_) * std::min(dt_thr, kMaxThresholdStepMs);
    threshold_ = std::clamp(threshold_, 10.0, 600.0);
  }
  prev_trend_ = trend;

  // AIMD rate controller.
  switch (hypothesis_) {
    case Hypothesis::overusing:
      rate_state_ = RateState::decrease;
      break;
    case Hypothesis::underusing:
      rate_state_ = RateState::hold;
      break;
    case Hypothesis::normal:
      rate_state_ = rate_state_ == RateState::decrease ? RateState::hold : RateState::increase;
      break;
  }
  const double dt_s = last_rate_update_ ? std::chrono::duration<double>(now - *last_rate_update_).count() : 0.0;
  switch (rate_state_) {
    case RateState::decrease:
      rate_bps_ *= kDecreaseFactor;
      rate_state_ = RateState::hold;
      break;
    case RateState::increase:
      rate_bps_ *= 1 + 0.15 * std::clamp(dt_s, 0.03, 1.0);
      break;
    case RateState::hold:
      break;
  }
  rate_bps_ = bound_rate(rate_bps_, min_rate_bps_, max_rate_bps_);
  last_rate_update_ = now;
}

}  // namespace app_lib::capture::wire
