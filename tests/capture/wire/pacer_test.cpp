// The pacer alone on a manual clock: its rate and burst, retransmissions ahead
// of video, the queue-time limit and the send history.
#include <gtest/gtest.h>

#include "capture/wire/pacer.hpp"

using namespace app_lib::capture::wire;
using namespace std::chrono_literals;

namespace {

struct Sent {
  Instant at;
  std::size_t size;
  std::uint8_t tag;
};

struct Rig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<Sent> sent;
  Pacer pacer{clock, [this](std::span<const std::uint8_t> b) { sent.push_back({clock->now(), b.size(), b[0]}); }};
  std::uint16_t next_tseq = 0;

  void queue(std::size_t size, std::uint8_t tag, PacketClass cls = PacketClass::video) {
    std::vector<std::uint8_t> b(size, tag);
    pacer.enqueue(b, cls, next_tseq++);
  }
  // Drives the pacer on the manual clock until `until`, as its thread would.
  void run_until(Instant until) {
    for (;;) {
      auto next = pacer.process(clock->now());
      if (!next || *next > until) break;
      if (*next > clock->now()) clock->advance(*next - clock->now());
    }
    if (until > clock->now()) clock->advance(until - clock->now());
  }
};

}  // namespace

TEST(WirePacerQueue, BytesInAnyTenMillisecondsStayWithinBurstPlusRate) {
  // Frames of 16 packets every 33 ms (4.8 Mbit/s), paced at 5 Mbit/s.
  Rig rig;
  const DataRate rate = DataRate::bps(5'000'000);
  const DataSize burst = DataSize::bytes(12'500);
  rig.pacer.set_rate(rate, burst);
  const Instant t0 = rig.clock->now();
  for (int f = 0; f < 12; ++f) {
    for (int i = 0; i < 16; ++i) rig.queue(1'250, 1);
    rig.run_until(t0 + (f + 1) * 33ms);
  }
  rig.run_until(rig.clock->now() + 1s);
  ASSERT_EQ(rig.sent.size(), 192u);
  const double limit = static_cast<double>(burst.bytes()) + rate.bytes_per_second() * 0.010 + 1'250;
  double worst = 0;
  for (std::size_t i = 0; i < rig.sent.size(); ++i) {
    double bytes = 0;
    for (std::size_t j = i; j < rig.sent.size() && rig.sent[j].at - rig.sent[i].at < 10ms; ++j)
      bytes += rig.sent[j].size;
    worst = std::max(worst, bytes);
  }
  EXPECT_LE(worst, limit);
  EXPECT_GT(worst, static_cast<double>(burst.bytes())) << "the test should exercise the burst";
  // The link keeps up on average: nothing is left over.
  EXPECT_EQ(rig.pacer.queued_packets(), 0u);
}

TEST(WirePacerQueue, RetransmissionsLeaveBeforeQueuedVideo) {
  Rig rig;
  rig.pacer.set_rate(DataRate::bps(1'000'000), DataSize::bytes(0));
  for (int i = 0; i < 5; ++i) rig.queue(1'000, 'v');
  rig.pacer.process(rig.clock->now());  // the first video packet leaves at once
  rig.queue(1'000, 'r', PacketClass::retransmission);
  rig.queue(1'000, 'r', PacketClass::retransmission);
  rig.run_until(rig.clock->now() + 1s);
  std::string order;
  for (const Sent& s : rig.sent) order += static_cast<char>(s.tag);
  EXPECT_EQ(order, "vrrvvvv");
}

TEST(WirePacerQueue, QueueTimeLimitBoundsHowLongAPacketWaits) {
  // 1 Mbit/s: 100 packets of 1,250 bytes would take a second.
  Rig rig;
  rig.pacer.set_rate(DataRate::bps(1'000'000), DataSize::bytes(0));
  const Instant t0 = rig.clock->now();
  for (int i = 0; i < 100; ++i) rig.queue(1'250, 1);
  EXPECT_EQ(rig.pacer.expected_queue_time(), 1s);
  rig.run_until(t0 + 2s);
  ASSERT_EQ(rig.sent.size(), 100u);
  EXPECT_LE(rig.sent.back().at - t0, kMaxQueueTime + 10ms);
  // A short queue is not sped up.
  Rig calm;
  calm.pacer.set_rate(DataRate::bps(1'000'000), DataSize::bytes(0));
  for (int i = 0; i < 10; ++i) calm.queue(1'250, 1);
  calm.run_until(calm.clock->now() + 1s);
  EXPECT_EQ(calm.sent.back().at - calm.sent.front().at, 90ms);
}

TEST(WirePacerQueue, SendHistoryRecordsWhenEachNumberLeft) {
  Rig rig;
  rig.pacer.set_rate(DataRate::bps(800'000), DataSize::bytes(0));  // 100 bytes per ms
  const Instant t0 = rig.clock->now();
  for (int i = 0; i < 3; ++i) rig.queue(500, 1);
  EXPECT_FALSE(rig.pacer.sent_packet(0).sent_at) << "queued, not sent";
  rig.run_until(t0 + 100ms);
  for (std::uint16_t t = 0; t < 3; ++t) {
    const SentPacket p = rig.pacer.sent_packet(t);
    ASSERT_TRUE(p.sent_at);
    EXPECT_EQ(*p.sent_at - t0, t * 5ms);
    EXPECT_EQ(p.size, 500u);
    EXPECT_EQ(p.transport_seq, t);
  }
  rig.pacer.with_send_history([](const SendHistory& h) { EXPECT_EQ(h.size(), kSendHistorySize); });
}
