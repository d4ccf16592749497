// The capture loop's per-pass policies: the bitrate controller (configured
// maximum, loss- and delay-based rates, the 3-second ramp at the start and
// after a viewer joins, rises at most every 500 ms, falls at once), the
// congestion control that feeds it from the pass's RTCP, the key-frame governor
// (forced key frames at least 700 ms apart) and audience gating (one frame per
// second while nobody watches and no preview runs).
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "capture/wire/clock.hpp"
#include "capture/wire/gcc.hpp"
#include "capture/wire/rtcp.hpp"

namespace app_lib::capture::macos {

using wire::Duration;
using wire::Instant;

// Reason codes of a bitrate decision (the statistic `adapt_reason`).
enum class AdaptReason : uint32_t { cap = 0, loss = 1, delay = 2, ramp = 4 };

inline constexpr Duration kRampDuration = std::chrono::seconds(3);
inline constexpr Duration kMinApplyInterval = std::chrono::milliseconds(500);
inline constexpr Duration kMinKeyframeInterval = std::chrono::milliseconds(700);

class BitrateCtl {
 public:
  BitrateCtl(uint32_t configured_bps, Instant now);

  struct Decision {
    uint32_t target_bps;
    AdaptReason reason;
  };
  // The target of this pass: the lowest of the loss-based rate, the maximum and
  // the delay-based rate, held down by the ramp, never below the floor.
  Decision decide(Instant now) const;

  struct Applied {
    uint32_t applied_bps;  // the rate in force after the call
    bool changed;          // the caller applies it to the encoder, RTX budget and pacer
  };
  // Takes a lower target at once (a congested link is not left waiting), a
  // higher one when more than 500 ms have passed since the last change.
  Applied apply_if_due(uint32_t target_bps, Instant now);

  void rearm_ramp(Instant now) { ramp_until_ = now + kRampDuration; }

  // The loss-based rate (wire::LossBasedControl), kept within the floor and
  // the maximum.
  void on_loss_estimate(uint32_t loss_bps);
  // The delay-based estimate, in bit/s (negative as 0, saturating); kept within
  // the floor and the maximum.
  void on_delay_estimate(double rate_bps);

  uint32_t max_bps() const { return max_bps_; }
  uint32_t applied_bps() const { return applied_bps_; }
  uint32_t loss_bps() const { return loss_bps_; }
  uint32_t delay_bps() const { return delay_bps_; }
  uint32_t floor_bps() const;

 private:
  Instant last_change_;
  Instant ramp_until_;
  uint32_t max_bps_;
  uint32_t applied_bps_;
  uint32_t loss_bps_;
  uint32_t delay_bps_;
};

// `loss_pct` in hundredths of a percent: fraction / 2.56 * 100 in single precision.
uint32_t loss_hundredths(uint8_t fraction);

// The RTCP-driven side of the bitrate: the pass's receiver-report loss and
// transport-wide feedback go to the delay-based estimator and the loss-based
// control, whose rates the controller combines; one decision per pass.
class CongestionControl {
 public:
  CongestionControl(uint32_t configured_bps, Instant now);

  // The pass's loss fraction and transport-wide results, matched with the
  // send history (read under the pacer's lock).
  void on_feedback(const wire::RtcpFeedback& feedback, const wire::SendHistory& history, Instant now);

  struct Pass {
    BitrateCtl::Decision decision;
    BitrateCtl::Applied applied;
  };
  // The decision of the pass and its application under the controller's rules.
  Pass decide_and_apply(Instant now);

  BitrateCtl& ctl() { return ctl_; }
  const BitrateCtl& ctl() const { return ctl_; }
  const wire::DelayBasedBwe& delay() const { return delay_; }
  const wire::LossBasedControl& loss() const { return loss_; }

 private:
  BitrateCtl ctl_;
  wire::DelayBasedBwe delay_;
  wire::LossBasedControl loss_;
  std::vector<wire::PacketResult> results_;
};

class KeyframeGovernor {
 public:
  explicit KeyframeGovernor(Instant now) : last_forced_(now - kMinKeyframeInterval) {}
  void request() { pending_ = true; }
  // Whether the frame about to be submitted is to be a key frame.
  bool take_force(Instant now);
  bool pending() const { return pending_; }

 private:
  Instant last_forced_;
  bool pending_ = false;
};

struct Gating {
  Duration frame_interval;
  bool gated;
};
// Only a reported count of 0 without an active preview gates the share.
Gating audience_gating(uint32_t stream_watchers, bool preview_active, Duration frame_interval);

}  // namespace app_lib::capture::macos
