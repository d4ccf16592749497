// Transport-wide feedback matched with the send history.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "capture/wire/clock.hpp"
#include "capture/wire/pacer.hpp"
#include "capture/wire/rtcp.hpp"
#include "capture/wire/units.hpp"

namespace app_lib::capture::wire {

// One transport-wide result about a packet found in the send history.
struct PacketResult {
  Instant sent_at;
  DataSize size;
  bool received = false;
  std::int64_t arrival_us = 0;  // the server's clock; meaningful when received
};

// The results whose transport-wide number is still in the send history, in
// feedback order, into `out` (cleared first).
void match_feedback(std::span<const TwccResult> results, const SendHistory& history, std::vector<PacketResult>& out);

}  // namespace app_lib::capture::wire
