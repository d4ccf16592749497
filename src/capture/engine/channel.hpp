// An unbounded multi-producer channel with a blocking, deadline-bounded
// receive. Senders are counted: the channel reads as disconnected once every
// sender is gone and nothing is left in it. A send after the receiver has gone
// fails and the value stays with the sender, which releases it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace app_lib::capture::macos {

// For callers to put into their own error text after a Disconnected result; the channel itself
// does not return it.
inline constexpr const char* kChannelClosedText = "channel is empty and sending half is closed";

enum class RecvStatus { Value, Timeout, Disconnected };

template <class T>
struct Received {
  // The value is set when the status is Value and empty for the other two.
  RecvStatus status = RecvStatus::Timeout;
  std::optional<T> value;
};

template <class T>
class Channel {
  // Shared by both halves through a shared_ptr, so whichever half goes last frees it. The mutex
  // guards the queue, the sender count and the receiver flag.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> items;
    size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    // A move hands over the other sender's place in the count, so nothing is attached. The source
    // is left with a null state, which detach() skips; sending through it or copying it would
    // dereference null.
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    // Taking the argument by value covers copy and move alike. After the swap the old state sits
    // in the parameter, whose destructor gives up its count.
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { detach(); }

    // False when the receiver is gone (the value is then dropped here).
    bool send(T value) const {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->items.push_back(std::move(value));
      }
      // Notified after the lock is released, so the woken receiver does not run straight into a
      // held mutex.
      state_->cv.notify_one();
      return true;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    void attach() {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    void detach() {
      if (!state_) return;
      bool last;
      {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
      }
      // Without this wake-up a waiting receiver would sleep on to its deadline instead of seeing
      // Disconnected.
      if (last) state_->cv.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      // Declared before the lock so that it is destroyed after it: the destructors of unread
      // values run with the mutex free.
      std::deque<T> dropped;
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
    }

    template <class Clock, class Duration>
    Received<T> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
      std::unique_lock lock(state_->mutex);
      state_->cv.wait_until(lock, deadline, [&] { return !state_->items.empty() || state_->senders == 0; });
      Received<T> out;
      // The queue is tested before the sender count, so values sent before the last sender left
      // are still delivered.
      if (!state_->items.empty()) {
        out.status = RecvStatus::Value;
        out.value.emplace(std::move(state_->items.front()));
        state_->items.pop_front();
      } else if (state_->senders == 0) {
        out.status = RecvStatus::Disconnected;
      } else {
        out.status = RecvStatus::Timeout;
      }
      return out;
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace app_lib::capture::macos
