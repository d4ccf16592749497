// The capture loop's congestion control as the network tests drive it: what
// one pass does with the feedback it read, and the bitrate it then applies.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "capture/macos/bitrate.h"
#include "capture/wire/gcc.h"
#include "congestion_sim.h"

namespace congestion_sim {

namespace wire = app_lib::capture::wire;
namespace macos = app_lib::capture::macos;

// Turns one pass's feedback into the bitrate to use, keeping the controller and both estimators
// alive from pass to pass. Both estimators start at max_bps. The controller is given the lower of
// the delay-based and loss-based rates, even in a pass without feedback, and its decision is then
// applied.
class LoopControl : public SenderControl {
 public:
  LoopControl(std::uint32_t max_bps, Instant now) : ctl_(max_bps, now), bwe_(max_bps, max_bps), loss_(max_bps, max_bps) {}
  std::uint32_t pass(const wire::RtcpFeedback& fb, const wire::SendHistory& h, Instant now) override {
    if (fb.fraction_lost) loss_.on_receiver_report(*fb.fraction_lost, now);
    if (!fb.twcc.empty()) {
      // Matching comes first because both estimators read results_. The delay-based one is updated
      // before the loss-based one, which takes its acked rate.
      wire::match_feedback(fb.twcc, h, results_);
      bwe_.update(results_, now);
      loss_.on_transport_feedback(results_, bwe_.acked_rate(), now);
    }
    ctl_.on_delay_estimate(std::min<double>(bwe_.rate_bps(), loss_.rate_bps()));
    if (getenv("CC_DEBUG") && !fb.twcc.empty())
      std::printf("  %.3f bwe %.0f loss %u acked %.0f qd %.1f hyp %d trend %.1f thr %.1f twcc %zu matched %zu\n",
                  std::chrono::duration<double>(now.time_since_epoch()).count() - 3600, bwe_.rate_bps() / 1e3,
                  loss_.rate_bps() / 1000, bwe_.acked_rate() ? bwe_.acked_rate()->bps() / 1e3 : -1.0,
                  wire::ms_of(bwe_.queue_delay()), int(bwe_.hypothesis()), bwe_.slope(), bwe_.threshold(), fb.twcc.size(), results_.size());
    auto d = ctl_.decide(now);
    // A decrease is applied with a time 501 ms ahead of now, an increase with the real time, so
    // apply_if_due can still hold an increase back.
    if (d.target_bps < ctl_.applied_bps()) {
      // decreases at once
      return ctl_.apply_if_due(d.target_bps, now + std::chrono::milliseconds(501)).applied_bps;
    }
    return ctl_.apply_if_due(d.target_bps, now).applied_bps;
  }

 private:
  macos::BitrateCtl ctl_;
  wire::DelayBasedBwe bwe_;
  wire::LossBasedControl loss_;
  std::vector<wire::PacketResult> results_;
};


}  // namespace congestion_sim
