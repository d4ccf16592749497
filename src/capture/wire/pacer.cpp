/*
 * Keeps outgoing packets in per-class queues and releases them on a schedule. enqueue and set_rate
 * change the state under the lock and raise wake_; take_due picks a packet, moves the schedule on
 * and writes the send history; process repeats that and calls send_ between the locked sections.
 * The pacer's thread and send_all both drive process and differ in how they wait for the time it
 * returns.
 */
#include "capture/wire/pacer.hpp"

#include <pthread.h>

#include <algorithm>

namespace app_lib::capture::wire {

namespace {

constexpr std::size_t kMaxSpareBuffers = 512;
// The queue-time limit never asks for more than the queue in this long.
constexpr Duration kMinDrainTime = std::chrono::milliseconds(5);

}  // namespace

Pacer::Pacer(std::shared_ptr<Clock> clock, SendFn send)
    : clock_(std::move(clock)), send_(std::move(send)), history_(kSendHistorySize) {}

Pacer::~Pacer() { stop_thread(); }

void Pacer::set_rate(DataRate rate, DataSize burst) {
  {
    std::lock_guard lock(m_);
    rate_ = rate;
    burst_ = burst;
    wake_ = true;
  }
  cv_.notify_all();
}

DataRate Pacer::rate() const {
  std::lock_guard lock(m_);
  return rate_;
}

DataSize Pacer::burst() const {
  std::lock_guard lock(m_);
  return burst_;
}

void Pacer::enqueue(std::vector<std::uint8_t>& bytes, PacketClass cls, std::optional<std::uint16_t> transport_seq) {
  {
    std::lock_guard lock(m_);
    Item item{std::move(bytes), transport_seq, clock_->now()};
    queued_ += DataSize::bytes(static_cast<std::int64_t>(item.bytes.size()));
    queues_[static_cast<std::size_t>(cls)].push_back(std::move(item));
    if (!spare_.empty()) {
      bytes = std::move(spare_.back());
      spare_.pop_back();
    } else {
      bytes = {};
    }
    bytes.clear();
    wake_ = true;
  }
  cv_.notify_all();
}

std::optional<Instant> Pacer::next_send_locked() const {
  if (queued_ == DataSize::zero() &&
      std::all_of(std::begin(queues_), std::end(queues_), [](const auto& q) { return q.empty(); }))
    return std::nullopt;
  // Before the first send there is no schedule, so Instant::min() marks queued packets as due now.
  return next_send_.value_or(Instant::min());
}

std::optional<Pacer::Item> Pacer::take_due(Instant now) {
  auto* queue = std::find_if(std::begin(queues_), std::end(queues_), [](const auto& q) { return !q.empty(); });
  if (queue == std::end(queues_)) return std::nullopt;
  // The queue-time limit: everything queued (this packet included) leaves by
  // the time the oldest packet has waited kMaxQueueTime.
  Instant oldest = queue->front().enqueued_at;
  for (const auto& q : queues_)
    if (!q.empty()) oldest = std::min(oldest, q.front().enqueued_at);
  // Example: 1,000,000 bytes whose oldest packet has just arrived have 250 ms left, which needs 32
  // Mbit/s and overrides a 20 Mbit/s setting. An overdue packet makes the first term negative, so
  // the 5 ms minimum also keeps the divisor positive.
  const Duration left = std::max<Duration>(oldest + kMaxQueueTime - now, kMinDrainTime);
  const DataRate rate = max(rate_, queued_ / left);
  if (next_send_ && now < *next_send_) return std::nullopt;
  Item item = std::move(queue->front());
  queue->pop_front();
  const DataSize size = DataSize::bytes(static_cast<std::int64_t>(item.bytes.size()));
  queued_ -= size;
  // Credit for an idle link is limited to `burst`.
  Instant base = now - (burst_ / rate);
  // At 20 Mbit/s a 63,000-byte burst is worth 25.2 ms. After a long pause the schedule restarts
  // that far in the past, and each 1,250-byte packet moves it on by 0.5 ms until it passes now.
  if (next_send_ && *next_send_ > base) base = *next_send_;
  next_send_ = base + size / rate;
  if (item.transport_seq) {
    SentPacket& e = history_[*item.transport_seq & (kSendHistorySize - 1)];
    e.sent_at = now;
    e.transport_seq = *item.transport_seq;
    e.size = static_cast<std::uint32_t>(item.bytes.size());
  }
  return item;
}

void Pacer::recycle(std::vector<std::uint8_t>&& buf) {
  std::lock_guard lock(m_);
  if (spare_.size() < kMaxSpareBuffers) spare_.push_back(std::move(buf));
}

std::optional<Instant> Pacer::process(Instant now) {
  for (;;) {
    std::optional<Item> item;
    {
      std::lock_guard lock(m_);
      item = take_due(now);
      if (!item) return next_send_locked();
    }
    // Sent with the lock released, so a blocked socket does not hold up enqueue on another thread.
    send_(item->bytes);
    recycle(std::move(item->bytes));
    cv_.notify_all();
  }
}

void Pacer::send_all() {
  for (;;) {
    const Instant now = clock_->now();
    const std::optional<Instant> next = process(now);
    if (!next) return;
    const Instant after = clock_->now();
    if (*next > after) clock_->sleep_for(*next - after);
  }
}

void Pacer::start_thread() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Pacer::stop_thread() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  cv_.notify_all();
  thread_.join();
  thread_ = std::jthread();
}

void Pacer::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "rtp-pacer");
  while (!stop.stop_requested()) {
    const std::optional<Instant> next = process(clock_->now());
    std::unique_lock lock(m_);
    // An enqueue or set_rate after process returned finds no waiter to notify; wake_ remembers it,
    // and next may then be out of date, so the loop computes it again.
    if (wake_) {
      wake_ = false;
      continue;
    }
    if (!next) {
      cv_.wait(lock, stop, [&] { return wake_; });
    } else {
      // The next-send time is on the monotonic clock of Instant.
      cv_.wait_until(lock, stop, *next, [&] { return wake_; });
    }
    wake_ = false;
  }
}

bool Pacer::wait_empty(Duration max) {
  const Instant deadline = clock_->now() + max;
  std::unique_lock lock(m_);
  if (!thread_.joinable()) {
    // process locks m_ itself and the mutex is not recursive, so it must be released first.
    lock.unlock();
    send_all();
    return true;
  }
  return cv_.wait_until(lock, deadline, [&] { return queued_ == DataSize::zero(); });
}

std::size_t Pacer::queued_packets() const {
  std::lock_guard lock(m_);
  std::size_t n = 0;
  for (const auto& q : queues_) n += q.size();
  return n;
}

DataSize Pacer::queued_size() const {
  std::lock_guard lock(m_);
  return queued_;
}

Duration Pacer::expected_queue_time() const {
  std::lock_guard lock(m_);
  // Uses the configured rate, not the raised one of take_due: 1,000,000 bytes at 20 Mbit/s report
  // 400 ms.
  return queued_ / rate_;
}

SentPacket Pacer::sent_packet(std::uint16_t transport_seq) const {
  std::lock_guard lock(m_);
  // Numbers 8192 apart share an entry, so the caller has to compare transport_seq with the number
  // asked for.
  return history_[transport_seq & (kSendHistorySize - 1)];
}

}  // namespace app_lib::capture::wire
