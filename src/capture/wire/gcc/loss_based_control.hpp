// The loss-based rate from transport-wide feedback and receiver reports.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "capture/wire/clock.hpp"
#include "capture/wire/gcc/feedback.hpp"
#include "capture/wire/units.hpp"

namespace app_lib::capture::wire {

class LossBasedControl {
 public:
  // A window is judged once it holds this many packets, or after 1 s with at
  // least kMinSlowPackets: at 1 % random loss 100 packets show more than 5 %
  // about once in 2,000 windows.
  static constexpr std::uint32_t kWindowPackets = 100;
  static constexpr std::uint32_t kMinSlowPackets = 20;
  static constexpr Duration kSlowWindow = std::chrono::seconds(1);
  // Receiver reports count only while transport-wide feedback has been
  // silent this long.
  static constexpr Duration kFeedbackSilence = std::chrono::seconds(2);

  LossBasedControl(std::uint32_t start_bps, std::uint32_t max_bps);

  // Matched transport-wide results of one pass. Only packets sent after the
  // last decrease count, so one loss episode cuts once per round trip.
  void on_transport_feedback(std::span<const PacketResult> results, std::optional<DataRate> acked, Instant now);
  // A receiver report's loss fraction (update_loss_rate), unless transport-wide
  // feedback arrived within kFeedbackSilence.
  void on_receiver_report(std::uint8_t fraction, Instant now);

  std::uint32_t rate_bps() const { return rate_bps_; }
  // Loss of the last judged window, in 1/256 units.
  std::optional<std::uint8_t> last_fraction() const { return last_fraction_; }

 private:
  void judge(std::optional<DataRate> acked, Instant now);
  std::uint32_t rate_bps_;
  std::uint32_t max_bps_;
  std::uint32_t received_ = 0;
  std::uint32_t lost_ = 0;
  std::optional<Instant> window_start_;
  std::optional<Instant> last_decrease_;
  std::optional<Instant> last_feedback_;
  std::optional<std::uint8_t> last_fraction_;
};

}  // namespace app_lib::capture::wire
