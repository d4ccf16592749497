// Network simulation on 127.0.0.1: our sender goes through a relay of the
// test's own that limits throughput to 2 Mbit/s behind a drop-tail queue and
// returns receiver reports and transport-wide feedback; the estimate (the lower
// of the delay-based and the loss-based rate) must settle near the bottleneck. The convergence curve is written as an SVG plot.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>

#include "capture/wire/gcc.h"
#include "capture/wire/rtp.h"
#include "wire_test_util.h"

using namespace app_lib::capture::wire;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr double kBottleneckBps = 2'000'000;
constexpr double kQueueLimitS = 0.5;
constexpr std::uint32_t kSsrc = 0x51D0001;

void put16(Bytes& b, std::uint16_t v) { b.insert(b.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}); }
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

// Transport-wide feedback for consecutive sequence numbers from `base`;
// arrival < 0 marks a lost packet. Two-bit status vector chunks.
Bytes twcc_feedback(std::uint16_t base, const std::vector<std::int64_t>& arrival_us, std::uint8_t fb_count) {
  std::int64_t first = -1;
  for (auto a : arrival_us)
    if (a >= 0) {
      first = a;
      break;
    }
  const std::int64_t ref = first < 0 ? 0 : first / 64'000;
  std::int64_t t = ref * 64'000;
  std::vector<std::uint8_t> symbols;
  Bytes deltas;
  for (auto a : arrival_us) {
    if (a < 0) {
      symbols.push_back(0);
      continue;
    }
    std::int64_t d = (a - t) / 250;
    if (d >= 0 && d <= 255) {
      symbols.push_back(1);
      deltas.push_back(static_cast<std::uint8_t>(d));
    } else {
      d = std::clamp<std::int64_t>(d, -32768, 32767);
      symbols.push_back(2);
      put16(deltas, static_cast<std::uint16_t>(static_cast<std::int16_t>(d)));
    }
    t += d * 250;
  }
  Bytes body;
  put32(body, 0xFEEDBEEF);
  put32(body, kSsrc);
  put16(body, base);
  put16(body, static_cast<std::uint16_t>(arrival_us.size()));
  body.insert(body.end(), {static_cast<std::uint8_t>(ref >> 16), static_cast<std::uint8_t>(ref >> 8),
                           static_cast<std::uint8_t>(ref), fb_count});
  for (std::size_t i = 0; i < symbols.size(); i += 7) {
    std::uint16_t chunk = 0xC000;
    for (std::size_t k = 0; k < 7 && i + k < symbols.size(); ++k) chunk |= static_cast<std::uint16_t>(symbols[i + k] << (2 * (6 - k)));
    put16(body, chunk);
  }
  body.insert(body.end(), deltas.begin(), deltas.end());
  while (body.size() % 4) body.push_back(0);
  Bytes p = {0x8F, 205};
  put16(p, static_cast<std::uint16_t>(body.size() / 4));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// The bottleneck: arrivals are timed on the real clock, departures computed
// from the link rate; a packet that would wait longer than the queue limit is
// dropped. Every 50 ms the delivered (or dropped) prefix is reported.
class Relay {
 public:
  Relay() : origin_(std::chrono::steady_clock::now()) {
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return sock_.port(); }
  // Delivered bits in [from, to) seconds since the relay started.
  double delivered_bps(double from, double to) {
    std::lock_guard lock(m_);
    double bits = 0;
    for (auto& [at, size] : delivered_)
      if (at >= from && at < to) bits += size * 8.0;
    return bits / (to - from);
  }

 private:
  struct Entry {
    std::uint16_t tseq;
    double depart_s;  // < 0: dropped
    std::size_t size;
  };
  double now_s() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_).count(); }

  void run() {
    double link_free_s = 0;
    double next_feedback_s = 0.05;
    std::uint8_t fb_count = 0;
    std::optional<sockaddr_in> sender;
    while (!stop_) {
      sockaddr_in from{};
      if (auto d = sock_.recv(2ms, &from)) {
        sender = from;
        const double at = now_s();
        if (d->size() >= 20) {
          const std::uint16_t tseq = static_cast<std::uint16_t>(((*d)[18] << 8) | (*d)[19]);
          const double start = std::max(at, link_free_s);
          if (start - at > kQueueLimitS) {
            queue_.push_back({tseq, -1, d->size()});
          } else {
            link_free_s = start + d->size() * 8.0 / kBottleneckBps;
            queue_.push_back({tseq, link_free_s, d->size()});
          }
        }
      }
      const double now = now_s();
      if (now < next_feedback_s || !sender) continue;
      next_feedback_s = now + 0.05;
      std::vector<std::int64_t> arrivals;
      std::optional<std::uint16_t> base;
      while (!queue_.empty() && queue_.front().depart_s <= now && arrivals.size() < 400) {
        const Entry e = queue_.front();
        queue_.pop_front();
        if (!base) base = e.tseq;
        if (e.tseq != static_cast<std::uint16_t>(*base + arrivals.size())) break;  // not consecutive: report later
        arrivals.push_back(e.depart_s < 0 ? -1 : static_cast<std::int64_t>(e.depart_s * 1e6));
        if (e.depart_s >= 0) {
          std::lock_guard lock(m_);
          delivered_.emplace_back(e.depart_s, e.size);
        }
      }
      if (!base || arrivals.empty()) continue;
      // A receiver report with the loss fraction of this interval, then the feedback.
      std::size_t lost = 0;
      for (auto a : arrivals) lost += a < 0;
      Bytes compound = {0x81, 201, 0x00, 0x07};
      put32(compound, 0xFEEDBEEF);
      put32(compound, kSsrc);
      compound.push_back(static_cast<std::uint8_t>(lost * 256 / arrivals.size() > 255 ? 255 : lost * 256 / arrivals.size()));
      compound.resize(32, 0);
      const Bytes fb = twcc_feedback(*base, arrivals, fb_count++);
      compound.insert(compound.end(), fb.begin(), fb.end());
      sock_.send_to(*sender, compound);
    }
  }

  wire_test::LoopbackPeer sock_;
  const std::chrono::steady_clock::time_point origin_;
  std::deque<Entry> queue_;
  std::mutex m_;
  std::vector<std::pair<double, std::size_t>> delivered_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void write_plot(const std::filesystem::path& file, const std::vector<std::pair<double, double>>& estimate,
                const std::vector<std::pair<double, double>>& delivered, double seconds, double max_bps) {
  const double w = 800, h = 400, ml = 60, mb = 40, mt = 20, mr = 20;
  const auto x = [&](double s) { return ml + s / seconds * (w - ml - mr); };
  const auto y = [&](double bps) { return h - mb - bps / max_bps * (h - mb - mt); };
  std::ofstream f(file);
  f << "<svg xmlns='http://www.w3.org/2000/svg' width='" << w << "' height='" << h << "' font-family='sans-serif' font-size='12'>\n";
  f << "<rect width='100%' height='100%' fill='white'/>\n";
  for (double v = 0; v <= max_bps + 1; v += 1e6)
    f << "<line x1='" << ml << "' x2='" << w - mr << "' y1='" << y(v) << "' y2='" << y(v) << "' stroke='#ddd'/><text x='5' y='" << y(v) + 4
      << "'>" << v / 1e6 << " Mb/s</text>\n";
  for (int s = 0; s <= seconds; ++s)
    f << "<text x='" << x(s) - 4 << "' y='" << h - 20 << "'>" << s << "</text>\n";
  f << "<text x='" << w / 2 - 30 << "' y='" << h - 5 << "'>time (s)</text>\n";
  f << "<line x1='" << x(0) << "' x2='" << x(seconds) << "' y1='" << y(kBottleneckBps) << "' y2='" << y(kBottleneckBps)
    << "' stroke='red' stroke-dasharray='6,4'/>\n";
  const auto polyline = [&](const std::vector<std::pair<double, double>>& pts, const char* colour) {
    f << "<polyline fill='none' stroke='" << colour << "' stroke-width='2' points='";
    for (auto [t, v] : pts) f << x(t) << "," << y(v) << " ";
    f << "'/>\n";
  };
  polyline(delivered, "green");
  polyline(estimate, "blue");
  f << "<text x='" << ml + 10 << "' y='" << mt + 12 << "' fill='blue'>estimate (lower of delay- and loss-based)</text>";
  f << "<text x='" << ml + 280 << "' y='" << mt + 12 << "' fill='green'>delivered through the bottleneck</text>";
  f << "<text x='" << ml + 520 << "' y='" << mt + 12 << "' fill='red'>bottleneck 2 Mb/s</text>\n</svg>\n";
}

}  // namespace

TEST(WireNetSim, EstimateSettlesNearTheBottleneck) {
  constexpr double kSeconds = 20;
  constexpr std::uint32_t kMaxBps = 6'000'000;
  Relay relay;
  auto sock = UdpSocket::open_connected(SocketAddress::ipv4(INADDR_LOOPBACK, relay.port()), true);
  ASSERT_TRUE(sock.ok()) << sock.error();
  RtpSender sender(PacedRtpSocket(sock.value(), kSsrc, 96));
  DelayBasedBwe bwe(kMaxBps, kMaxBps);
  std::uint32_t delay_bps = kMaxBps, loss_bps = kMaxBps, target = kMaxBps;
  sender.net.set_pacing_rate(target);

  const auto t0 = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  std::vector<std::pair<double, double>> estimate;
  auto next_frame = t0;
  std::uint32_t frame = 0;
  Bytes nal;
  while (elapsed() < kSeconds) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_frame) {
      next_frame += 33'333'333ns;
      nal.assign(std::max<std::size_t>(target / 30 / 8, 200), 0x55);
      nal[0] = 0x41;
      sender.net.frame_budget = 0ns;
      sender.send_nalu(nal, frame++ * 3000, true);
    }
    RtcpFeedback fb;
    sender.net.receive_rtcp(fb);
    if (fb.fraction_lost) loss_bps = update_loss_rate(*fb.fraction_lost, loss_bps, kMaxBps);
    if (!fb.twcc.empty()) {
      bwe.update(fb.twcc, sender.net.send_history, std::chrono::steady_clock::now());
      delay_bps = bwe.delay_bps(kMaxBps);
    }
    if (fb.fraction_lost || !fb.twcc.empty()) {
      target = std::min(delay_bps, loss_bps);
      sender.net.set_pacing_rate(target);
      estimate.emplace_back(elapsed(), target);
      if (getenv("NETSIM_DEBUG")) fprintf(stderr, "%.3f loss %u rate %.0f slope %.4f thr %.2f n %lu hyp %d twcc %zu\n", elapsed(), loss_bps, bwe.rate_bps(), bwe.slope(), bwe.threshold(), (unsigned long)bwe.num_deltas(), (int)bwe.hypothesis(), fb.twcc.size());
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_GT(estimate.size(), 100u) << "feedback did not arrive";

  std::vector<std::pair<double, double>> delivered;
  for (double t = 0; t + 0.25 <= kSeconds; t += 0.25) delivered.emplace_back(t + 0.125, relay.delivered_bps(t, t + 0.25));
  const auto out = wire_test::output_dir("netsim");
  write_plot(out / "convergence.svg", estimate, delivered, kSeconds, kMaxBps);
  {
    std::ofstream csv(out / "convergence.csv");
    csv << "seconds,estimate_bps\n";
    for (auto [t, v] : estimate) csv << t << "," << v << "\n";
  }

  // The AIMD control gives a sawtooth: a queue that builds is cut by
  // 15 % per over-use update, then the rate climbs back by at most 15 % per
  // second; the loss-based rate cuts early and recovers fast. Over the second
  // half the estimate must neither grow far past the bottleneck nor stay
  // collapsed, and it never leaves its bounds.
  double first_cut = -1, late_peak = 0, late_sum = 0, low = kMaxBps;
  int late_n = 0;
  for (auto [t, v] : estimate) {
    if (first_cut < 0 && v < kMaxBps) first_cut = t;
    if (t >= kSeconds / 2) {
      late_peak = std::max(late_peak, v);
      late_sum += v;
      ++late_n;
    }
    low = std::min(low, v);
  }
  ASSERT_GE(first_cut, 0) << "the estimate never came down from the maximum";
  ASSERT_GT(late_n, 0);
  const double late_mean = late_sum / late_n;
  std::cout << "netsim: first cut at " << first_cut << " s, second half mean "
            << late_mean << " bit/s, peak " << late_peak << " bit/s, low " << low << " bit/s; plot " << (out / "convergence.svg") << "\n";
  EXPECT_LT(first_cut, 5.0);
  EXPECT_LT(late_peak, 1.5 * kBottleneckBps);
  EXPECT_GT(late_peak, 0.7 * kBottleneckBps);
  EXPECT_GT(late_mean, 0.35 * kBottleneckBps);
  EXPECT_LT(late_mean, 1.25 * kBottleneckBps);
  EXPECT_GE(low, 250'000);
}
