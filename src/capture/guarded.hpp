// A mutex-guarded value with a sticky failure mark.
//
// The mark is set when a thread fails (an exception escapes) while it holds
// the lock; it is never cleared. Every user of a guarded value decides per
// operation whether a marked value is used as is, left alone or read as empty.
#pragma once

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

  bool marked() const {
    std::lock_guard lock(mutex_);
    return marked_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  bool marked_ = false;
};

}  // namespace app_lib::capture
