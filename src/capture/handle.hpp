// CaptureHandle: owns one capture thread and the stop flag it shares with it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace app_lib::capture::handle {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Names the calling thread (Linux keeps at most 15 bytes; longer names are cut).
void set_current_thread_name(const char* name);

class CaptureHandle {
 public:
  CaptureHandle(StopFlag stop, std::thread join);
  CaptureHandle(CaptureHandle&& other) noexcept;
  CaptureHandle& operator=(CaptureHandle&& other) noexcept;
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  // Sets the stop flag; a thread still owned is joined on a
  // "capture-stop-drop" thread (see join_stoppers).
  ~CaptureHandle();

  // Sets the stop flag and joins the thread on a "capture-stop" thread;
  // returns at once.
  void stop_async() &&;
  // Sets the stop flag and joins the thread on the calling thread.
  void stop_blocking() &&;

  const StopFlag& stop_flag() const { return stop_; }

 private:
  void release(const char* joiner_name);

  StopFlag stop_;
  std::optional<std::thread> join_;
};

// Waits for every "capture-stop" and "capture-stop-drop" thread (and so for
// the capture threads they join). The joiners are kept, not detached, so the
// program can call this before it ends.
void join_stoppers();

}  // namespace app_lib::capture::handle
