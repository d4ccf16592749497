// Screen capture platform layer.
//
// The shape follows the macOS screen-capture model the capture code is written
// against: shareable content (displays and windows), content filters, streams
// that start, retarget and stop with completion handlers and hand samples to an
// output object on a serial queue, and one-shot screenshots. Completion
// handlers are called at most once, on a thread of the implementation's
// choosing; an implementation may also release a handler without calling it.
// Error values are the platform's description texts.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace app_lib::platform {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

// A display, sized in points (on X11 a point is a pixel).
struct Display {
  uint32_t display_id = 0;
  int64_t width = 0;
  int64_t height = 0;
  Rect frame;  // position on the screen, in points
};

struct Window {
  uint32_t window_id = 0;
  std::optional<std::string> title;
  bool is_on_screen = false;
  int64_t window_layer = 0;                       // 0: an ordinary application window
  std::optional<std::string> owning_application;  // the application's name, when known
  Rect frame;                                     // in points
};

struct ShareableContent {
  std::vector<Display> displays;  // in the system's order
  std::vector<Window> windows;    // front to back
};

// What a stream or a screenshot captures: a whole display, or one window alone.
struct ContentFilter {
  enum class Kind { Display, Window };
  Kind kind = Kind::Display;
  uint32_t id = 0;
  Rect content_rect;  // in points
  float point_pixel_scale = 1.0f;
};

// Pixel formats of stream output.
inline constexpr uint32_t kPixelFormat420v = 0x34323076;  // '420v': NV12, video range

// A captured frame: bi-planar Y'CbCr 4:2:0, video range (NV12). The planes
// point into memory that `owner` keeps alive.
struct PixelBuffer {
  uint32_t width = 0;
  uint32_t height = 0;
  const uint8_t* y = nullptr;
  const uint8_t* uv = nullptr;
  int y_stride = 0;
  int uv_stride = 0;
  std::shared_ptr<const void> owner;
};

// Per-frame information of a screen sample.
struct FrameInfo {
  std::optional<int64_t> status;  // absent: complete
};
inline constexpr int64_t kFrameStatusComplete = 0;

// One buffer of an audio sample: 32-bit float samples, `channels` interleaved.
struct AudioBuffer {
  uint32_t channels = 0;
  std::vector<float> data;
};

// A sample handed to a stream output, borrowed for the call.
struct SampleBuffer {
  // Screen samples.
  std::optional<std::vector<FrameInfo>> attachments;
  std::shared_ptr<const PixelBuffer> image;
  // Audio samples: the buffer list; a non-zero status means it cannot be read.
  std::vector<AudioBuffer> audio_buffers;
  int audio_status = 0;
};

// Bytes that the buffer list of an audio sample needs (a 4-byte count padded
// to 8, then 16 bytes per buffer); 0 for a sample without audio.
inline size_t audio_buffer_list_size(const SampleBuffer& sample) {
  return sample.audio_buffers.empty() ? 0 : 8 + 16 * sample.audio_buffers.size();
}

enum class OutputType { Screen = 0, Audio = 1 };

struct StreamConfiguration {
  uint32_t width = 0;  // output size in pixels
  uint32_t height = 0;
  int64_t min_frame_interval_value = 0;  // minimum frame interval = value / timescale s
  int32_t min_frame_interval_timescale = 0;
  bool shows_cursor = true;
  uint32_t queue_depth = 3;  // buffers in flight at most
  std::string color_space;   // e.g. "sRGB"
  uint32_t pixel_format = kPixelFormat420v;
  bool captures_audio = false;
  uint32_t sample_rate = 48000;
  uint32_t channel_count = 2;
};

// The program's side of a stream: sample output and stop notice.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // Called on the output's queue, one sample at a time.
  virtual void did_output_sample_buffer(const SampleBuffer& sample, OutputType type) = 0;
  // Called once when the system ends the stream on its own.
  virtual void did_stop_with_error(const std::string& description) = 0;
};

// A serial queue: tasks run one at a time, in order, on a thread of its own.
class DispatchQueue {
 public:
  explicit DispatchQueue(std::string label);
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;
  const std::string& label() const { return label_; }
  void post(std::function<void()> task);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool closing = false;
  };
  std::string label_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

using Completion = std::function<void(std::optional<std::string> error)>;

class Stream {
 public:
  virtual ~Stream() = default;
  // Answers an error text when the output cannot be added.
  virtual std::optional<std::string> add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type,
                                                       std::shared_ptr<DispatchQueue> queue) = 0;
  virtual void start_capture(Completion completion) = 0;
  virtual void update_content_filter(std::shared_ptr<const ContentFilter> filter, Completion completion) = 0;
  virtual void stop_capture(Completion completion) = 0;
};

// A still picture: 32-bit B, G, R, X pixels in memory order.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  std::vector<uint8_t> bgrx;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  using ContentHandler =
      std::function<void(std::shared_ptr<ShareableContent> content, std::optional<std::string> error)>;
  using ImageHandler = std::function<void(std::shared_ptr<Image> image, std::optional<std::string> error)>;

  virtual void get_shareable_content(bool exclude_desktop_windows, bool on_screen_windows_only,
                                     ContentHandler handler) = 0;
  // The whole display, no window excluded.
  virtual std::shared_ptr<ContentFilter> make_display_filter(const Display& display) = 0;
  // The one window alone.
  virtual std::shared_ptr<ContentFilter> make_window_filter(const Window& window) = 0;
  // Whether a filter's content_rect and point_pixel_scale are filled in.
  virtual bool filter_reports_content_size() const = 0;
  // Whether capture_image is available.
  virtual bool screenshots_available() const = 0;

  // `delegate` receives the stop notice; it is held weakly.
  virtual std::shared_ptr<Stream> make_stream(std::shared_ptr<const ContentFilter> filter,
                                              const StreamConfiguration& configuration,
                                              std::weak_ptr<StreamOutput> delegate) = 0;
  virtual void capture_image(std::shared_ptr<const ContentFilter> filter, const StreamConfiguration& configuration,
                             ImageHandler handler) = 0;
};

// The X11 (xcb) implementation over the display named by $DISPLAY, with system
// audio from PulseAudio.
std::shared_ptr<ScreenCapture> make_x11_screen_capture();

}  // namespace app_lib::platform
