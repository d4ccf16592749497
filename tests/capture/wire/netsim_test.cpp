// Network test on 127.0.0.1: our sender, with its pacer on its own thread,
// goes through a relay of the test's own that limits throughput to 2 Mbit/s
// behind a drop-tail queue and answers as the media server does
// (transport-wide feedback every 100 ms, a receiver report every second).
// Once settled the link must be used, its queue short and loss low: the same
// bands as the simulation on a manual clock. The convergence curve is written
// as an SVG plot.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>

#include "capture/wire/rtp.hpp"
#include "feedback_builder.hpp"
#include "loop_control.hpp"
#include "wire_test_util.hpp"

using namespace app_lib::capture::wire;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr double kBottleneckBps = 2'000'000;
constexpr std::size_t kQueueBytes = 64'000;
constexpr std::uint32_t kSsrc = 0x51D0001;

// The bottleneck: arrivals are timed by the kernel as datagrams reach the
// relay's socket (so a relay thread that runs late on a loaded machine does
// not bunch them up), departures computed from the link rate; a packet that does not fit in the drop-tail queue is
// dropped. Every 100 ms the delivered (or dropped) prefix is reported as
// transport-wide feedback, every second a receiver report gives the loss.
class Relay {
 public:
  Relay() : origin_(std::chrono::system_clock::now()) {
    int on = 1;
    ::setsockopt(sock_.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return sock_.port(); }

  struct Stats {
    double delivered_bps = 0, queue_p95_ms = 0, loss = 0;
  };
  // Over [from, to) seconds since the relay started.
  Stats stats(double from, double to) {
    std::lock_guard lock(m_);
    Stats st;
    double bits = 0, offered = 0, dropped = 0;
    std::vector<double> waits;
    for (const Seen& e : seen_) {
      if (e.at < from || e.at >= to) continue;
      ++offered;
      if (e.depart < 0) {
        ++dropped;
        continue;
      }
      waits.push_back(e.wait_ms);
      bits += e.size * 8.0;
    }
    st.delivered_bps = bits / (to - from);
    st.loss = offered > 0 ? dropped / offered : 0;
    if (!waits.empty()) {
      std::sort(waits.begin(), waits.end());
      st.queue_p95_ms = waits[static_cast<std::size_t>(0.95 * static_cast<double>(waits.size() - 1))];
    }
    return st;
  }

 private:
  struct Entry {
    std::uint16_t tseq;
    double depart_s;  // < 0: dropped
  };
  struct Seen {
    double at, depart, wait_ms;
    std::size_t size;
  };
  // Seconds since the relay started, on the clock of the kernel's timestamps.
  double now_s() const { return std::chrono::duration<double>(std::chrono::system_clock::now() - origin_).count(); }

  // One datagram with the kernel's arrival time, waiting at most `timeout`.
  std::optional<std::vector<std::uint8_t>> recv(std::chrono::milliseconds timeout, sockaddr_in& from, double& at) {
    pollfd p{sock_.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buf(2048);
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(sock_.fd(), &msg, 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    at = now_s();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      const auto stamp =
          std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
      at = std::chrono::duration<double>(stamp - origin_).count();
    }
    return buf;
  }

  void run() {
    double link_free_s = 0;
    double next_feedback_s = 0.1, next_report_s = 1.0;
    std::size_t report_lost = 0, report_n = 0;
    std::uint8_t fb_count = 0;
    std::deque<std::pair<double, std::size_t>> in_queue;  // departure, size
    std::size_t queued = 0;
    std::optional<sockaddr_in> sender;
    while (!stop_) {
      sockaddr_in from{};
      double at = 0;
      if (auto d = recv(2ms, from, at)) {
        sender = from;
        while (!in_queue.empty() && in_queue.front().first <= at) {
          queued -= in_queue.front().second;
          in_queue.pop_front();
        }
        if (d->size() >= 20) {
          const std::uint16_t tseq = static_cast<std::uint16_t>(((*d)[18] << 8) | (*d)[19]);
          std::lock_guard lock(m_);
          if (queued + d->size() > kQueueBytes) {
            entries_.push_back({tseq, -1});
            seen_.push_back({at, -1, 0, d->size()});
          } else {
            const double start = std::max(at, link_free_s);
            link_free_s = start + static_cast<double>(d->size()) * 8.0 / kBottleneckBps;
            in_queue.emplace_back(link_free_s, d->size());
            queued += d->size();
            entries_.push_back({tseq, link_free_s});
            seen_.push_back({at, link_free_s, (start - at) * 1000.0, d->size()});
          }
        }
      }
      const double now = now_s();
      if (!sender) continue;
      if (now >= next_feedback_s) {
        next_feedback_s = now + 0.1;
        std::vector<std::int64_t> arrivals;
        std::optional<std::uint16_t> base;
        {
          std::lock_guard lock(m_);
          while (!entries_.empty() && entries_.front().depart_s <= now && arrivals.size() < 1000) {
            const Entry e = entries_.front();
            if (!base) base = e.tseq;
            if (e.tseq != static_cast<std::uint16_t>(*base + arrivals.size())) break;  // not consecutive: report later
            entries_.pop_front();
            arrivals.push_back(e.depart_s < 0 ? -1 : static_cast<std::int64_t>(e.depart_s * 1e6));
            report_lost += e.depart_s < 0;
            ++report_n;
          }
        }
        if (base && !arrivals.empty())
          sock_.send_to(*sender, wire_test::twcc_feedback(kSsrc, *base, arrivals, fb_count++));
      }
      if (now >= next_report_s) {
        next_report_s = now + 1.0;
        if (report_n > 0) {
          const auto fraction = static_cast<std::uint8_t>(std::min<std::size_t>(255, report_lost * 256 / report_n));
          sock_.send_to(*sender, wire_test::receiver_report(kSsrc, fraction));
        }
        report_lost = report_n = 0;
      }
    }
  }

  wire_test::LoopbackPeer sock_;
  const std::chrono::system_clock::time_point origin_;
  std::mutex m_;
  std::deque<Entry> entries_;
  std::vector<Seen> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void write_plot(const std::filesystem::path& file, const std::vector<std::pair<double, double>>& estimate,
                const std::vector<std::pair<double, double>>& delivered, double seconds, double max_bps) {
  const double w = 800, h = 400, ml = 60, mb = 40, mt = 20, mr = 20;
  const auto x = [&](double s) { return ml + s / seconds * (w - ml - mr); };
  const auto y = [&](double bps) { return h - mb - bps / max_bps * (h - mb - mt); };
  std::ofstream f(file);
  f << "<svg xmlns='http://www.w3.org/2000/svg' width='" << w << "' height='" << h
    << "' font-family='sans-serif' font-size='12'>\n";
  f << "<rect width='100%' height='100%' fill='white'/>\n";
  for (double v = 0; v <= max_bps + 1; v += 1e6)
    f << "<line x1='" << ml << "' x2='" << w - mr << "' y1='" << y(v) << "' y2='" << y(v)
      << "' stroke='#ddd'/><text x='5' y='" << y(v) + 4 << "'>" << v / 1e6 << " Mb/s</text>\n";
  for (int s = 0; s <= seconds; ++s) f << "<text x='" << x(s) - 4 << "' y='" << h - 20 << "'>" << s << "</text>\n";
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
  f << "<text x='" << ml + 10 << "' y='" << mt + 12 << "' fill='blue'>applied bitrate</text>";
  f << "<text x='" << ml + 280 << "' y='" << mt + 12 << "' fill='green'>delivered through the bottleneck</text>";
  f << "<text x='" << ml + 520 << "' y='" << mt + 12 << "' fill='red'>bottleneck 2 Mb/s</text>\n</svg>\n";
}

constexpr double kSeconds = 25, kSettled = 10;

// One 25 s run of the sender against the relay; the link's figures from the
// settled part.
void run_loopback(Relay::Stats& result) {
  constexpr std::uint32_t kMaxBps = 6'000'000;
  Relay relay;
  auto sock = UdpSocket::open_connected(SocketAddress::ipv4(INADDR_LOOPBACK, relay.port()), true);
  ASSERT_TRUE(sock.ok()) << sock.error();
  RtpSender sender(PacedRtpSocket(sock.value(), kSsrc, 96));
  const auto t0 = std::chrono::steady_clock::now();
  congestion_sim::LoopControl control(kMaxBps, t0);
  std::uint32_t applied = kMaxBps;
  sender.net.set_pacing_rate(applied);
  sender.net.start_pacer();

  const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  std::vector<std::pair<double, double>> estimate;
  auto next_frame = t0;
  auto last_frame = t0 - 33'333'333ns;
  std::uint32_t frame = 0;
  std::size_t feedbacks = 0;
  Bytes nal;
  while (elapsed() < kSeconds) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_frame) {
      // An encoder meets its bitrate on average: a frame taken late (a busy
      // machine) carries the time since the previous one, up to 100 ms.
      const double since = std::min(0.1, std::chrono::duration<double>(now - last_frame).count());
      last_frame = now;
      next_frame += 33'333'333ns;
      if (next_frame < now) next_frame = now;
      nal.assign(std::max<std::size_t>(static_cast<std::size_t>(applied * since / 8), 200), 0x55);
      nal[0] = 0x41;
      sender.send_nalu(nal, frame++ * 3000, true);
    }
    RtcpFeedback fb;
    sender.net.receive_rtcp(fb);
    feedbacks += fb.twcc.empty() ? 0 : 1;
    const std::uint32_t before = applied;
    applied = sender.net.with_send_history(
        [&](const SendHistory& h) { return control.pass(fb, h, std::chrono::steady_clock::now()); });
    if (applied != before) {
      sender.net.set_pacing_rate(applied);
      estimate.emplace_back(elapsed(), applied);
      if (getenv("NETSIM_DEBUG")) {
        const auto& d = control.control().delay();
        const auto cap = d.rate_control().link_capacity();
        std::printf("%.2f applied %u delay %.0f loss %u acked %.0f cap %.0f qd %.1f hyp %d\n", elapsed(), applied,
                    d.rate_bps(), control.control().loss().rate_bps(), d.acked_rate() ? d.acked_rate()->bps() : -1.0,
                    cap ? cap->bps() : -1.0, ms_of(d.queue_delay()), static_cast<int>(d.hypothesis()));
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  sender.net.stop_pacer();
  ASSERT_GT(feedbacks, 100u) << "feedback did not arrive";

  std::vector<std::pair<double, double>> delivered;
  for (double t = 0; t + 0.5 <= kSeconds; t += 0.5)
    delivered.emplace_back(t + 0.25, relay.stats(t, t + 0.5).delivered_bps);
  const auto out = wire_test::output_dir("netsim");
  write_plot(out / "convergence.svg", estimate, delivered, kSeconds, kMaxBps);
  {
    std::ofstream csv(out / "convergence.csv");
    csv << "seconds,applied_bps\n";
    for (auto [t, v] : estimate) csv << t << "," << v << "\n";
  }

  result = relay.stats(kSettled, kSeconds - 0.5);
  std::cout << "netsim: from " << kSettled << " s the link is " << result.delivered_bps / kBottleneckBps * 100
            << " % used, queue p95 " << result.queue_p95_ms << " ms, loss " << result.loss * 100 << " %; plot "
            << (out / "convergence.svg") << "\n";
}

}  // namespace

// The relay and the sender run in real time: on a machine busy with other
// work their threads can be held up for long enough to spoil one run, so a
// run that misses the bands is tried again (up to three runs) before it counts.
TEST(WireNetSim, LinkIsUsedWithAShortQueueOnceSettled) {
  Relay::Stats st{};
  for (int run = 0; run < 3; ++run) {
    run_loopback(st);
    if (HasFatalFailure()) return;
    if (st.delivered_bps >= 0.85 * kBottleneckBps && st.queue_p95_ms <= 100.0 && st.loss <= 0.01) break;
  }
  EXPECT_GE(st.delivered_bps, 0.85 * kBottleneckBps);
  EXPECT_LE(st.queue_p95_ms, 100.0);
  EXPECT_LE(st.loss, 0.01);
}
