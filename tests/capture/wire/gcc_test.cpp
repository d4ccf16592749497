// The delay-based estimator driven by synthetic feedback traces, and the
// loss-based controller, as tables.
#include <gtest/gtest.h>

#include <cmath>

#include "capture/wire/gcc.hpp"

using namespace app_lib::capture::wire;
using namespace std::chrono_literals;

namespace {

// Packets with their send instants in a send history and their arrival times
// on the server's clock, handed to the estimator in feedback batches.
struct Trace {
  SendHistory history = SendHistory(kSendHistorySize);
  Instant t0 = Instant{} + 1h;
  std::uint16_t next = 0;
  std::vector<TwccResult> pending;

  Instant at(double ms) const { return t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1e6)); }
  void packet(double send_ms, double arrival_ms) {
    SentPacket& e = history[next & 0x1FFF];
    e.sent_at = at(send_ms);
    e.transport_seq = next;
    e.size = 1200;
    pending.push_back({true, static_cast<std::int64_t>(std::llround(arrival_ms * 1000)), next});
    ++next;
  }
  void feedback(DelayBasedBwe& bwe, double now_ms) {
    bwe.update(pending, history, at(now_ms));
    pending.clear();
  }
};

// Runs `seconds` of one packet every 10 ms with arrival = f(send), feedback
// every 100 ms; returns the rate after each feedback.
template <class F>
std::vector<double> run(DelayBasedBwe& bwe, Trace& tr, double seconds, F arrival_of, double start_ms = 0) {
  std::vector<double> rates;
  for (double t = start_ms; t < start_ms + seconds * 1000; t += 10) {
    tr.packet(t, arrival_of(t));
    if (static_cast<long>(std::llround(t)) % 100 == 90) {
      tr.feedback(bwe, t + 30);
      rates.push_back(bwe.rate_bps());
    }
  }
  return rates;
}

}  // namespace

// ---- the pieces alone ----

TEST(WireInterArrival, GroupsPacketsSentWithinFiveMilliseconds) {
  const Instant t0 = Instant{} + 1h;
  const auto at = [&](double ms) { return t0 + std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000)); };
  InterArrival ia;
  // A 4 ms burst is one group: no delta yet.
  for (int i = 0; i <= 4; ++i) EXPECT_FALSE(ia.add(at(i), 30'000 + i * 1000));
  // The next group completes the first; only the one after gives deltas.
  EXPECT_FALSE(ia.add(at(20), 52'000));
  auto d = ia.add(at(40), 75'000);
  ASSERT_TRUE(d);
  EXPECT_DOUBLE_EQ(d->send_delta_ms, 16.0);     // 20 - 4: last sends of the groups
  EXPECT_DOUBLE_EQ(d->arrival_delta_ms, 18.0);  // 52 - 34
  EXPECT_EQ(d->arrival_us, 52'000);
  // A packet sent earlier than the group's first joins it (reordered feedback).
  EXPECT_FALSE(ia.add(at(39), 74'000));
}

TEST(WireTrendline, SlopeOfTheLastTwentyPointsAndTheModifiedTrend) {
  TrendlineEstimator tl;
  // 0.2 ms more delay per ms: arrivals 12.5 ms apart for sends 10 ms apart.
  std::int64_t arrival = 0;
  for (int i = 0; i < 19; ++i) {
    arrival += 12'500;
    EXPECT_TRUE(tl.update({10, 12.5, arrival}));
  }
  EXPECT_EQ(tl.slope(), 0.0) << "fewer than 20 points";
  for (int i = 0; i < 60; ++i) {
    arrival += 12'500;
    tl.update({10, 12.5, arrival});
  }
  EXPECT_NEAR(tl.slope(), 0.2, 0.005);
  EXPECT_NEAR(tl.modified_trend(), 48, 1) << "min(deltas, 60) x slope x 4";
  EXPECT_FALSE(tl.update({1'200, 1'200, arrival + 1'200'000})) << "a send delta over 1 s is ignored";
  EXPECT_EQ(tl.num_deltas(), 79u);
}

TEST(WireOveruseDetector, OveruseNeedsTimeRepeatsAndANonFallingTrend) {
  const Instant t0 = Instant{} + 1h;
  OveruseDetector det;
  EXPECT_EQ(det.detect(48, 80, t0), Hypothesis::normal) << "40 ms of over-use is not enough";
  EXPECT_EQ(det.detect(48, 80, t0 + 100ms), Hypothesis::overusing) << "40 + 80 ms, twice, trend not falling";
  EXPECT_EQ(det.detect(-60, 10, t0 + 200ms), Hypothesis::underusing);
  EXPECT_EQ(det.detect(0, 10, t0 + 300ms), Hypothesis::normal);
  // A falling trend above the threshold does not switch to over-use.
  OveruseDetector falling;
  falling.detect(60, 80, t0);
  EXPECT_EQ(falling.detect(50, 80, t0 + 100ms), Hypothesis::normal);
  // The threshold follows |trend| slowly and stays within [10, 600].
  OveruseDetector thr;
  for (int i = 0; i < 200; ++i) thr.detect(0, 10, t0 + i * 100ms);
  EXPECT_DOUBLE_EQ(thr.threshold(), 10.0);
}

TEST(WireQueueDelay, AFlatButHighDelayReadsAsAQueueAndOneLatePacketDoesNot) {
  const Instant t0 = Instant{} + 1h;
  QueueDelayMonitor q;
  EXPECT_EQ(q.queue_delay(), 0ns);
  std::int64_t offset = 5'000'000'000;  // the server's clock is elsewhere
  int i = 0;
  const auto add = [&](double extra_ms) {
    q.add(t0 + i * 10ms, offset + i * 10'000 + static_cast<std::int64_t>(extra_ms * 1000));
    ++i;
  };
  for (int k = 0; k < 50; ++k) add(0);
  add(300);  // one late packet among timely ones
  for (int k = 0; k < 5; ++k) add(0);
  EXPECT_LT(q.queue_delay(), 1ms);
  for (int k = 0; k < 100; ++k) add(120);  // a full queue: flat delay, 120 ms above the lowest
  EXPECT_NEAR(ms_of(q.queue_delay()), 120, 0.5);
  for (int k = 0; k < 30; ++k) add(5);
  EXPECT_NEAR(ms_of(q.queue_delay()), 5, 0.5);
}

TEST(WireAckedBitrate, RateOfTheLastHalfSecondOfArrivals) {
  AckedBitrateEstimator ack;
  std::int64_t t = 7'000'000;
  for (int i = 0; i < 10; ++i, t += 10'000) ack.add(t, DataSize::bytes(1000));
  EXPECT_FALSE(ack.rate()) << "less than 150 ms known";
  for (int i = 0; i < 200; ++i, t += 10'000) ack.add(t, DataSize::bytes(1000));
  ASSERT_TRUE(ack.rate());
  EXPECT_NEAR(ack.rate()->bps(), 800'000, 20'000);  // 1000 bytes per 10 ms
  for (int i = 0; i < 100; ++i, t += 20'000) ack.add(t, DataSize::bytes(1000));
  EXPECT_NEAR(ack.rate()->bps(), 400'000, 20'000) << "only the last 500 ms count";
}

TEST(WireAimdRateControl, DecreasesToEightyFivePercentOfTheAcknowledgedRateOncePerResponseInterval) {
  const Instant t0 = Instant{} + 1h;
  AimdRateControl aimd(DataRate::bps(4'000'000), DataRate::bps(250'000), DataRate::bps(8'000'000));
  aimd.on_feedback_delay(150ms);
  EXPECT_EQ(aimd.response_interval(), 200ms) << "at least 200 ms";
  aimd.update(Hypothesis::overusing, DataRate::bps(2'000'000), t0);
  EXPECT_DOUBLE_EQ(aimd.rate().bps(), 1'700'000);
  ASSERT_TRUE(aimd.link_capacity());
  // More over-use within the response interval does not stack cuts.
  aimd.update(Hypothesis::overusing, DataRate::bps(1'800'000), t0 + 100ms);
  EXPECT_DOUBLE_EQ(aimd.rate().bps(), 1'700'000);
  aimd.update(Hypothesis::overusing, DataRate::bps(1'800'000), t0 + 200ms);
  EXPECT_DOUBLE_EQ(aimd.rate().bps(), 1'530'000);
  // A decrease never raises the rate, whatever got through.
  aimd.update(Hypothesis::overusing, DataRate::bps(5'000'000), t0 + 500ms);
  EXPECT_DOUBLE_EQ(aimd.rate().bps(), 1'530'000);
  EXPECT_EQ(aimd.state(), RateState::hold);
}

TEST(WireAimdRateControl, IncreaseIsGentleBelowTheKnownCapacityAndNeverFarAboveWhatGotThrough) {
  const Instant t0 = Instant{} + 1h;
  const auto fresh = [](double start) {
    return AimdRateControl(DataRate::bps(start), DataRate::bps(250'000), DataRate::bps(8'000'000));
  };
  struct Case {
    double acked;  // after the first update, 1 s later
    double want;
  } far[] = {
      {2'000'000, 1'004'500 * 1.15},  // no capacity known: +15 %
      {700'000, 1'060'000},           // capped at 1.5 x acked + 10 kbit/s
      {500'000, 1'004'500},           // that cap is below the rate: held, not lowered
  };
  for (const Case& c : far) {
    AimdRateControl aimd = fresh(1'000'000);
    aimd.update(Hypothesis::normal, std::nullopt, t0);  // the first update: +0.45 %
    EXPECT_DOUBLE_EQ(aimd.rate().bps(), 1'004'500);
    aimd.update(Hypothesis::normal, DataRate::bps(c.acked), t0 + 1s);
    EXPECT_NEAR(aimd.rate().bps(), c.want, 1) << c.acked;
  }
  // Below the capacity seen at the last decrease: +5 % per second.
  AimdRateControl aimd = fresh(4'000'000);
  aimd.update(Hypothesis::overusing, DataRate::bps(1'200'000), t0);
  EXPECT_DOUBLE_EQ(aimd.rate().bps(), 1'020'000);
  aimd.update(Hypothesis::normal, DataRate::bps(1'200'000), t0 + 1s);
  EXPECT_NEAR(aimd.rate().bps(), 1'071'000, 1);
  // A link that clearly carries more than that capacity: forgotten, +15 % again.
  aimd.update(Hypothesis::normal, DataRate::bps(1'500'000), t0 + 2s);
  EXPECT_FALSE(aimd.link_capacity());
  EXPECT_NEAR(aimd.rate().bps(), 1'071'000 * 1.15, 1);
}

TEST(WireAimdRateControl, IncreaseDependsOnTimeSinceTheLastUpdate) {
  const Instant t0 = Instant{} + 1h;
  AimdRateControl aimd(DataRate::bps(1'000'000), DataRate::bps(250'000), DataRate::bps(5'000'000));
  aimd.update(Hypothesis::normal, std::nullopt, t0);  // no previous update: the 0.03 floor
  EXPECT_DOUBLE_EQ(aimd.rate().bps(), 1'000'000 * 1.0045);
  struct Step {
    Duration after;
    double factor;
  } steps[] = {{500ms, 1.075}, {10ms, 1.0045}, {3s, 1.15}};
  Instant t = t0;
  for (const Step& s : steps) {
    const double before = aimd.rate().bps();
    aimd.update(Hypothesis::normal, std::nullopt, t += s.after);
    EXPECT_DOUBLE_EQ(aimd.rate().bps(), before * s.factor);
  }
}

// ---- the estimator as a whole ----

TEST(WireDelayBwe, FewerThanTwentyDeltasKeepTheSlopeAtZeroAndTheRateAtMaximum) {
  DelayBasedBwe bwe(2'000'000, 2'000'000);
  Trace tr;
  for (int i = 0; i < 15; ++i) tr.packet(i * 10.0, 40 + i * 1.0);
  tr.feedback(bwe, 200);
  EXPECT_EQ(bwe.num_deltas(), 13u);
  EXPECT_EQ(bwe.slope(), 0.0);
  EXPECT_EQ(bwe.hypothesis(), DelayBasedBwe::Hypothesis::normal);
  EXPECT_EQ(bwe.rate_bps(), 2'000'000);
}

TEST(WireDelayBwe, SteadyLinkClimbsToWhatGetsThroughAndNoFurther) {
  // One 1,200-byte packet every 10 ms gets through: 960 kbit/s.
  DelayBasedBwe bwe(500'000, 4'000'000);
  Trace tr;
  const int jitter[] = {0, 1, -1, 2, 0, -2, 1, 0};
  auto rates = run(bwe, tr, 10, [&](double t) { return t + 25 + 0.25 * jitter[static_cast<int>(t / 10) % 8]; });
  for (std::size_t i = 1; i < rates.size(); ++i) EXPECT_GE(rates[i], rates[i - 1]) << "update " << i;
  EXPECT_NEAR(rates.back(), 1.5 * 960'000 + 10'000, 30'000);
  EXPECT_NE(bwe.hypothesis(), DelayBasedBwe::Hypothesis::overusing);
}

TEST(WireDelayBwe, BuildingQueueCutsToEightyFivePercentOfWhatGotThroughOnce) {
  DelayBasedBwe bwe(2'000'000, 2'000'000);
  Trace tr;
  // 0.2 ms more delay per ms of arrival time: arrivals 12.5 ms apart for sends
  // 10 ms apart, so 768 kbit/s get through.
  auto rates = run(bwe, tr, 3, [](double t) { return 50 + t * 1.25; });
  std::size_t first_cut = rates.size();
  for (std::size_t i = 1; i < rates.size(); ++i)
    if (rates[i] < rates[i - 1]) {
      first_cut = i;
      break;
    }
  ASSERT_LT(first_cut, rates.size()) << "no over-use detected";
  EXPECT_EQ(rates[first_cut - 1], 2'000'000);
  EXPECT_NEAR(rates[first_cut], 0.85 * 768'000, 20'000);
  EXPECT_NEAR(bwe.slope(), 0.2, 0.01);
  // It does not fall further while what gets through stays the same.
  EXPECT_NEAR(rates.back(), 0.85 * 768'000, 20'000);
}

TEST(WireDelayBwe, AStandingQueueWithFlatDelayIsOveruse) {
  // Delay jumps by 150 ms, then stays flat: the trendline sees no slope once
  // the step has left its window, the queue monitor still does.
  DelayBasedBwe bwe(2'000'000, 2'000'000);
  Trace tr;
  auto rates = run(bwe, tr, 6, [](double t) { return t + 20 + (t > 1000 ? 150 : 0); });
  EXPECT_LT(rates.back(), 1'000'000);
  EXPECT_GT(ms_of(bwe.queue_delay()), 140);
}

TEST(WireDelayBwe, UnmatchedFeedbackChangesNothing) {
  DelayBasedBwe bwe(1'000'000, 2'000'000);
  Trace tr;
  tr.packet(0, 30);
  tr.pending[0].transport_seq = 4000;   // never sent
  tr.pending.push_back({false, 0, 0});  // sent but not received
  tr.feedback(bwe, 100);
  EXPECT_EQ(bwe.rate_bps(), 1'000'000);
  EXPECT_EQ(bwe.threshold(), 25.0);
  EXPECT_EQ(bwe.rate_state(), DelayBasedBwe::RateState::hold);
}

TEST(WireDelayBwe, RateNeverLeavesItsBoundsEvenWhenTheMaximumIsBelowTheFloor) {
  struct Case {
    std::uint32_t start, max;
    bool queue;  // rising delay, else steady
    double lo, hi;
  } cases[] = {
      {2'000'000, 2'000'000, true, 250'000, 2'000'000},
      {300'000, 4'000'000, false, 300'000, 4'000'000},
      {100'000, 100'000, true, 100'000, 100'000},  // maximum below 250,000: the maximum wins
      {100'000, 100'000, false, 100'000, 100'000},
  };
  for (const Case& c : cases) {
    DelayBasedBwe bwe(c.start, c.max);
    Trace tr;
    auto rates = run(bwe, tr, 20, [&](double t) { return c.queue ? 50 + t * 1.5 : t + 20; });
    for (double r : rates) {
      EXPECT_GE(r, c.lo) << c.start << "/" << c.max;
      EXPECT_LE(r, c.hi) << c.start << "/" << c.max;
    }
    EXPECT_LE(bwe.delay_bps(c.max), c.max);
  }
}

TEST(WireLossBased, LightRandomLossHoldsHeavyLossCutsOncePerEpisode) {
  static const Instant t0 = Instant{} + 1h;
  struct Feed {
    LossBasedControl ctl{2'000'000, 5'000'000};
    Instant t = t0;
    // `n` packets sent 10 ms apart, every `every`-th lost, reported at once.
    void packets(int n, int every, DataRate acked) {
      std::vector<PacketResult> r;
      for (int i = 0; i < n; ++i, t += 10ms)
        r.push_back({t, DataSize::bytes(1200), every == 0 || i % every != every - 1, 0});
      ctl.on_transport_feedback(r, acked, t + 50ms);
    }
  };
  {  // 1 % and 3 % loss: held or grown, never cut
    Feed f;
    for (int k = 0; k < 10; ++k) f.packets(100, 100, DataRate::bps(2'000'000));
    EXPECT_GE(f.ctl.rate_bps(), 2'000'000u);
    const std::uint32_t before = f.ctl.rate_bps();
    for (int k = 0; k < 10; ++k) f.packets(100, 33, DataRate::bps(2'000'000));
    EXPECT_EQ(f.ctl.rate_bps(), before);
  }
  {  // 10 % loss: 85 % of what got through, once for the packets sent before the cut
    Feed f;
    f.packets(100, 10, DataRate::bps(1'500'000));
    EXPECT_EQ(f.ctl.rate_bps(), 1'275'000u);
    ASSERT_TRUE(f.ctl.last_fraction());
    EXPECT_EQ(*f.ctl.last_fraction(), 25);
    // Feedback about packets sent before the cut arrives late: not counted again.
    std::vector<PacketResult> old;
    for (int i = 0; i < 100; ++i) old.push_back({t0 + i * 1ms, DataSize::bytes(1200), i % 2 == 0, 0});
    f.ctl.on_transport_feedback(old, DataRate::bps(1'000'000), f.t + 100ms);
    EXPECT_EQ(f.ctl.rate_bps(), 1'275'000u);
  }
  {  // the loss-based rate never falls below its floor
    Feed f;
    for (int k = 0; k < 40; ++k) f.packets(100, 2, DataRate::bps(300'000));
    EXPECT_EQ(f.ctl.rate_bps(), 500'000u);
  }
}

TEST(WireLossBased, ReceiverReportsCountOnlyWhileTransportFeedbackIsSilent) {
  const Instant t0 = Instant{} + 1h;
  LossBasedControl ctl(2'000'000, 5'000'000);
  ctl.on_receiver_report(64, t0);  // 25 %: no transport feedback yet
  EXPECT_EQ(ctl.rate_bps(), 1'700'000u);
  std::vector<PacketResult> r(10, PacketResult{t0, DataSize::bytes(1200), true, 0});
  ctl.on_transport_feedback(r, std::nullopt, t0 + 100ms);
  ctl.on_receiver_report(64, t0 + 1s);
  EXPECT_EQ(ctl.rate_bps(), 1'700'000u) << "transport-wide feedback speaks for the same packets";
  ctl.on_receiver_report(64, t0 + 2200ms);
  EXPECT_EQ(ctl.rate_bps(), 1'445'000u);
}

TEST(WireLossRate, FractionTable) {
  struct Case {
    std::uint8_t fraction;
    std::uint32_t loss_bps, max_bps, want;
  } cases[] = {
      {12, 2'000'000, 5'000'000, 2'000'000},                // 4.7 %: hold
      {13, 2'000'000, 5'000'000, 1'700'000},                // 5.1 %: -15 %
      {2, 2'000'000, 5'000'000, 2'151'515},                 // 0.8 %: + max / 33
      {3, 2'000'000, 5'000'000, 2'000'000},                 // 1.2 %: hold
      {64, 2'000'000, 5'000'000, 1'700'000},                // 25 %
      {255, 520'000, 5'000'000, 500'000},                   // floor max / 10
      {255, 260'000, 2'000'000, 250'000},                   // floor 250,000
      {0, 4'900'000, 5'000'000, 5'000'000},                 // capped at the maximum
      {0, 4'294'967'295u, 4'294'967'295u, 4'294'967'295u},  // saturates
      {255, 200'000, 100'000, 100'000},                     // maximum below the floor: the maximum wins
      {0, 50'000, 100'000, 100'000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(update_loss_rate(c.fraction, c.loss_bps, c.max_bps), c.want)
        << int(c.fraction) << " " << c.loss_bps << " " << c.max_bps;

  std::uint32_t r = 500'000;
  int passes = 0;
  while (r < 5'000'000 && passes < 100) {
    const std::uint32_t next = update_loss_rate(0, r, 5'000'000);
    EXPECT_EQ(next, std::min<std::uint32_t>(r + 151'515, 5'000'000));
    r = next;
    ++passes;
  }
  EXPECT_EQ(r, 5'000'000u);
  EXPECT_EQ(passes, 30);
}

TEST(WireLossRate, FloorNeverExceedsTheMaximum) {
  EXPECT_EQ(rate_floor(5'000'000), 500'000u);
  EXPECT_EQ(rate_floor(1'000'000), 250'000u);
  EXPECT_EQ(rate_floor(100'000), 100'000u);
  EXPECT_EQ(rate_floor(0), 0u);
  EXPECT_EQ(bound_rate(5, 10, 3), 3);
}
