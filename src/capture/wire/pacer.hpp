// Pacer: the video stream's send queue. Packets wait in two classes,
// retransmissions ahead of new video, each first in first out, and leave one
// at a time at the pacing rate: every send moves the next-send time on by the
// packet's size at that rate, and after a pause at most `burst` bytes leave
// back to back. When the queue would keep its oldest packet longer than
// kMaxQueueTime at the pacing rate, it is sent at the rate that empties it by
// then, so a large key frame or an encoder overshoot delays later frames by a
// bounded amount.
//
// Sending records the instant and size of every packet with a transport-wide
// number in the send history, which the bandwidth estimator reads under the
// pacer's lock (with_send_history).
//
// Three ways to drive it:
//   start_thread()    a thread of its own ("rtp-pacer") that sleeps until the
//                     next-send time or a new packet; stop_thread() (and the
//                     destructor) stop and join it. This is how the capture
//                     loop runs it: the capture thread only enqueues.
//   process(now)      sends what is due at `now` and returns the next-send time;
//                     for a simulation on a manual clock.
//   send_all()        on the caller's thread: sends everything queued, sleeping
//                     on the clock between packets; used when no thread runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "capture/wire/clock.hpp"
#include "capture/wire/units.hpp"

namespace app_lib::capture::wire {

struct SentPacket {
  std::optional<Instant> sent_at;  // empty: never used
  std::uint16_t transport_seq = 0;
  std::uint32_t size = 0;  // datagram length as sent (tag included)
};

inline constexpr std::size_t kSendHistorySize = 8192;  // index: transport seq & 0x1FFF
using SendHistory = std::vector<SentPacket>;           // always kSendHistorySize entries

// Retransmissions leave before new video.
enum class PacketClass : std::uint8_t { retransmission = 0, video = 1 };
inline constexpr std::size_t kPacketClasses = 2;

// The longest the queue may take at the pacing rate before it is sped up.
inline constexpr Duration kMaxQueueTime = std::chrono::milliseconds(250);

class Pacer {
 public:
  // Sends one datagram; called without the pacer's lock held.
  using SendFn = std::function<void(std::span<const std::uint8_t>)>;

  Pacer(std::shared_ptr<Clock> clock, SendFn send);
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // The pacing rate and the largest burst after a pause.
  void set_rate(DataRate rate, DataSize burst);
  DataRate rate() const;
  DataSize burst() const;

  // Queues a packet (its bytes are taken, `bytes` is left with a spare buffer
  // for reuse). `transport_seq`: the number to record in the send history.
  void enqueue(std::vector<std::uint8_t>& bytes, PacketClass cls, std::optional<std::uint16_t> transport_seq);

  // Sends every packet due at `now`; returns the next-send time, or nothing
  // when the queue is empty.
  std::optional<Instant> process(Instant now);

  // Sends everything queued on the caller's thread, waiting on the clock.
  void send_all();

  void start_thread();
  void stop_thread();
  bool thread_running() const { return thread_.joinable(); }

  // Blocks until the queue is empty or `max` has passed; true when empty.
  bool wait_empty(Duration max);

  std::size_t queued_packets() const;
  DataSize queued_size() const;
  // How long the queue takes at the pacing rate.
  Duration expected_queue_time() const;

  SentPacket sent_packet(std::uint16_t transport_seq) const;
  template <class F>
  auto with_send_history(F&& f) const {
    std::lock_guard lock(m_);
    return f(static_cast<const SendHistory&>(history_));
  }

 private:
  struct Item {
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint16_t> transport_seq;
    Instant enqueued_at;
  };
  // Takes the next packet if it is due at `now` (under the lock); records it.
  std::optional<Item> take_due(Instant now);
  std::optional<Instant> next_send_locked() const;
  void recycle(std::vector<std::uint8_t>&& buf);
  void run(std::stop_token stop);

  std::shared_ptr<Clock> clock_;
  SendFn send_;
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<Item> queues_[kPacketClasses];
  std::vector<std::vector<std::uint8_t>> spare_;
  SendHistory history_;
  DataRate rate_ = DataRate::bps(20'000'000);
  DataSize burst_ = DataSize::bytes(63'000);
  DataSize queued_ = DataSize::zero();
  std::optional<Instant> next_send_;  // empty: no send yet
  bool wake_ = false;
  std::jthread thread_;
};

}  // namespace app_lib::capture::wire
