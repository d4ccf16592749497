// The capture loop's congestion control as the network tests drive it: what
// one pass does with the feedback it read, and the bitrate it then applies.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "capture/engine/bitrate.hpp"
#include "congestion_sim.hpp"

namespace congestion_sim {

namespace wire = app_lib::capture::wire;
namespace macos = app_lib::capture::macos;

// What the capture loop's pass does: the feedback goes to its congestion
// control (under the pacer's lock, as the send history is read), then one
// decision, applied under the controller's rules.
class LoopControl : public SenderControl {
 public:
  LoopControl(std::uint32_t max_bps, Instant now) : cc_(max_bps, now) {}
  std::uint32_t pass(const wire::RtcpFeedback& fb, const wire::SendHistory& h, Instant now) override {
    if (fb.fraction_lost || !fb.twcc.empty()) cc_.on_feedback(fb, h, now);
    return cc_.decide_and_apply(now).applied.applied_bps;
  }
  const macos::CongestionControl& control() const { return cc_; }

 private:
  macos::CongestionControl cc_;
};

}  // namespace congestion_sim
