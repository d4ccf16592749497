/*
 * Runs posted tasks one at a time, in order, on one named thread. Closing the queue stops new
 * posts, but tasks already queued still run before the thread exits.
 */
#include <pthread.h>

#include "platform/screen_capture.hpp"

namespace app_lib::platform {

DispatchQueue::DispatchQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
  // Thread names hold 15 bytes at most: keep the label's tail.
  std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  // The thread holds the state by shared pointer and never touches the queue object, so it can
  // finish after being detached.
  thread_ = std::thread([state = state_, name] {
    pthread_setname_np(pthread_self(), name.c_str());
    std::unique_lock lock(state->mutex);
    for (;;) {
      state->cv.wait(lock, [&] { return state->closing || !state->tasks.empty(); });
      if (state->tasks.empty()) return;
      auto task = std::move(state->tasks.front());
      state->tasks.pop_front();
      lock.unlock();
      task();
      // Destroys the captures while unlocked: their destructors may post here or drop the queue,
      // and both take this mutex.
      task = nullptr;
      lock.lock();
    }
  });
}

DispatchQueue::~DispatchQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->cv.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the last reference went inside one of its own tasks
  } else {
    thread_.join();
  }
}

void DispatchQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closing) return;
    state_->tasks.push_back(std::move(task));
  }
  state_->cv.notify_one();
}

}  // namespace app_lib::platform
