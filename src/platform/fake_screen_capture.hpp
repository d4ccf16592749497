// A scriptable stand-in for the screen capture platform, for tests: every
// completion can answer, fail, answer with nothing, never answer, answer late
// or be released without answering; streams deliver what the test hands them.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/screen_capture.hpp"

namespace app_lib::platform {

enum class FakeReply {
  Answer,  // the value (or success) at once
  Fail,    // the error text at once
  Empty,   // neither value nor error (operations with a value only)
  Never,   // the handler is kept and never called
  Late,    // the value (or success) after `delay`, on a thread of its own
  Drop,    // the handler is released without being called
};

struct FakeBehaviour {
  FakeBehaviour(FakeReply reply = FakeReply::Answer, std::string error = {},
                std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : reply(reply), error(std::move(error)), delay(delay) {}
  FakeReply reply;
  std::string error;
  std::chrono::milliseconds delay;
};

class FakeScreenCapture;

class FakeStream : public Stream, public std::enable_shared_from_this<FakeStream> {
 public:
  FakeStream(FakeScreenCapture& owner, std::shared_ptr<const ContentFilter> filter, StreamConfiguration configuration,
             std::weak_ptr<StreamOutput> delegate);

  std::optional<std::string> add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type,
                                               std::shared_ptr<DispatchQueue> queue) override;
  void start_capture(Completion completion) override;
  void update_content_filter(std::shared_ptr<const ContentFilter> filter, Completion completion) override;
  void stop_capture(Completion completion) override;

  // Hands a sample to the outputs of that type, on their queues.
  void deliver(SampleBuffer sample, OutputType type);
  // Returns once the outputs of that type have run (and let go of) every
  // sample handed to them so far.
  void wait_delivered(OutputType type);
  // The system ends the stream: the delegate's stop notice.
  void stop_by_system(const std::string& description);

  std::shared_ptr<const ContentFilter> filter() const;
  const StreamConfiguration& configuration() const { return configuration_; }
  size_t output_count() const;

  std::atomic<bool> started{false};
  std::atomic<bool> stop_requested{false};

 private:
  FakeScreenCapture& owner_;
  mutable std::mutex mutex_;
  std::shared_ptr<const ContentFilter> filter_;
  StreamConfiguration configuration_;
  std::weak_ptr<StreamOutput> delegate_;
  struct Output {
    std::shared_ptr<StreamOutput> output;
    OutputType type;
    std::shared_ptr<DispatchQueue> queue;
  };
  std::vector<Output> outputs_;
};

class FakeScreenCapture : public ScreenCapture {
 public:
  ~FakeScreenCapture() override;

  // Script.
  ShareableContent content;
  FakeBehaviour content_reply;
  FakeBehaviour screenshot_reply;
  FakeBehaviour start_reply;
  FakeBehaviour update_reply;
  FakeBehaviour stop_reply;
  std::optional<std::string> add_output_error;
  bool reports_content_size = true;
  bool screenshots = true;
  // Pixel scale the filters report; content rects are the display's or window's frame.
  float pixel_scale = 1.0f;

  // Observations.
  std::atomic<int> content_requests{0};
  std::atomic<int> screenshot_requests{0};
  std::optional<StreamConfiguration> last_screenshot_configuration;
  // What the latest content request and screenshot answered (or will answer).
  std::weak_ptr<ShareableContent> last_content;
  std::weak_ptr<Image> last_image;
  std::vector<std::shared_ptr<FakeStream>> streams() const;

  void get_shareable_content(bool exclude_desktop_windows, bool on_screen_windows_only,
                             ContentHandler handler) override;
  std::shared_ptr<ContentFilter> make_display_filter(const Display& display) override;
  std::shared_ptr<ContentFilter> make_window_filter(const Window& window) override;
  bool filter_reports_content_size() const override { return reports_content_size; }
  bool screenshots_available() const override { return screenshots; }
  std::shared_ptr<Stream> make_stream(std::shared_ptr<const ContentFilter> filter,
                                      const StreamConfiguration& configuration,
                                      std::weak_ptr<StreamOutput> delegate) override;
  void capture_image(std::shared_ptr<const ContentFilter> filter, const StreamConfiguration& configuration,
                     ImageHandler handler) override;

  // Runs one completion as `behaviour` says. `answer` gives the value (or
  // success), `fail` the error text, `empty` neither.
  void reply(const FakeBehaviour& behaviour, std::function<void()> answer, std::function<void()> fail,
             std::function<void()> empty);

  // Releases the handlers kept by FakeReply::Never (their waiters see a
  // disconnected channel if they still wait).
  void release_held();
  // Waits for the late answers to have run.
  void join_late();

 private:
  mutable std::mutex mutex_;
  std::vector<std::function<void()>> held_;
  std::vector<std::thread> late_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
};

}  // namespace app_lib::platform
