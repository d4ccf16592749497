// Bandwidth estimation of the video stream, in small pieces that each take the
// time from their caller (an instant or the server's arrival clock), so each
// can be driven alone:
//
//   match_feedback        transport-wide results matched with the send history
//                         (PacketResult: sent instant, size, arrival or lost).
//   InterArrival          packet groups (sent within 5 ms of the group's first)
//                         and the send / arrival deltas between groups.
//   TrendlineEstimator    accumulated and smoothed delay variation, the slope of
//                         its last 20 points, the modified trend.
//   OveruseDetector       over-use hypothesis against an adaptive threshold.
//   QueueDelayMonitor     how far the recent one-way delay stands above the
//                         lowest seen: a full queue shows a flat delay that the
//                         trendline cannot see, but this can.
//   AckedBitrateEstimator the rate the receiver actually got, from arrivals.
//   AimdRateControl       the delay-based rate: decreases to 85 % of the
//                         acknowledged rate, at most once per response interval;
//                         increases by up to 15 % per second above the link's
//                         last known capacity and by 5 % per second below it;
//                         never far above what got through.
//   DelayBasedBwe         the above, updated once per pass with feedback.
//   LossBasedControl      the loss-based rate from the loss seen in
//                         transport-wide feedback (packets sent since its last
//                         decrease, counted over windows large enough that light
//                         random loss does not read as 5 %), and from receiver
//                         reports' loss fraction while no such feedback comes.
//   update_loss_rate      the receiver-report rule: above 5 % -15 %, below 1 %
//                         + max / 33, in between hold.
//   rate_floor            lower bound of the loss-based rate for a maximum.
//
// Bounds never cross: when the configured maximum is below a lower bound, the
// maximum wins.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "capture/wire/clock.hpp"
#include "capture/wire/pacer.hpp"
#include "capture/wire/rtcp.hpp"
#include "capture/wire/units.hpp"

namespace app_lib::capture::wire {

inline constexpr std::uint32_t kMinRateBps = 250'000;

// max(max_bps / 10, 250,000), but never above max_bps.
std::uint32_t rate_floor(std::uint32_t max_bps);

// Limits v to [lo, hi]; when lo > hi the upper bound wins.
double bound_rate(double v, double lo, double hi);

// The new loss-based rate for a loss fraction (1/256 units): above 5 % it falls
// by 15 %, below 1 % it grows by max_bps / 33, in between it holds; the result
// stays within [rate_floor(max_bps), max_bps].
std::uint32_t update_loss_rate(std::uint8_t fraction, std::uint32_t loss_bps, std::uint32_t max_bps);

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

enum class Hypothesis { normal, underusing, overusing };
enum class RateState { hold, increase, decrease };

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

class TrendlineEstimator {
 public:
  static constexpr int kWindow = 20;
  // Uses the pair unless |send delta| > 1,000 ms; true when used.
  bool update(const GroupDelta& d);
  double slope() const { return slope_; }
  std::uint64_t num_deltas() const { return num_deltas_; }
  // min(deltas, 60) x slope x 4: what the detector compares with its threshold.
  double modified_trend() const;

 private:
  struct Point {
    double x, y;
  };
  std::optional<std::int64_t> first_arrival_us_;
  Point window_[kWindow]{};
  int len_ = 0;
  int head_ = 0;  // index of the oldest point
  double acc_delay_ms_ = 0;
  double smoothed_delay_ms_ = 0;
  double slope_ = 0;
  std::uint64_t num_deltas_ = 0;
};

class OveruseDetector {
 public:
  // One detection per update: `trend` from the trendline, `ts_delta_ms` the last
  // used send delta (at least 1 ms; 0 when none was used). Adapts the
  // threshold (25 ms to start, within [10, 600]).
  Hypothesis detect(double trend, double ts_delta_ms, Instant now);
  double threshold() const { return threshold_; }
  Hypothesis hypothesis() const { return hypothesis_; }

 private:
  void adapt_threshold(double trend, Instant now);
  std::optional<Instant> last_threshold_update_;
  double threshold_ = 25.0;
  double prev_trend_ = 0;
  double overuse_time_ms_ = -1.0;
  std::uint32_t overuse_count_ = 0;
  Hypothesis hypothesis_ = Hypothesis::normal;
};

class QueueDelayMonitor {
 public:
  // The lowest delay is kept over this long (in arrival time), in buckets.
  static constexpr std::int64_t kBaseWindowUs = 30'000'000;
  static constexpr std::int64_t kBucketUs = 1'000'000;
  // Recent delay: the lowest over this span, so one late packet does not count.
  static constexpr std::int64_t kRecentUs = 200'000;

  // A received packet: its one-way delay up to the clocks' unknown offset.
  void add(Instant sent_at, std::int64_t arrival_us);
  // How far the recent delay stands above the base; 0 before any packet.
  Duration queue_delay() const;

 private:
  struct Bucket {
    std::int64_t start_us;
    double min_delay_ms;
  };
  std::deque<Bucket> base_;
  std::deque<std::pair<std::int64_t, double>> recent_;
  std::optional<Instant> origin_;
};

class AckedBitrateEstimator {
 public:
  static constexpr std::int64_t kWindowUs = 500'000;
  static constexpr std::int64_t kMinSpanUs = 150'000;
  // A received packet of `size`, arriving at `arrival_us` (server clock).
  void add(std::int64_t arrival_us, DataSize size);
  // The rate over the last 500 ms of arrivals; nothing until 150 ms are known.
  std::optional<DataRate> rate() const;

 private:
  std::deque<std::pair<std::int64_t, DataSize>> packets_;
  std::optional<std::int64_t> first_us_;
  std::optional<std::int64_t> latest_us_;
  DataSize in_window_ = DataSize::zero();
};

class AimdRateControl {
 public:
  static constexpr double kDecreaseFactor = 0.85;
  // Growth per second below the link's known capacity (15 % above it).
  static constexpr double kNearCapacityGrowth = 0.05;
  static constexpr Duration kMinResponseInterval = std::chrono::milliseconds(200);
  static constexpr Duration kMaxResponseInterval = std::chrono::seconds(1);

  AimdRateControl(DataRate start, DataRate min, DataRate max);

  // One step from the hypothesis, with the acknowledged rate when known.
  void update(Hypothesis h, std::optional<DataRate> acked, Instant now);
  // The time from a send to the feedback about it, smoothed; bounds how often
  // the rate may fall and sizes the additive increase.
  void on_feedback_delay(Duration d);
  Duration response_interval() const;

  DataRate rate() const { return rate_; }
  RateState state() const { return state_; }
  // The acknowledged rate at the last decreases, averaged; empty when unknown
  // (at the start, and after the link proved to carry clearly more).
  std::optional<DataRate> link_capacity() const;

 private:
  void track_capacity(DataRate acked);
  DataRate rate_;
  DataRate min_;
  DataRate max_;
  RateState state_ = RateState::hold;
  std::optional<Instant> last_update_;
  std::optional<Instant> last_decrease_;
  std::optional<double> feedback_delay_ms_;
  std::optional<double> capacity_kbps_;
  double capacity_var_ = 0.4;  // relative variance, kbps
};

class DelayBasedBwe {
 public:
  using Hypothesis = wire::Hypothesis;
  using RateState = wire::RateState;
  // A queue that stands this far above the lowest delay counts as over-use,
  // even when its delay no longer grows.
  static constexpr Duration kStandingQueue = std::chrono::milliseconds(40);

  DelayBasedBwe(std::uint32_t start_bps, std::uint32_t max_bps);

  // One update from a pass's matched results. Without a single received
  // packet nothing changes.
  void update(std::span<const PacketResult> results, Instant now);
  // The same from raw results and the send history.
  void update(std::span<const TwccResult> results, const SendHistory& send_history, Instant now);

  double rate_bps() const { return aimd_.rate().bps(); }
  // rate_bps as unsigned 32-bit (negative as 0, saturating), within [floor, max].
  std::uint32_t delay_bps(std::uint32_t max_bps) const;
  std::optional<DataRate> acked_rate() const { return acked_.rate(); }

  double slope() const { return trendline_.slope(); }
  double threshold() const { return detector_.threshold(); }
  Hypothesis hypothesis() const { return hypothesis_; }
  RateState rate_state() const { return aimd_.state(); }
  std::uint64_t num_deltas() const { return trendline_.num_deltas(); }
  Duration queue_delay() const { return queue_.queue_delay(); }
  const AimdRateControl& rate_control() const { return aimd_; }

 private:
  InterArrival inter_arrival_;
  TrendlineEstimator trendline_;
  OveruseDetector detector_;
  QueueDelayMonitor queue_;
  AckedBitrateEstimator acked_;
  AimdRateControl aimd_;
  Hypothesis hypothesis_ = Hypothesis::normal;
  std::vector<PacketResult> scratch_;
  std::vector<PacketResult> received_;
};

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
