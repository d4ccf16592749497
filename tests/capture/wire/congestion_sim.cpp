/*
 * Simulates a video sender under congestion control on a virtual clock and records what a test
 * needs to judge it. `run` jumps from event to event: frames are cut into packets that pass a
 * pacer, a one-way delay, a bottleneck with a limited queue and a second delay to the receiver.
 * Transport feedback and loss reports travel back to the control under test, whose answer sets the
 * size of later frames and the pacing rate. The clock is stepped by hand and the random loss has a
 * fixed seed, so neither adds variation between runs. The Result methods then condense the records
 * over a span of seconds.
 */
#include "congestion_sim.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <optional>

#include "feedback_builder.hpp"

namespace congestion_sim {

namespace wire = app_lib::capture::wire;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kSsrc = 0x51D0001;
constexpr std::size_t kPayload = 1200;
constexpr std::size_t kOverhead = 50;  // RTP header, extension, SRTP tag, UDP/IP
constexpr Duration kPass = 5ms;
constexpr Duration kFeedbackInterval = 100ms;
constexpr Duration kReportInterval = 1s;

struct InFlight {
  Instant at;  // arrival at the next stage
  std::int64_t seq;
  std::size_t size;
};

// The last step whose time has come wins, so the steps must be in ascending order and there must
// be at least one. With steps at 0 s and 10 s, 9.9 gives the first and 10.0 the second.
double capacity_at(const Scenario& s, double t) {
  double c = s.capacity.front().capacity_bps;
  for (const Step& st : s.capacity)
    if (st.at_s <= t) c = st.capacity_bps;
  return c;
}

// A small deterministic generator for the random loss.
struct Lcg {
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  double next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits fit a double exactly, so the result lies in [0, 1) and `next() < p` is true
    // with probability p.
    return static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53);
  }
};

}  // namespace

Result run(const Scenario& sc, const ControlFactory& make_control) {
  const Instant t0 = Instant{} + 1h;
  auto clock = std::make_shared<wire::ManualClock>(t0);
  const auto secs = [&](Instant t) { return std::chrono::duration<double>(t - t0).count(); };
  const Duration one_way = wire::from_seconds(sc.one_way_delay_ms / 1000.0);

  Result res;
  // Finds the one-second window for a time and creates those missing before it, so seconds without
  // traffic have an entry too: t = 2.7 on an empty list makes 0, 1 and 2. Capacity is sampled at
  // the window's start. The reference holds until the list grows again.
  const auto window_of = [&](double t) -> Window& {
    const auto i = static_cast<std::size_t>(t);
    while (res.windows.size() <= i) {
      const double start = static_cast<double>(res.windows.size());
      res.windows.push_back({start, capacity_at(sc, start), 0, 0});
    }
    return res.windows[i];
  };

  std::deque<InFlight> to_bottleneck, queue, to_receiver;
  std::int64_t queued_bytes = 0;
  std::optional<Instant> link_busy_until;  // the head of `queue` is in service until then
  Lcg rng;

  std::unique_ptr<SenderControl> control = make_control(sc.max_bps, t0);
  std::uint32_t applied = sc.max_bps;
  std::int64_t next_seq = 0;
  // Called by the pacer for a packet it lets go. The sequence number is read back from the first
  // four bytes, where the frame code below wrote it. Bits summed over a one-second window are
  // already bits per second.
  wire::Pacer pacer(clock, [&](std::span<const std::uint8_t> bytes) {
    const std::int64_t seq = (static_cast<std::int64_t>(bytes[0]) << 24) | (static_cast<std::int64_t>(bytes[1]) << 16) |
                             (static_cast<std::int64_t>(bytes[2]) << 8) | bytes[3];
    to_bottleneck.push_back({clock->now() + one_way, seq, bytes.size()});
    Window& w = window_of(secs(clock->now()));
    w.sent += 1;
    w.offered_bps += static_cast<double>(bytes.size()) * 8.0;
  });
  const auto set_pacing = [&](std::uint32_t bps) {
    // Paces at 2.5 times the target, multiplied in 64 bits so that a high rate cannot overflow.
    // 1,000,000 bps becomes 312,500 bytes/s, with 40 ms of it, 12,500 bytes, as the second
    // argument, capped at 63,000.
    const double bytes_per_s = static_cast<double>(std::uint64_t{bps} * 5 / 2) / 8.0;
    pacer.set_rate(wire::DataRate::bps(bytes_per_s * 8),
                   wire::DataSize::bytes(static_cast<std::int64_t>(std::min(bytes_per_s * 0.04, 63'000.0))));
  };
  set_pacing(applied);

  // Receiver state.
  std::map<std::int64_t, std::int64_t> arrivals;  // seq -> arrival µs, not yet reported
  std::int64_t next_report_base = 0;
  std::int64_t highest = -1, rr_highest = -1, rr_received = 0;
  std::uint8_t fb_count = 0;
  std::deque<std::pair<Instant, std::vector<std::uint8_t>>> to_sender;
  // Puts arrival times on a different timeline from the sender's, so a control can use the
  // differences between them but not compare them with its own clock.
  const std::int64_t receiver_clock_offset_us = 123'456'789;

  Instant next_frame = t0, next_pass = t0, next_feedback = t0 + kFeedbackInterval, next_rr = t0 + kReportInterval;
  const Duration frame_interval = Duration(1'000'000'000 / sc.fps);
  const Instant end = t0 + wire::from_seconds(sc.seconds);
  std::vector<std::uint8_t> pkt;
  std::uint32_t frame_no = 0;
  wire::RtcpFeedback pending;

  for (;;) {
    // The next event.
    Instant now = std::min({next_frame, next_pass, next_feedback, next_rr});
    // Processing may release packets into `to_bottleneck`, so it has to come before that queue is
    // looked at. Frames queued at the end of the last round are sent here, at the same clock time.
    if (auto p = pacer.process(clock->now())) now = std::min(now, *p);
    if (!to_bottleneck.empty()) now = std::min(now, to_bottleneck.front().at);
    if (link_busy_until) now = std::min(now, *link_busy_until);
    if (!to_receiver.empty()) now = std::min(now, to_receiver.front().at);
    if (!to_sender.empty()) now = std::min(now, to_sender.front().first);
    if (now >= end) break;
    // The clock moves forward only; an event that is already due is handled at the current time.
    if (now > clock->now()) clock->advance(now - clock->now());
    now = clock->now();
    const double t = secs(now);

    // Bottleneck: arrivals, drop-tail, service.
    while (!to_bottleneck.empty() && to_bottleneck.front().at <= now) {
      InFlight p = to_bottleneck.front();
      to_bottleneck.pop_front();
      const bool random_drop = sc.random_loss > 0 && rng.next() < sc.random_loss;
      // `queued_bytes` includes the packet being served, because it stays in `queue` until its
      // service ends.
      const bool full = queued_bytes + static_cast<std::int64_t>(p.size) > sc.queue_bytes;
      res.offered.emplace_back(t, random_drop || full);
      if (random_drop || full) {
        window_of(t).dropped += 1;
        continue;
      }
      queue.push_back(p);
      queued_bytes += static_cast<std::int64_t>(p.size);
    }
    if (link_busy_until && *link_busy_until <= now) {
      InFlight done = queue.front();
      queue.pop_front();
      queued_bytes -= static_cast<std::int64_t>(done.size);
      window_of(t).delivered_bps += static_cast<double>(done.size) * 8.0;
      to_receiver.push_back({now + one_way, done.seq, done.size});
      link_busy_until.reset();
    }
    if (!link_busy_until && !queue.empty()) {
      const InFlight& head = queue.front();
      // The wait runs from arrival to the start of service and leaves out the packet's own sending
      // time.
      res.queue_waits.emplace_back(secs(head.at), std::chrono::duration<double, std::milli>(now - head.at).count());
      const double c = capacity_at(sc, t);
      // Capacity is read once per packet: 1,250 bytes at 1,000,000 bps take 10 ms, even if a step
      // falls within them.
      link_busy_until = now + wire::from_seconds(static_cast<double>(head.size) * 8.0 / c);
    }

    // Receiver.
    while (!to_receiver.empty() && to_receiver.front().at <= now) {
      const InFlight p = to_receiver.front();
      to_receiver.pop_front();
      if (p.seq < next_report_base) continue;  // already reported lost
      arrivals[p.seq] =
          std::chrono::duration_cast<std::chrono::microseconds>(now - t0).count() + receiver_clock_offset_us;
      highest = std::max(highest, p.seq);
      ++rr_received;
    }
    if (now >= next_feedback) {
      next_feedback += kFeedbackInterval;
      if (highest >= next_report_base) {
        std::vector<std::int64_t> results;
        // Lists the numbers since the last feedback in order, with -1 for a missing one: with base
        // 10, highest 13 and 12 lost, the third entry is -1.
        for (std::int64_t s = next_report_base; s <= highest; ++s) {
          auto it = arrivals.find(s);
          results.push_back(it == arrivals.end() ? -1 : it->second);
        }
        // The wire carries 16-bit numbers, so the base is cut to its low bits, 65536 becoming 0.
        // This matches the cut number given to the pacer.
        auto fb = wire_test::twcc_feedback(kSsrc, static_cast<std::uint16_t>(next_report_base), results, fb_count++);
        arrivals.erase(arrivals.begin(), arrivals.upper_bound(highest));
        next_report_base = highest + 1;
        to_sender.emplace_back(now + one_way, std::move(fb));
      }
    }
    if (now >= next_rr) {
      next_rr += kReportInterval;
      const std::int64_t expected = highest - rr_highest;
      // Without new packets there is no report, which also keeps the division below from dividing
      // by zero.
      if (expected > 0) {
        const std::int64_t lost = std::max<std::int64_t>(0, expected - rr_received);
        // Loss in 1/256 units: 10 lost of 100 gives 2560 / 100 = 25. A total loss would give 256,
        // which would turn into 0 in 8 bits, hence the limit of 255.
        const auto fraction = static_cast<std::uint8_t>(std::min<std::int64_t>(255, lost * 256 / expected));
        to_sender.emplace_back(now + one_way, wire_test::receiver_report(kSsrc, fraction));
      }
      rr_highest = highest;
      rr_received = 0;
    }

    // Sender: RTCP arriving on the socket waits for the next pass.
    while (!to_sender.empty() && to_sender.front().first <= now) {
      wire::parse_compound(to_sender.front().second, pending, kSsrc);
      to_sender.pop_front();
    }
    if (now >= next_pass) {
      next_pass += kPass;
      const std::uint32_t before = applied;
      applied = pacer.with_send_history([&](const wire::SendHistory& h) { return control->pass(pending, h, now); });
      // Emptied so that the next pass does not act on the same feedback again.
      pending = {};
      if (applied != before) set_pacing(applied);
      window_of(t).target_bps = applied;
    }
    if (now >= next_frame) {
      next_frame += frame_interval;
      // The encoder meets its target on average; every tenth frame is larger.
      const double frame_bytes = static_cast<double>(applied) / sc.fps / 8.0 * (frame_no % 10 == 0 ? 1.5 : 0.945);
      ++frame_no;
      // At least 200 bytes, so even a very low target keeps packets and feedback flowing.
      std::size_t left = std::max<std::size_t>(static_cast<std::size_t>(frame_bytes), 200);
      while (left > 0) {
        // 9,450 bytes become seven packets of 1,200 and one of 1,050; the overhead is added to
        // each and loads the link as well.
        const std::size_t payload = std::min(left, kPayload);
        left -= payload;
        pkt.assign(payload + kOverhead, 0);
        const std::int64_t seq = next_seq++;
        pkt[0] = static_cast<std::uint8_t>(seq >> 24);
        pkt[1] = static_cast<std::uint8_t>(seq >> 16);
        pkt[2] = static_cast<std::uint8_t>(seq >> 8);
        pkt[3] = static_cast<std::uint8_t>(seq);
        pacer.enqueue(pkt, wire::PacketClass::video, static_cast<std::uint16_t>(seq));
      }
    }
  }
  return res;
}

namespace {

// Visits just the windows that lie wholly inside the span: from 2 to 5.5 these are the ones
// starting at 2, 3 and 4.
template <class F>
void for_windows(const Result& r, double from, double to, F f) {
  for (const Window& w : r.windows)
    if (w.start_s >= from && w.start_s + 1 <= to) f(w);
}

}  // namespace

// Divides the sums rather than averaging ratios, so seconds with more capacity weigh more. A span
// without a full window gives 0.
double Result::utilisation(double from, double to) const {
  double delivered = 0, capacity = 0;
  for_windows(*this, from, to, [&](const Window& w) {
    delivered += w.delivered_bps;
    capacity += w.capacity_bps;
  });
  return capacity > 0 ? delivered / capacity : 0;
}

// Picks waits by arrival time, `to` excluded, and sorts a copy. The index is rounded down: 100
// waits give 94, the 95th smallest. No waits give 0.
double Result::queue_p95_ms(double from, double to) const {
  std::vector<double> waits;
  for (auto [at, ms] : queue_waits)
    if (at >= from && at < to) waits.push_back(ms);
  if (waits.empty()) return 0;
  std::sort(waits.begin(), waits.end());
  return waits[static_cast<std::size_t>(0.95 * static_cast<double>(waits.size() - 1))];
}

// The share of packets reaching the bottleneck that were dropped there, whether at random or for a
// full queue; 0 if none arrived.
double Result::loss(double from, double to) const {
  double n = 0, lost = 0;
  for (auto [at, dropped] : offered)
    if (at >= from && at < to) {
      ++n;
      lost += dropped ? 1 : 0;
    }
  return n > 0 ? lost / n : 0;
}

// Returns the start of the last unbroken run of windows inside the band that reaches the end of
// the span, or -1 if the last window is outside. With a band of 0.1 and 1,000,000 bps, 900,000 to
// 1,100,000 counts as inside; one window beyond that discards the run so far.
double Result::settled_at(double from, double until, double band) const {
  double settled = -1;
  for_windows(*this, from, until, [&](const Window& w) {
    const bool inside = std::abs(w.offered_bps - w.capacity_bps) <= band * w.capacity_bps;
    if (!inside)
      settled = -1;
    else if (settled < 0)
      settled = w.start_s;
  });
  return settled;
}

}  // namespace congestion_sim
