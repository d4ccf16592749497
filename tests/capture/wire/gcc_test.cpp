// The delay-based estimator driven by synthetic feedback traces, and the
// loss-based controller, as tables.
#include <gtest/gtest.h>

#include <cmath>

#include "capture/wire/gcc.h"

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

TEST(WireDelayBwe, FewerThanTwentyDeltasKeepTheSlopeAtZeroAndTheRateAtMaximum) {
  DelayBasedBwe bwe(2'000'000, 2'000'000);
  Trace tr;
  for (int i = 0; i < 15; ++i) tr.packet(i * 10.0, 40 + i * 30.0);  // strongly rising delay
  tr.feedback(bwe, 200);
  EXPECT_EQ(bwe.num_deltas(), 13u);
  EXPECT_EQ(bwe.slope(), 0.0);
  EXPECT_EQ(bwe.hypothesis(), DelayBasedBwe::Hypothesis::normal);
  EXPECT_EQ(bwe.rate_bps(), 2'000'000);
}

TEST(WireDelayBwe, SteadyLinkHoldsTheRateAtItsMaximum) {
  DelayBasedBwe bwe(1'500'000, 2'000'000);
  Trace tr;
  const int jitter[] = {0, 1, -1, 2, 0, -2, 1, 0};
  auto rates = run(bwe, tr, 5, [&](double t) { return t + 25 + 0.25 * jitter[static_cast<int>(t / 10) % 8]; });
  for (std::size_t i = 1; i < rates.size(); ++i) EXPECT_GE(rates[i], rates[i - 1]) << "update " << i;
  EXPECT_EQ(rates.back(), 2'000'000);
  EXPECT_NE(bwe.hypothesis(), DelayBasedBwe::Hypothesis::overusing);
  EXPECT_GT(bwe.num_deltas(), 400u);
}

TEST(WireDelayBwe, BuildingQueueIsDetectedAndCutsTheRateByFifteenPercent) {
  DelayBasedBwe bwe(2'000'000, 2'000'000);
  Trace tr;
  // 0.2 ms more delay per ms of arrival time: arrivals 12.5 ms apart for sends 10 ms apart.
  auto rates = run(bwe, tr, 3, [](double t) { return 50 + t * 1.25; });
  std::size_t first_cut = rates.size();
  for (std::size_t i = 1; i < rates.size(); ++i)
    if (rates[i] < rates[i - 1]) {
      first_cut = i;
      break;
    }
  ASSERT_LT(first_cut, rates.size()) << "no over-use detected";
  EXPECT_EQ(rates[first_cut - 1], 2'000'000);
  EXPECT_DOUBLE_EQ(rates[first_cut], 1'700'000);
  EXPECT_NEAR(bwe.slope(), 0.2, 0.01);
  EXPECT_EQ(bwe.hypothesis(), DelayBasedBwe::Hypothesis::overusing);
  EXPECT_LT(rates.back(), 1'000'000);
  for (double r : rates) EXPECT_GE(r, 250'000);
}

TEST(WireDelayBwe, IncreaseDependsOnTimeSinceTheLastUpdate) {
  DelayBasedBwe bwe(1'000'000, 5'000'000);
  Trace tr;
  tr.packet(0, 20);
  tr.feedback(bwe, 10);  // first update: no previous one, the 0.03 floor applies
  EXPECT_DOUBLE_EQ(bwe.rate_bps(), 1'000'000 * 1.0045);
  double before = bwe.rate_bps();
  tr.packet(1, 21);
  tr.feedback(bwe, 510);
  EXPECT_DOUBLE_EQ(bwe.rate_bps(), before * 1.075);
  before = bwe.rate_bps();
  tr.packet(2, 22);
  tr.feedback(bwe, 520);
  EXPECT_DOUBLE_EQ(bwe.rate_bps(), before * 1.0045);
  before = bwe.rate_bps();
  tr.packet(3, 23);
  tr.feedback(bwe, 3520);
  EXPECT_DOUBLE_EQ(bwe.rate_bps(), before * 1.15);
}

TEST(WireDelayBwe, PacketGroupingAndIgnoredSendDeltas) {
  {  // a 4 ms burst is one group: no delta
    DelayBasedBwe bwe(1'000'000, 1'000'000);
    Trace tr;
    for (int i = 0; i <= 4; ++i) tr.packet(i, 30 + i);
    tr.feedback(bwe, 50);
    EXPECT_EQ(bwe.num_deltas(), 0u);
  }
  {  // a 1,200 ms send delta is ignored, but its group still becomes the previous one
    DelayBasedBwe bwe(1'000'000, 1'000'000);
    Trace tr;
    for (double t : {0.0, 10.0, 1210.0, 1220.0, 1230.0}) tr.packet(t, t + 30);
    tr.feedback(bwe, 1300);
    EXPECT_EQ(bwe.num_deltas(), 2u);
  }
  {  // groups survive between updates
    DelayBasedBwe bwe(1'000'000, 1'000'000);
    Trace tr;
    tr.packet(0, 30);
    tr.feedback(bwe, 40);
    tr.packet(10, 40);
    tr.feedback(bwe, 50);
    tr.packet(20, 50);
    tr.feedback(bwe, 60);
    EXPECT_EQ(bwe.num_deltas(), 1u);
  }
}

TEST(WireDelayBwe, UnmatchedFeedbackChangesNothing) {
  DelayBasedBwe bwe(1'000'000, 2'000'000);
  Trace tr;
  tr.packet(0, 30);
  tr.pending[0].transport_seq = 4000;  // never sent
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
    if (c.queue) {
      EXPECT_DOUBLE_EQ(rates.back(), std::min<double>(250'000, c.max));
    }
  }
}

TEST(WireLossRate, FractionTable) {
  struct Case {
    std::uint8_t fraction;
    std::uint32_t loss_bps, max_bps, want;
  } cases[] = {
      {12, 2'000'000, 5'000'000, 2'000'000},   // 4.7 %: hold
      {13, 2'000'000, 5'000'000, 1'700'000},   // 5.1 %: -15 %
      {2, 2'000'000, 5'000'000, 2'151'515},    // 0.8 %: + max / 33
      {3, 2'000'000, 5'000'000, 2'000'000},    // 1.2 %: hold
      {64, 2'000'000, 5'000'000, 1'700'000},   // 25 %
      {255, 520'000, 5'000'000, 500'000},      // floor max / 10
      {255, 260'000, 2'000'000, 250'000},      // floor 250,000
      {0, 4'900'000, 5'000'000, 5'000'000},    // capped at the maximum
      {0, 4'294'967'295u, 4'294'967'295u, 4'294'967'295u},  // saturates
      {255, 200'000, 100'000, 100'000},        // maximum below the floor: the maximum wins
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
