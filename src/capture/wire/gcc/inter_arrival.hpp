// Packet groups and the send / arrival deltas between them.
#pragma once

#include <cstdint>
#include <optional>

#include "capture/wire/clock.hpp"

namespace app_lib::capture::wire {

// Deltas between two consecutive packet groups.
struct GroupDelta {
  double send_delta_ms;     // last send of the group minus that of the previous one (0 if negative)
  double arrival_delta_ms;  // latest arrival of the group minus that of the previous one
  std::int64_t arrival_us;  // latest arrival of the completed group
};

class InterArrival {
 public:
  static constexpr double kGroupSpanMs = 5.0;
  // Feeds one received packet, in sending order. A packet sent more than 5 ms
  // after the current group's first completes that group; the deltas to the
  // group before it come back.
  std::optional<GroupDelta> add(Instant sent_at, std::int64_t arrival_us);

 private:
  struct Group {
    Instant first_sent;
    Instant last_sent;
    std::int64_t arrival_us;
  };
  std::optional<Group> current_;
  std::optional<Group> prev_;
};

}  // namespace app_lib::capture::wire
