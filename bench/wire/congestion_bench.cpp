// The sender's congestion control in the deterministic network simulation
// (tests/capture/wire/congestion_sim): per scenario, the figures the tests
// hold to bands. Deterministic: every run gives the same figures.
//   <build>/bench/wire/bench_wire_congestion --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include "congestion_sim.hpp"
#include "loop_control.hpp"

using namespace congestion_sim;

namespace {

struct Named {
  Scenario s;
  double step_at;  // negative: no step
};

const Named kScenarios[] = {
    {{"steady 1 Mbit/s", {{0, 1'000'000}}, 60}, -1},
    {{"steady 2.5 Mbit/s", {{0, 2'500'000}}, 60}, -1},
    {{"steady 5 Mbit/s", {{0, 5'000'000}}, 60}, -1},
    {{"step 5 -> 1.5 Mbit/s", {{0, 5'000'000}, {30, 1'500'000}}, 60}, 30},
    {{"step 1.5 -> 5 Mbit/s", {{0, 1'500'000}, {30, 5'000'000}}, 60}, 30},
    {{"step 2.5 -> 1 Mbit/s", {{0, 2'500'000}, {30, 1'000'000}}, 60}, 30},
    {{"2.5 Mbit/s, 0.5 % random loss", {{0, 2'500'000}}, 60, 8'000'000, 0.005}, -1},
    {{"2.5 Mbit/s, 2 % random loss", {{0, 2'500'000}}, 60, 8'000'000, 0.02}, -1},
};

void BM_CongestionScenario(benchmark::State& state) {
  const Named& n = kScenarios[state.range(0)];
  state.SetLabel(n.s.name);
  Result r;
  for (auto _ : state)
    r = run(n.s, [](std::uint32_t max_bps, Instant now) { return std::make_unique<LoopControl>(max_bps, now); });
  // Settled: from 15 s on a steady link, from 10 s after a step.
  const double from = n.step_at < 0 ? 15 : n.step_at + 10;
  state.counters["used_pct"] = r.utilisation(from, n.s.seconds) * 100;
  state.counters["queue_p95_ms"] = r.queue_p95_ms(from, n.s.seconds);
  state.counters["loss_pct"] = r.loss(from, n.s.seconds) * 100;
  if (n.step_at >= 0) {
    const double settled = r.settled_at(n.step_at, n.s.seconds, 0.15);
    state.counters["settle_s"] = settled < 0 ? -1 : settled - n.step_at;
    state.counters["step_loss_pct"] = r.loss(n.step_at, n.step_at + 10) * 100;
  }
}

}  // namespace

BENCHMARK(BM_CongestionScenario)->DenseRange(0, std::size(kScenarios) - 1)->Iterations(1);
BENCHMARK_MAIN();
