#include "capture/handle.hpp"

#include <pthread.h>

#include <cstring>
#include <string>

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

void CaptureHandle::release(const char* joiner_name) {
  if (stop_) stop_->store(true);
  if (!join_) return;
  auto thread = std::make_shared<std::thread>(std::move(*join_));
  join_.reset();
  try {
    std::thread([thread, joiner_name] {
      set_current_thread_name(joiner_name);
      thread->join();
    }).detach();
  } catch (...) {
    // No joiner: the capture thread sees its flag and ends on its own.
    if (thread->joinable()) thread->detach();
  }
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
