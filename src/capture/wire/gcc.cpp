/*
 * Estimates the send rate of the video twice, once from delay and once from loss. Each feedback
 * pass is matched against the send history, and the received packets, sorted by sending time, feed
 * the arrival rate, the queue monitor and the packet groups. Group deltas move the trendline,
 * whose trend is judged once per pass, and the verdict with the acknowledged rate steers the
 * delay-based rate. The loss control is separate and takes matched results and an acknowledged
 * rate from its caller. All of them carry state between passes without locking, so calls must come
 * one at a time and in time order.
 */
#include "capture/wire/gcc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace app_lib::capture::wire {

namespace {

constexpr double kMaxSendDeltaMs = 1000.0;
constexpr double kSmoothing = 0.9;
constexpr double kThresholdGain = 4.0;
// Limits the confidence factor in modified_trend(), so a long session does not make the detector
// ever more sensitive.
constexpr std::uint64_t kMaxDeltasForTrend = 60;
constexpr double kOveruseTimeMs = 100.0;
constexpr double kKUp = 0.0087, kKDown = 0.039;
constexpr double kMaxThresholdStepMs = 100.0;

double ms_between(Instant a, Instant b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

}  // namespace

// A maximum of 4,000,000 gives 400,000, one of 1,000,000 gives 250,000, and one of 100,000 gives
// 100,000.
std::uint32_t rate_floor(std::uint32_t max_bps) { return std::min(std::max(max_bps / 10, kMinRateBps), max_bps); }

// The outer min lets hi win when the bounds cross, a case in which std::clamp would be undefined.
double bound_rate(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

std::uint32_t update_loss_rate(std::uint8_t fraction, std::uint32_t loss_bps, std::uint32_t max_bps) {
  // Converts 1/256 units to percent: 13 is about 5.08 and cuts, 12 is about 4.69 and holds, 2 is
  // about 0.78 and grows.
  const float loss = static_cast<float>(fraction) / 2.56f;
  std::uint32_t out = loss_bps;
  if (loss > 5.0f) {
    const float cut = static_cast<float>(loss_bps) * 0.85f;
    out = cut >= 4294967295.0f ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(cut);
  } else if (loss < 1.0f) {
    // Added in 64 bits, because a 32-bit sum near the top would wrap to a tiny rate.
    const std::uint64_t grown = std::uint64_t{loss_bps} + max_bps / 33;
    out = static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, std::numeric_limits<std::uint32_t>::max()));
  }
  return std::min(std::max(out, rate_floor(max_bps)), max_bps);
}

void match_feedback(std::span<const TwccResult> results, const SendHistory& history, std::vector<PacketResult>& out) {
  out.clear();
  // With an empty history the mask below would wrap to all ones and index out of bounds.
  if (history.empty()) return;
  for (const TwccResult& r : results) {
    // The mask stands in for a modulo, which holds only while the history size is a power of two.
    const SentPacket& e = history[r.transport_seq & (history.size() - 1)];
    // A slot is shared by all numbers with the same low bits, so the full number must match, or a
    // newer packet's send time would be used for an older one.
    if (!e.sent_at || e.transport_seq != r.transport_seq) continue;
    out.push_back({*e.sent_at, DataSize::bytes(e.size), r.received, r.arrival_us});
  }
}

// ---- InterArrival ----

std::optional<GroupDelta> InterArrival::add(Instant sent_at, std::int64_t arrival_us) {
  if (!current_) {
    current_ = Group{sent_at, sent_at, arrival_us};
    return std::nullopt;
  }
  // A packet sent before the group's first gives a negative difference and joins the group. Sends
  // at 0, 3 and 5 ms form one group; one at 8 ms starts the next.
  if (ms_between(current_->first_sent, sent_at) <= kGroupSpanMs) {
    current_->last_sent = std::max(current_->last_sent, sent_at);
    current_->arrival_us = std::max(current_->arrival_us, arrival_us);
    return std::nullopt;
  }
  const Group done = *current_;
  const std::optional<Group> prev = prev_;
  prev_ = done;
  current_ = Group{sent_at, sent_at, arrival_us};
  // Deltas need two completed groups, so the first one appears when the third group begins.
  if (!prev) return std::nullopt;
  // Last sends at 3 and 13 ms with arrivals at 50,000 and 64,000 us give a send delta of 10 and an
  // arrival delta of 14: the delay grew by 4 ms.
  return GroupDelta{std::max(0.0, ms_between(prev->last_sent, done.last_sent)),
                    static_cast<double>(done.arrival_us - prev->arrival_us) / 1000.0, done.arrival_us};
}

// ---- TrendlineEstimator ----

bool TrendlineEstimator::update(const GroupDelta& d) {
  // A long sending pause says nothing about the queue; the pair is dropped before any state
  // changes.
  if (std::abs(d.send_delta_ms) > kMaxSendDeltaMs) return false;
  acc_delay_ms_ += d.arrival_delta_ms - d.send_delta_ms;
  smoothed_delay_ms_ = kSmoothing * smoothed_delay_ms_ + (1 - kSmoothing) * acc_delay_ms_;
  num_deltas_ += 1;
  if (!first_arrival_us_) first_arrival_us_ = d.arrival_us;
  const Point pt{static_cast<double>(d.arrival_us - *first_arrival_us_) / 1000.0, smoothed_delay_ms_};
  if (len_ < kWindow) {
    window_[(head_ + len_) % kWindow] = pt;
    ++len_;
  } else {
    // The points end up out of time order in the array, which does not matter to the sums below.
    window_[head_] = pt;  // overwrite the oldest
    head_ = (head_ + 1) % kWindow;
  }
  // Least-squares slope of smoothed delay over arrival time, computed only on a full window; until
  // then slope_ keeps its value.
  if (len_ == kWindow) {
    double mx = 0, my = 0;
    for (const Point& p : window_) {
      mx += p.x;
      my += p.y;
    }
    mx /= kWindow;
    my /= kWindow;
    double num = 0, den = 0;
    for (const Point& p : window_) {
      num += (p.x - mx) * (p.y - my);
      den += (p.x - mx) * (p.x - mx);
    }
    // den is zero when all points share one arrival time; the previous slope then stays.
    if (den > 0) slope_ = num / den;
  }
  return true;
}

// With a slope of 0.11, 20 deltas give 8.8 and 60 or more give 26.4, so the same slope counts for
// more as evidence builds up.
double TrendlineEstimator::modified_trend() const {
  return static_cast<double>(std::min(num_deltas_, kMaxDeltasForTrend)) * slope_ * kThresholdGain;
}

// ---- OveruseDetector ----

Hypothesis OveruseDetector::detect(double trend, double ts_delta_ms, Instant now) {
  if (trend > threshold_) {
    // A negative time marks that no over-use is running; the first delta counts half. Deltas of 60
    // ms add up to 30, 90, then 150, which passes the 100 ms limit on the third call.
    overuse_time_ms_ = overuse_time_ms_ < 0 ? ts_delta_ms / 2 : overuse_time_ms_ + ts_delta_ms;
    overuse_count_ += 1;
    // A trend that is already falling does not raise the alarm. Until the conditions are met,
    // hypothesis_ keeps its earlier value.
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
  // Adapted after the comparison, so a trend is judged against the threshold that stood before it.
  adapt_threshold(trend, now);
  prev_trend_ = trend;
  return hypothesis_;
}

void OveruseDetector::adapt_threshold(double trend, Instant now) {
  const double dt = last_threshold_update_ ? ms_between(*last_threshold_update_, now) : 0.0;
  last_threshold_update_ = now;
  const double abs_trend = std::abs(trend);
  // A spike far above the threshold must not drag it up. The time was stored already, so the
  // skipped interval is not charged to the next step.
  if (abs_trend > threshold_ + 15.0) return;
  const double k = abs_trend < threshold_ ? kKDown : kKUp;
  // Moves towards the trend, faster down than up: from 25, a trend of 30 over 50 ms gives 27.175.
  threshold_ += k * (abs_trend - threshold_) * std::min(dt, kMaxThresholdStepMs);
  threshold_ = std::clamp(threshold_, 10.0, 600.0);
}

// ---- QueueDelayMonitor ----

void QueueDelayMonitor::add(Instant sent_at, std::int64_t arrival_us) {
  if (!origin_) origin_ = sent_at;
  // The two clocks have unrelated origins, so this value carries an unknown constant offset. It
  // cancels in queue_delay(), where only differences count.
  const double delay_ms = static_cast<double>(arrival_us) / 1000.0 - ms_between(*origin_, sent_at);
  // Each bucket keeps just its minimum, which spares storing every packet of the long base window.
  if (base_.empty() || arrival_us - base_.back().start_us >= kBucketUs) {
    base_.push_back({arrival_us, delay_ms});
  } else {
    base_.back().min_delay_ms = std::min(base_.back().min_delay_ms, delay_ms);
  }
  while (base_.size() > 1 && arrival_us - base_.front().start_us > kBaseWindowUs) base_.pop_front();
  recent_.emplace_back(arrival_us, delay_ms);
  while (!recent_.empty() && arrival_us - recent_.front().first > kRecentUs) recent_.pop_front();
}

// Compares minima, so a single late packet does not look like a queue: a recent low of 152 over a
// base of 100 gives 52 ms.
Duration QueueDelayMonitor::queue_delay() const {
  if (base_.empty() || recent_.empty()) return Duration::zero();
  double base = base_.front().min_delay_ms;
  for (const Bucket& b : base_) base = std::min(base, b.min_delay_ms);
  double recent = recent_.front().second;
  for (const auto& [at, d] : recent_) recent = std::min(recent, d);
  return from_seconds(std::max(0.0, recent - base) / 1000.0);
}

// ---- AckedBitrateEstimator ----

void AckedBitrateEstimator::add(std::int64_t arrival_us, DataSize size) {
  if (!first_us_) first_us_ = arrival_us;
  // Arrivals are mostly in order; a late one is counted where it lands.
  packets_.emplace_back(arrival_us, size);
  in_window_ += size;
  latest_us_ = std::max(latest_us_.value_or(arrival_us), arrival_us);
  // Eviction looks only at the front, so a late arrival stays until those queued before it have
  // gone. in_window_ must shrink with each removal to remain the sum of packets_.
  while (!packets_.empty() && *latest_us_ - packets_.front().first > kWindowUs) {
    in_window_ -= packets_.front().second;
    packets_.pop_front();
  }
}

std::optional<DataRate> AckedBitrateEstimator::rate() const {
  if (packets_.empty() || !first_us_ || !latest_us_) return std::nullopt;
  // Early on, the real span is used so the rate is not understated: 30,000 bytes over 300 ms is
  // 800 kbps. Later the divisor stays at 500 ms.
  const std::int64_t span = std::min(kWindowUs, *latest_us_ - *first_us_);
  if (span < kMinSpanUs) return std::nullopt;
  return in_window_ / std::chrono::microseconds(span);
}

// ---- AimdRateControl ----

AimdRateControl::AimdRateControl(DataRate start, DataRate min, DataRate max) : rate_(start), min_(min), max_(max) {}

void AimdRateControl::on_feedback_delay(Duration d) {
  const double ms = ms_of(d);
  if (!(ms >= 0)) return;
  feedback_delay_ms_ = feedback_delay_ms_ ? 0.9 * *feedback_delay_ms_ + 0.1 * ms : ms;
}

Duration AimdRateControl::response_interval() const {
  const Duration d = from_seconds(feedback_delay_ms_.value_or(0.0) / 1000.0);
  // Without any delay sample the zero is raised to the 200 ms minimum.
  return std::clamp<Duration>(d, kMinResponseInterval, kMaxResponseInterval);
}

std::optional<DataRate> AimdRateControl::link_capacity() const {
  if (!capacity_kbps_) return std::nullopt;
  return DataRate::kbps(*capacity_kbps_);
}

// Called only on a decrease, when the acknowledged rate shows what the full link carries. At 1,000
// kbps and a variance of 0.4 the deviation is 20, so a sample below 940 restarts the average.
void AimdRateControl::track_capacity(DataRate acked) {
  const double kbps = acked.bps() / 1000.0;
  // Far below what the link carried before: the link changed, start afresh.
  if (capacity_kbps_ && kbps < *capacity_kbps_ - 3 * std::sqrt(capacity_var_ * *capacity_kbps_)) capacity_kbps_.reset();
  if (!capacity_kbps_) {
    capacity_kbps_ = kbps;
    return;
  }
  const double alpha = 0.05;
  capacity_kbps_ = (1 - alpha) * *capacity_kbps_ + alpha * kbps;
  const double norm = std::max(*capacity_kbps_, 1.0);
  const double err = *capacity_kbps_ - kbps;
  capacity_var_ = std::clamp((1 - alpha) * capacity_var_ + alpha * err * err / norm, 0.4, 2.5);
}

void AimdRateControl::update(Hypothesis h, std::optional<DataRate> acked, Instant now) {
  // A link that clearly carries more than its last known capacity: forget it.
  if (acked && capacity_kbps_) {
    const double dev = std::sqrt(capacity_var_ * *capacity_kbps_);
    if (acked->bps() / 1000.0 > *capacity_kbps_ + 3 * dev) capacity_kbps_.reset();
  }
  switch (h) {
    case Hypothesis::overusing: state_ = RateState::decrease; break;
    case Hypothesis::underusing: state_ = RateState::hold; break;
    case Hypothesis::normal: state_ = state_ == RateState::decrease ? RateState::hold : RateState::increase; break;
  }
  // Zero on the first update, as there is no earlier instant to measure from.
  const double dt_s = last_update_ ? seconds_of(now - *last_update_) : 0.0;
  switch (state_) {
    case RateState::decrease: {
      // Once per response interval: the effect of the last decrease shows only
      // in feedback about packets sent after it.
      if (!last_decrease_ || now - *last_decrease_ >= response_interval()) {
        const DataRate base = acked ? *acked : rate_;
        // The min keeps a cut from raising the rate: 85 % of 3,000 kbps acknowledged is 2,550, so
        // a rate of 2,000 stays.
        rate_ = min(rate_, base * kDecreaseFactor);
        if (acked) track_capacity(*acked);
        last_decrease_ = now;
      }
      // The cut is a single step, so state() reads hold after update() returns, and the next
      // normal hypothesis leads to growth.
      state_ = RateState::hold;
      break;
    }
    case RateState::increase: {
      DataRate next = rate_;
      const std::optional<DataRate> cap = link_capacity();
      if (cap && rate_ < *cap) {
        // Back towards the capacity the link showed at the last decreases:
        // more gently, so the next over-use is further away.
        const double per_s =
            std::max(rate_.bps() * kNearCapacityGrowth, 1200.0 * 8.0 / seconds_of(response_interval()));
        // At 2 Mbps and a 200 ms interval, 5 % (100 kbps per second) beats one 1,200-byte packet
        // per interval (48 kbps). The time limit keeps a long pause from causing a leap.
        next = rate_ + DataRate::bps(per_s * std::clamp(dt_s, 0.0, 1.0));
      } else {
        next = rate_ * (1 + 0.15 * std::clamp(dt_s, 0.03, 1.0));
      }
      // Never far above what actually got through.
      if (acked) next = min(next, max(rate_, *acked * 1.5 + DataRate::kbps(10)));
      // The limit above can stop growth but not lower the rate: 1,000 kbps acknowledged allows up
      // to 1,510, or the current rate if that is higher.
      rate_ = next;
      break;
    }
    case RateState::hold: break;
  }
  rate_ = DataRate::bps(bound_rate(rate_.bps(), min_.bps(), max_.bps()));
  last_update_ = now;
}

// ---- DelayBasedBwe ----

DelayBasedBwe::DelayBasedBwe(std::uint32_t start_bps, std::uint32_t max_bps)
    : aimd_(DataRate::bps(start_bps), DataRate::bps(std::min<double>(kMinRateBps, max_bps)), DataRate::bps(max_bps)) {}

std::uint32_t DelayBasedBwe::delay_bps(std::uint32_t max_bps) const {
  const std::uint32_t v = aimd_.rate().bps_u32();
  return std::min(std::max(v, rate_floor(max_bps)), max_bps);
}

void DelayBasedBwe::update(std::span<const TwccResult> results, const SendHistory& send_history, Instant now) {
  // The span passed on points into scratch_, so the other overload must not modify it; it collects
  // into received_ instead.
  match_feedback(results, send_history, scratch_);
  update(scratch_, now);
}

void DelayBasedBwe::update(std::span<const PacketResult> results, Instant now) {
  received_.clear();
  std::optional<Instant> oldest_sent;
  for (const PacketResult& r : results) {
    if (!r.received) continue;
    received_.push_back(r);
    if (!oldest_sent || r.sent_at < *oldest_sent) oldest_sent = r.sent_at;
  }
  if (received_.empty()) return;
  // InterArrival expects sending order, while feedback need not come sorted by it.
  std::stable_sort(received_.begin(), received_.end(),
                   [](const PacketResult& a, const PacketResult& b) { return a.sent_at < b.sent_at; });
  // The oldest packet of a feedback waited longest for it: a send-to-feedback
  // time that includes the feedback interval.
  aimd_.on_feedback_delay(now - *oldest_sent);

  double ts_delta_ms = 0;
  for (const PacketResult& r : received_) {
    acked_.add(r.arrival_us, r.size);
    queue_.add(r.sent_at, r.arrival_us);
    if (auto d = inter_arrival_.add(r.sent_at, r.arrival_us)) {
      // Ends as the delta of the last accepted pair, not a sum; it stays 0 when the pass completed
      // no usable group.
      if (trendline_.update(*d)) ts_delta_ms = std::max(d->send_delta_ms, 1.0);
    }
  }
  hypothesis_ = detector_.detect(trendline_.modified_trend(), ts_delta_ms, now);
  // A copy, so a standing queue cuts the rate while hypothesis() still reports the detector's own
  // verdict.
  Hypothesis h = hypothesis_;
  // A standing queue: the delay is flat, but far above the lowest seen.
  if (h != Hypothesis::overusing && queue_.queue_delay() > kStandingQueue) h = Hypothesis::overusing;
  aimd_.update(h, acked_.rate(), now);
}

// ---- LossBasedControl ----

LossBasedControl::LossBasedControl(std::uint32_t start_bps, std::uint32_t max_bps)
    : rate_bps_(std::min(std::max(start_bps, rate_floor(max_bps)), max_bps)), max_bps_(max_bps) {}

void LossBasedControl::on_transport_feedback(std::span<const PacketResult> results, std::optional<DataRate> acked,
                                             Instant now) {
  bool any = false;
  for (const PacketResult& r : results) {
    // Packets sent up to the last cut tell of the old rate; counting them would punish one loss
    // episode twice.
    if (last_decrease_ && r.sent_at <= *last_decrease_) continue;
    any = true;
    if (r.received)
      ++received_;
    else
      ++lost_;
  }
  // Set even if every result was skipped above, because feedback is still flowing and receiver
  // reports must stay muted.
  if (!results.empty()) last_feedback_ = now;
  if (!any) return;
  if (!window_start_) window_start_ = now;
  const std::uint32_t n = received_ + lost_;
  if (n >= kWindowPackets || (n >= kMinSlowPackets && now - *window_start_ >= kSlowWindow)) judge(acked, now);
}

void LossBasedControl::judge(std::optional<DataRate> acked, Instant now) {
  const std::uint32_t n = received_ + lost_;
  // judge() needs at least one counted packet; its caller ensures 20 or more.
  const double loss = static_cast<double>(lost_) / n;
  // 7 lost of 100 gives 17; total loss would give 256, which does not fit, hence the limit of 255.
  last_fraction_ = static_cast<std::uint8_t>(std::min(255.0, std::floor(loss * 256.0)));
  const std::uint32_t floor = rate_floor(max_bps_);
  if (loss > 0.05) {
    double base = rate_bps_;
    // Cuts from what got through when that is lower: a rate of 2,000,000 with 1,500,000
    // acknowledged falls to 1,275,000, within the bounds.
    if (acked) base = std::min(base, acked->bps());
    rate_bps_ =
        static_cast<std::uint32_t>(std::clamp(base * 0.85, static_cast<double>(floor), static_cast<double>(max_bps_)));
    last_decrease_ = now;
  } else if (loss < 0.01) {
    const std::uint64_t grown = std::uint64_t{rate_bps_} + max_bps_ / 33;
    rate_bps_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, max_bps_));
  }
  rate_bps_ = std::min(std::max(rate_bps_, floor), max_bps_);
  // Every verdict, even a hold, starts a fresh window, so no packet is judged twice.
  received_ = lost_ = 0;
  window_start_.reset();
}

void LossBasedControl::on_receiver_report(std::uint8_t fraction, Instant now) {
  if (last_feedback_ && now - *last_feedback_ < kFeedbackSilence) return;
  rate_bps_ = update_loss_rate(fraction, rate_bps_, max_bps_);
}

}  // namespace app_lib::capture::wire
