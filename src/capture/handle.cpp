#include "capture/handle.hpp"

#include <pthread.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace app_lib::capture::handle {

void set_current_thread_name(const char* name) {
  std::string cut(name, strnlen(name, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

CaptureHandle::CaptureHandle(StopFlag stop, std::thread join) : stop_(std::move(stop)) {
  if (join.joinable()) join_.emplace(std::move(join));
}

CaptureHandle::CaptureHandle(CaptureHandle&& other) noexcept
    : stop_(std::move(other.stop_)), join_(std::move(other.join_)) {
  other.join_.reset();
}

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
  if (this != &other) {
    release("capture-stop-drop");
    stop_ = std::move(other.stop_);
    join_ = std::move(other.join_);
    other.join_.reset();
  }
  return *this;
}

CaptureHandle::~CaptureHandle() { release("capture-stop-drop"); }

namespace {

// The joiner threads still owned: each is joined once it has finished (at the
// next release) or at exit (join_stoppers), never left detached.
struct Joiner {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};
std::mutex g_joiners_mu;
// The process's joiners; whatever join_stoppers has not taken is joined when
// the process ends.
struct Joiners {
  std::vector<Joiner> list;
  ~Joiners() {
    for (auto& j : list)
      if (j.thread.joinable()) j.thread.join();
  }
} g_joiners;

}  // namespace

void CaptureHandle::release(const char* joiner_name) {
  if (stop_) stop_->store(true);
  if (!join_) return;
  auto thread = std::make_shared<std::thread>(std::move(*join_));
  join_.reset();
  std::vector<Joiner> finished;
  std::lock_guard lock(g_joiners_mu);
  for (auto it = g_joiners.list.begin(); it != g_joiners.list.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = g_joiners.list.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& f : finished) f.thread.join();  // already at its end
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    g_joiners.list.push_back(Joiner{std::thread([thread, joiner_name, done] {
                                      set_current_thread_name(joiner_name);
                                      thread->join();
                                      done->store(true);
                                    }),
                                    done});
  } catch (...) {
    // No joiner: the capture thread sees its flag and ends on its own.
    if (thread->joinable()) thread->detach();
  }
}

void join_stoppers() {
  std::vector<Joiner> joiners;
  {
    std::lock_guard lock(g_joiners_mu);
    joiners.swap(g_joiners.list);
  }
  for (auto& j : joiners)
    if (j.thread.joinable()) j.thread.join();
}

void CaptureHandle::stop_async() && { release("capture-stop"); }

void CaptureHandle::stop_blocking() && {
  if (stop_) stop_->store(true);
  if (join_) {
    std::thread thread = std::move(*join_);
    join_.reset();
    if (thread.joinable()) thread.join();
  }
}

}  // namespace app_lib::capture::handle
