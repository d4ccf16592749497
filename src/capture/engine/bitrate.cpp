/*
 * Turns loss and delay feedback into one send rate per pass, spaces out forced key frames and
 * picks the frame interval. Feedback has to be handed in before the pass's decision to count in
 * it. Deciding changes no state; the applied rate moves only in the step after it. Time is passed
 * in by the caller, so one pass can use a consistent clock.
 */
#include "capture/engine/bitrate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "capture/wire/gcc.hpp"

namespace app_lib::capture::macos {

BitrateCtl::BitrateCtl(uint32_t configured_bps, Instant now)
    : last_change_(now - std::chrono::seconds(1)),
      ramp_until_(now + kRampDuration),
      max_bps_(configured_bps),
      applied_bps_(configured_bps),
      loss_bps_(configured_bps),
      delay_bps_(configured_bps) {}

uint32_t BitrateCtl::floor_bps() const { return wire::rate_floor(max_bps_); }

BitrateCtl::Decision BitrateCtl::decide(Instant now) const {
  Decision d{std::min(loss_bps_, max_bps_), loss_bps_ < max_bps_ ? AdaptReason::loss : AdaptReason::cap};
  if (delay_bps_ < d.target_bps) d = {delay_bps_, AdaptReason::delay};
  if (now < ramp_until_) {
    const float remaining_s = std::chrono::duration<float>(ramp_until_ - now).count();
    // Climbs from 40 to 100 percent over three seconds: with 1.5 s left the factor is 0.7, and
    // 4000000 becomes 2800000.
    const float factor = 1.0f - 0.6f * remaining_s / 3.0f;
    const float ramped_f = float(d.target_bps) * factor;
    const uint32_t ramped = ramped_f <= 0.0f            ? 0u
                            : ramped_f >= 4294967295.0f ? std::numeric_limits<uint32_t>::max()
                                                        : uint32_t(ramped_f);
    if (ramped < d.target_bps) d = {ramped, AdaptReason::ramp};
  }
  // Applied last, so the ramp cannot push below the floor; the reason is kept.
  d.target_bps = std::max(d.target_bps, floor_bps());
  return d;
}

BitrateCtl::Applied BitrateCtl::apply_if_due(uint32_t target_bps, Instant now) {
  if (target_bps < applied_bps_ || (target_bps > applied_bps_ && now - last_change_ > kMinApplyInterval)) {
    applied_bps_ = target_bps;
    last_change_ = now;
    return {applied_bps_, true};
  }
  return {applied_bps_, false};
}

void BitrateCtl::on_loss_estimate(uint32_t loss_bps) {
  loss_bps_ = std::min(std::max(loss_bps, floor_bps()), max_bps_);
}

void BitrateCtl::on_delay_estimate(double rate_bps) {
  uint32_t v = 0;
  if (rate_bps >= 4294967295.0)
    v = std::numeric_limits<uint32_t>::max();
  else if (rate_bps > 0)
    v = uint32_t(rate_bps);
  delay_bps_ = uint32_t(wire::bound_rate(double(v), double(floor_bps()), double(max_bps_)));
}

uint32_t loss_hundredths(uint8_t fraction) {
  // The fraction is in 256ths: 64 gives 2500, which is 25 percent.
  const float pct = float(fraction) / 2.56f * 100.0f;
  return pct <= 0.0f ? 0u : uint32_t(pct);
}

CongestionControl::CongestionControl(uint32_t configured_bps, Instant now)
    : ctl_(configured_bps, now), delay_(configured_bps, configured_bps), loss_(configured_bps, configured_bps) {}

void CongestionControl::on_feedback(const wire::RtcpFeedback& feedback, const wire::SendHistory& history, Instant now) {
  if (feedback.fraction_lost) loss_.on_receiver_report(*feedback.fraction_lost, now);
  if (!feedback.twcc.empty()) {
    wire::match_feedback(feedback.twcc, history, results_);
    delay_.update(results_, now);
    // Must follow the delay update, whose acknowledged rate it takes as input.
    loss_.on_transport_feedback(results_, delay_.acked_rate(), now);
    ctl_.on_delay_estimate(delay_.rate_bps());
  }
  ctl_.on_loss_estimate(loss_.rate_bps());
}

CongestionControl::Pass CongestionControl::decide_and_apply(Instant now) {
  const BitrateCtl::Decision d = ctl_.decide(now);
  return {d, ctl_.apply_if_due(d.target_bps, now)};
}

bool KeyframeGovernor::take_force(Instant now) {
  // A request that comes too early stays pending, and several requests merge into one key frame.
  if (pending_ && now - last_forced_ >= kMinKeyframeInterval) {
    pending_ = false;
    last_forced_ = now;
    return true;
  }
  return false;
}

Gating audience_gating(uint32_t stream_watchers, bool preview_active, Duration frame_interval) {
  const bool gated = stream_watchers == 0 && !preview_active;
  return {gated ? Duration(std::chrono::seconds(1)) : frame_interval, gated};
}

}  // namespace app_lib::capture::macos
