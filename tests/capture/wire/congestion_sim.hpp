// A deterministic network simulation of the video sender on a manual clock:
// an encoder model that makes frames of the applied bitrate, the real Pacer,
// a bottleneck link with a drop-tail queue whose capacity follows a schedule,
// and a receiver that answers as the voice node does (transport-wide feedback
// every 100 ms, a receiver report with the loss fraction every second), its
// RTCP parsed by the real parse_compound and handed to the sender's control.
// Everything is driven by one event loop; nothing depends on the real clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/wire/clock.hpp"
#include "capture/wire/pacer.hpp"
#include "capture/wire/rtcp.hpp"

namespace congestion_sim {

using app_lib::capture::wire::Duration;
using app_lib::capture::wire::Instant;

// What the sender does with feedback, and its rate for the next frames.
class SenderControl {
 public:
  virtual ~SenderControl() = default;
  // One pass of the capture loop: feedback received since the last pass (may be
  // empty), the send history to match it with, the current instant. Returns the
  // bitrate in force (encoder target; the pacer runs at 2.5 times it).
  virtual std::uint32_t pass(const app_lib::capture::wire::RtcpFeedback& feedback,
                             const app_lib::capture::wire::SendHistory& history, Instant now) = 0;
};

struct Step {
  double at_s;
  double capacity_bps;
};

struct Scenario {
  std::string name;
  std::vector<Step> capacity;  // from 0 s, then changes
  double seconds = 60;
  std::uint32_t max_bps = 8'000'000;  // configured bitrate
  double random_loss = 0;             // on the link, independent of the queue
  std::int64_t queue_bytes = 64'000;  // drop-tail limit
  double one_way_delay_ms = 20;       // each way, besides the queue
  std::uint32_t fps = 30;
};

// Per 1-second window.
struct Window {
  double start_s;
  double capacity_bps;
  double delivered_bps;    // through the bottleneck
  double offered_bps = 0;  // sent into the network by the pacer
  double target_bps;       // applied bitrate at the window's end
  std::uint64_t sent = 0, dropped = 0;
};

struct Result {
  std::vector<Window> windows;
  // Per packet through the bottleneck: (arrival at the queue in s, wait in ms).
  std::vector<std::pair<double, double>> queue_waits;
  // Per packet offered to the bottleneck: (time in s, dropped).
  std::vector<std::pair<double, bool>> offered;

  // Over [from, to): delivered / capacity, p95 queue wait (ms), loss fraction.
  double utilisation(double from, double to) const;
  double queue_p95_ms(double from, double to) const;
  double loss(double from, double to) const;
  // First instant t >= from after which every 1-s rate sent into the network
  // up to `until` stays within ±band of the capacity; negative when never.
  double settled_at(double from, double until, double band) const;
};

using ControlFactory = std::function<std::unique_ptr<SenderControl>(std::uint32_t max_bps, Instant start)>;

Result run(const Scenario& scenario, const ControlFactory& make_control);

}  // namespace congestion_sim
