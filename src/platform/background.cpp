#include "platform/background.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace app_lib::platform::background {

namespace {

// Enough for the blocking calls that can be under way at once (content
// queries of both capture threads and the list command, a thumbnail, a stop).
constexpr std::size_t kMaxWorkers = 8;

class Pool {
 public:
  ~Pool() { stop(); }

  void post(std::function<void()> job) {
    {
      std::unique_lock lock(mu_);
      if (!stopped_) {
        queue_.push_back(std::move(job));
        // Every queued job needs a free worker of its own: a blocking call
        // must not wait behind another one while a worker could be added.
        if (queue_.size() > idle_ && workers_.size() < kMaxWorkers) {
          try {
            workers_.emplace_back([this](std::stop_token stop) { work(stop); });
          } catch (const std::system_error&) {
            // A worker already there takes the job when it is free; with
            // none at all the job runs here.
            if (workers_.empty()) {
              job = std::move(queue_.back());
              queue_.pop_back();
              lock.unlock();
              job();
              return;
            }
          }
        }
        lock.unlock();
        cv_.notify_one();
        return;
      }
    }
    job();
  }

  void stop() {
    std::vector<std::jthread> workers;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      workers.swap(workers_);
    }
    for (auto& w : workers) w.request_stop();
    cv_.notify_all();
    for (auto& w : workers)
      if (w.joinable() && w.get_id() != std::this_thread::get_id())
        w.join();
      else if (w.joinable())
        w.detach();  // stop() from inside a job: that worker ends on its own
  }

 private:
  void work(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "platform-work");
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stop requested and nothing left
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> workers_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

// The one worker pool of the process, made on the first post; post() and
// shutdown() are free functions that any module calls.
Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

void post(std::function<void()> job) { pool().post(std::move(job)); }

void shutdown() { pool().stop(); }

}  // namespace app_lib::platform::background
