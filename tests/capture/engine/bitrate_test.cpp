// Bitrate controller, key-frame governor and audience gating over time.
#include <gtest/gtest.h>

#include "capture/engine/bitrate.hpp"

namespace wire = app_lib::capture::wire;

using namespace app_lib::capture::macos;
using namespace std::chrono_literals;

namespace {

const Instant t0 = Instant{} + 10h;

struct Change {
  Duration at;
  uint32_t bps;
};

// Runs one decision and apply per pass, every `step`, from `from` to `to`
// (after t0); returns the changes that were applied and the last decision.
struct Run {
  std::vector<Change> changes;
  BitrateCtl::Decision last{};
};
Run run_passes(BitrateCtl& ctl, Duration from, Duration to, Duration step = 20ms) {
  Run r;
  for (Duration t = from; t <= to; t += step) {
    r.last = ctl.decide(t0 + t);
    auto a = ctl.apply_if_due(r.last.target_bps, t0 + t);
    if (a.changed) r.changes.push_back({t, a.applied_bps});
  }
  return r;
}

TEST(BitrateCtl, RampsFrom40PercentOverThreeSecondsInStepsMoreThan500msApart) {
  BitrateCtl ctl(2'500'000, t0);
  auto first = ctl.decide(t0);
  EXPECT_EQ(first.reason, AdaptReason::ramp);
  EXPECT_NEAR(first.target_bps, 1'000'000, 1);
  auto r = run_passes(ctl, 0ms, 4s);
  ASSERT_GE(r.changes.size(), 5u);
  EXPECT_EQ(r.changes[0].at, 0ms) << "the first change may happen at once";
  EXPECT_NEAR(r.changes[0].bps, 1'000'000, 1);
  for (size_t i = 1; i < r.changes.size(); ++i) {
    EXPECT_GT(r.changes[i].at - r.changes[i - 1].at, 500ms);
    EXPECT_GT(r.changes[i].bps, r.changes[i - 1].bps) << "rising";
  }
  EXPECT_EQ(r.changes.back().bps, 2'500'000u);
  EXPECT_GE(r.changes.back().at, 3s);
  EXPECT_EQ(r.last.reason, AdaptReason::cap);
  EXPECT_EQ(ctl.applied_bps(), 2'500'000u);
  // Half way through the ramp the factor is 0.7.
  BitrateCtl mid(2'500'000, t0);
  EXPECT_NEAR(mid.decide(t0 + 1500ms).target_bps, 1'750'000, 2);
}

TEST(BitrateCtl, FloorHoldsTheRampAndTheLossRate) {
  struct Row {
    uint32_t configured;
    uint32_t loss_bps;  // the loss-based rate given to the controller
    Duration at;
    uint32_t target;
    AdaptReason reason;
  };
  const Row rows[] = {
      {500'000, 500'000, 0ms, 250'000, AdaptReason::ramp},   // 40 % would be 200,000
      {5'000'000, 100'000, 4s, 500'000, AdaptReason::loss},  // loss cannot go below max / 10
      {5'000'000, 4'250'000, 4s, 4'250'000, AdaptReason::loss},
      {2'000'000, 9'000'000, 4s, 2'000'000, AdaptReason::cap},  // nor above the maximum
  };
  for (const auto& r : rows) {
    BitrateCtl ctl(r.configured, t0);
    ctl.on_loss_estimate(r.loss_bps);
    auto d = ctl.decide(t0 + r.at);
    EXPECT_EQ(d.target_bps, r.target) << r.configured;
    EXPECT_EQ(d.reason, r.reason) << r.configured;
  }
}

TEST(BitrateCtl, DelayEstimateIsBoundedAndWinsWhenLowest) {
  BitrateCtl ctl(5'000'000, t0);
  ctl.on_delay_estimate(1'200'000.0);
  EXPECT_EQ(ctl.delay_bps(), 1'200'000u);
  auto d = ctl.decide(t0 + 4s);
  EXPECT_EQ(d.target_bps, 1'200'000u);
  EXPECT_EQ(d.reason, AdaptReason::delay);
  ctl.on_delay_estimate(-5.0);
  EXPECT_EQ(ctl.delay_bps(), 500'000u) << "negative counts as 0, then the floor";
  ctl.on_delay_estimate(1e12);
  EXPECT_EQ(ctl.delay_bps(), 5'000'000u) << "saturates, then the maximum";
  // Loss lower than the maximum but delay lower still: delay.
  ctl.on_loss_estimate(1'000'000);
  ctl.on_delay_estimate(900'000.0);
  EXPECT_EQ(ctl.decide(t0 + 4s).reason, AdaptReason::delay);
}

TEST(BitrateCtl, RisesAtMostEvery500msAndFallsAtOnce) {
  BitrateCtl ctl(3'000'000, t0 + 10s);  // creation long before the passes below
  const Instant a = t0 + 20s;
  EXPECT_TRUE(ctl.apply_if_due(2'000'000, a).changed);
  EXPECT_FALSE(ctl.apply_if_due(2'500'000, a + 300ms).changed);
  EXPECT_FALSE(ctl.apply_if_due(2'500'000, a + 500ms).changed) << "exactly 500 ms is not enough";
  auto r = ctl.apply_if_due(2'500'000, a + 501ms);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.applied_bps, 2'500'000u);
  EXPECT_FALSE(ctl.apply_if_due(2'500'000, a + 2s).changed) << "same target: nothing to apply";
  // A congested link is not left waiting: a lower target applies at once.
  r = ctl.apply_if_due(1'500'000, a + 2s + 10ms);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.applied_bps, 1'500'000u);
  EXPECT_FALSE(ctl.apply_if_due(1'800'000, a + 2s + 300ms).changed) << "and the next rise waits again";
}

TEST(BitrateCtl, ViewerJoinedReArmsTheRamp) {
  BitrateCtl ctl(2'500'000, t0);
  auto ramp = run_passes(ctl, 0ms, 4s);
  ASSERT_EQ(ctl.applied_bps(), 2'500'000u);
  // Two seconds after the last change a viewer joins.
  const Duration joined = ramp.changes.back().at + 2s;
  ctl.rearm_ramp(t0 + joined);
  auto d = ctl.decide(t0 + joined);
  EXPECT_EQ(d.reason, AdaptReason::ramp);
  auto a = ctl.apply_if_due(d.target_bps, t0 + joined);
  EXPECT_TRUE(a.changed);
  EXPECT_NEAR(a.applied_bps, 1'000'000, 1);
  auto r = run_passes(ctl, joined + 20ms, joined + 4s);
  EXPECT_EQ(r.changes.back().bps, 2'500'000u);
}

TEST(LossPct, HundredthsOfAPercent) {
  EXPECT_EQ(loss_hundredths(0), 0u);
  EXPECT_EQ(loss_hundredths(64), 2500u);
  EXPECT_EQ(loss_hundredths(255), 9960u);
}

TEST(KeyframeGovernor, ForcesAtMostEvery700ms) {
  KeyframeGovernor g(t0);
  EXPECT_FALSE(g.take_force(t0)) << "nothing pending";
  g.request();  // PLI at 0 ms
  EXPECT_TRUE(g.take_force(t0)) << "the first request is served at once";
  g.request();  // PLI at 300 ms
  g.request();  // merges
  EXPECT_FALSE(g.take_force(t0 + 300ms));
  EXPECT_FALSE(g.take_force(t0 + 699ms));
  EXPECT_TRUE(g.pending());
  EXPECT_TRUE(g.take_force(t0 + 700ms));
  EXPECT_FALSE(g.pending());
  EXPECT_FALSE(g.take_force(t0 + 2s)) << "one request, one forced frame";
}

TEST(AudienceGating, OnlyAReportedZeroWithoutPreviewGates) {
  const Duration fi = 16'666'666ns;
  struct Row {
    uint32_t watchers;
    bool preview;
    bool gated;
  };
  for (Row r : {Row{4294967295u, false, false}, Row{0, false, true}, Row{0, true, false}, Row{3, false, false}}) {
    auto g = audience_gating(r.watchers, r.preview, fi);
    EXPECT_EQ(g.gated, r.gated) << r.watchers << " " << r.preview;
    EXPECT_EQ(g.frame_interval, r.gated ? Duration(1s) : fi);
  }
}

}  // namespace

namespace {

// Transport-wide feedback about `n` packets sent 10 ms apart from `first`,
// every `every`-th lost (0: none), with their send instants in `history`.
wire::RtcpFeedback twcc(wire::SendHistory& history, uint16_t& seq, Instant first, int n, int every) {
  wire::RtcpFeedback fb;
  for (int i = 0; i < n; ++i, ++seq) {
    auto& e = history[seq & (wire::kSendHistorySize - 1)];
    e.sent_at = first + i * 10ms;
    e.transport_seq = seq;
    e.size = 1200;
    const bool lost = every > 0 && i % every == every - 1;
    fb.twcc.push_back(
        {!lost,
         1'000'000 + std::chrono::duration_cast<std::chrono::microseconds>(e.sent_at->time_since_epoch()).count() %
                         1'000'000'000,
         seq});
  }
  return fb;
}

}  // namespace

TEST(CongestionControl, LossInTransportFeedbackLowersTheTargetAtOnceReceiverReportsOnlyWhenItIsSilent) {
  CongestionControl cc(5'000'000, t0);
  wire::SendHistory history(wire::kSendHistorySize);
  uint16_t seq = 0;
  Instant t = t0 + 4s;  // past the ramp
  EXPECT_EQ(cc.decide_and_apply(t).applied.applied_bps, 5'000'000u);
  // 20 % loss among 100 packets: 85 % of what got through (about 770 kbit/s).
  cc.on_feedback(twcc(history, seq, t, 100, 5), history, t + 1100ms);
  t += 1100ms;
  const auto pass = cc.decide_and_apply(t);
  EXPECT_EQ(pass.decision.reason, AdaptReason::loss);
  EXPECT_TRUE(pass.applied.changed) << "a fall applies at once";
  EXPECT_LT(pass.applied.applied_bps, 1'000'000u);
  EXPECT_GE(pass.applied.applied_bps, 500'000u) << "never below the floor";
  // While transport-wide feedback flows, a receiver report about the same
  // packets changes nothing; after 2 s of silence it counts.
  const uint32_t before = cc.loss().rate_bps();
  wire::RtcpFeedback rr;
  rr.fraction_lost = 0;
  cc.on_feedback(rr, history, t + 500ms);
  EXPECT_EQ(cc.loss().rate_bps(), before);
  cc.on_feedback(rr, history, t + 3s);
  EXPECT_EQ(cc.loss().rate_bps(), before + 5'000'000 / 33);
}
