// The sender's congestion control through the deterministic network
// simulation: a steady link is used and its queue stays short, a step down or
// up is followed within 10 s, and light random loss is not taken for
// congestion.
#include <gtest/gtest.h>

#include <cstdio>

#include "congestion_sim.hpp"
#include "loop_control.hpp"

using namespace congestion_sim;
namespace wire = app_lib::capture::wire;
namespace macos = app_lib::capture::macos;

namespace {

// Each call builds a fresh LoopControl from the bitrate and start instant run() passes in, so no
// estimate carries over from one scenario to the next.
Result simulate(const Scenario& s) {
  return run(s, [](std::uint32_t max_bps, Instant now) { return std::make_unique<LoopControl>(max_bps, now); });
}

void print(const Scenario& s, const Result& r) {
  std::printf("%s: use %.3f q95 %.1f ms loss %.4f settled %.1f\n", s.name.c_str(), r.utilisation(15, 60),
              r.queue_p95_ms(15, 60), r.loss(15, 60), r.settled_at(30, 60, 0.15));
  // Setting the variable to any value, even an empty one, adds a line per window, with the rates
  // in kbit/s.
  if (!getenv("CONGESTION_SIM_TRACE")) return;
  for (const Window& w : r.windows)
    std::printf("%s %5.0f cap %6.0f sent %6.0f got %6.0f target %6.0f drop %llu/%llu\n", s.name.c_str(), w.start_s,
                w.capacity_bps / 1e3, w.offered_bps / 1e3, w.delivered_bps / 1e3, w.target_bps / 1e3,
                static_cast<unsigned long long>(w.dropped), static_cast<unsigned long long>(w.sent));
}

}  // namespace

TEST(CongestionSim, SteadyLinkIsUsedWithAShortQueue) {
  for (double capacity : {1'000'000.0, 2'500'000.0, 5'000'000.0}) {
    // The other fields keep their defaults: the 8 Mbit/s maximum lies above every capacity here,
    // so the link is what limits the sender.
    Scenario s{"steady", {{0, capacity}}, 60};
    const Result r = simulate(s);
    print(s, r);
    SCOPED_TRACE(testing::Message() << capacity << " bit/s");
    EXPECT_GE(r.utilisation(15, 60), 0.85);
    // A full 64,000-byte queue takes 512 ms to drain at 1 Mbit/s and 102.4 ms at 5 Mbit/s, so a
    // queue that stays full breaks this bound at every capacity.
    EXPECT_LE(r.queue_p95_ms(15, 60), 100.0);
    EXPECT_LE(r.loss(15, 60), 0.01);
  }
}

TEST(CongestionSim, FollowsAStepDownOrUpWithinTenSeconds) {
  struct Case {
    double before, after;
  } cases[] = {{5'000'000, 1'500'000}, {1'500'000, 5'000'000}, {2'500'000, 1'000'000}};
  for (const Case& c : cases) {
    Scenario s{"step", {{0, c.before}, {30, c.after}}, 60};
    const Result r = simulate(s);
    print(s, r);
    SCOPED_TRACE(testing::Message() << c.before << " -> " << c.after << " bit/s");
    const double settled = r.settled_at(30, 60, 0.15);
    // settled_at is negative when the rate never settles, which the upper bound alone would let
    // through.
    EXPECT_GE(settled, 30);
    EXPECT_LE(settled, 40);
    // Once settled, the same bands as on a steady link.
    EXPECT_GE(r.utilisation(40, 60), 0.85);
    EXPECT_LE(r.queue_p95_ms(40, 60), 100.0);
    EXPECT_LE(r.loss(40, 60), 0.01);
  }
}

TEST(CongestionSim, LightRandomLossIsNotTakenForCongestion) {
  for (double loss : {0.005, 0.02}) {
    Scenario s{"random-loss", {{0, 2'500'000}}, 60};
    s.random_loss = loss;
    const Result r = simulate(s);
    print(s, r);
    SCOPED_TRACE(testing::Message() << loss * 100 << " % random loss");
    // The link drops up to 2 % by itself, so the 1 % loss bound of the other tests is not applied;
    // use of the link shows whether the control backed off.
    EXPECT_GE(r.utilisation(15, 60), 0.85);
    EXPECT_LE(r.queue_p95_ms(15, 60), 100.0);
  }
}
