// A mutex-guarded value with a sticky failure mark.
//
// The mark is set when a thread fails (an exception escapes) while it holds
// the lock; it is never cleared. Every user of a guarded value decides per
// operation whether a marked value is used as is, left alone or read as empty.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

namespace app_lib::capture {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f(value, marked) under the lock. An exception escaping f marks the
  // value and is rethrown.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    try {
      return std::forward<F>(f)(value_, static_cast<bool>(marked_));
    } catch (...) {
      marked_ = true;
      throw;
    }
  }

  // Waits until pred(value) holds or the deadline passes; returns pred's
  // last answer. Changes made through with() wake the waiters by notify().
  template <class Pred, class TimePoint>
  bool wait_until(const TimePoint& deadline, Pred pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return pred(std::as_const(value_)); });
  }

  // Passing through the lock first, so that a waiter that has just found its
  // predicate false is already waiting: this also wakes waiters for changes
  // the predicate sees outside the value.
  void notify() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }

  bool marked() const {
    std::lock_guard lock(mutex_);
    return marked_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  T value_{};
  bool marked_ = false;
};

}  // namespace app_lib::capture
