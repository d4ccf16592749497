// Screen capture for the capture threads and commands: shareable content,
// target ids and content filters, the completion wait, screen and audio
// streams with their frame and error slots, and target thumbnails.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/guarded.hpp"
#include "capture/engine/channel.hpp"
#include "capture/result.hpp"
#include "platform/screen_capture.hpp"

namespace app_lib::capture::macos::sck {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kContentDeadline{10};
inline constexpr std::chrono::seconds kStartDeadline{10};
inline constexpr std::chrono::seconds kUpdateDeadline{5};
inline constexpr std::chrono::seconds kScreenshotDeadline{5};
inline constexpr std::chrono::seconds kStopDeadline{3};

inline constexpr const char* kSampleQueueLabel = "app.tolva.sck.samples";

// The screen capture platform the operations below use (the X11 one unless
// replaced, e.g. by a test's fake).
std::shared_ptr<platform::ScreenCapture> screen_capture();
void set_screen_capture(std::shared_ptr<platform::ScreenCapture> capture);

// What a completion handler hands to its waiting thread, once.
template <class T>
struct SendCell {
  T value;
};

// --- content, targets, filters --------------------------------------------

using Content = std::shared_ptr<platform::ShareableContent>;

Result<Content> fetch_content();

enum class TargetKind { Display, Window };
struct ParsedTarget {
  TargetKind kind;
  uint32_t number;
};
Result<ParsedTarget> parse_target_id(std::string_view id);

struct FilterResult {
  std::shared_ptr<const platform::ContentFilter> filter;
  uint32_t width = 2;
  uint32_t height = 2;
};
Result<FilterResult> build_filter(const std::string& target_id);

struct TargetInfo {
  std::string id;
  std::string name;
  const char* kind;  // "Monitor" or "Window"
};
std::vector<TargetInfo> enumerate_targets();

// --- screen streams --------------------------------------------------------

struct Frame {
  std::shared_ptr<const platform::PixelBuffer> buffer;
  Clock::time_point stored_at;
};
using FrameSlot = Guarded<std::optional<Frame>>;
using StreamErrorSlot = Guarded<std::optional<std::string>>;
using SampleVector = std::vector<float>;
using SampleChannel = Channel<SampleVector>;

// Takes the newest frame out of the slot (also from a marked slot).
std::optional<Frame> take_frame(FrameSlot& slot);

struct StreamSpec {
  std::optional<SampleChannel::Sender> audio;  // present: an audio stream
  std::shared_ptr<const platform::ContentFilter> filter;
  std::shared_ptr<FrameSlot> frame_slot;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
};

struct OutputIvars {
  std::optional<SampleChannel::Sender> audio;
  std::shared_ptr<FrameSlot> frame_slot;
  std::shared_ptr<StreamErrorSlot> error_slot;
};

// The stream's sample output and delegate.
class SckOutput final : public platform::StreamOutput {
 public:
  explicit SckOutput(OutputIvars ivars) : ivars_(std::move(ivars)) {}
  void did_output_sample_buffer(const platform::SampleBuffer& sample, platform::OutputType type) override;
  void did_stop_with_error(const std::string& description) override;

 private:
  void screen_sample(const platform::SampleBuffer& sample);
  void audio_sample(const platform::SampleBuffer& sample);
  OutputIvars ivars_;
};

// Interleaved stereo samples from an audio buffer list; nothing when the list
// holds other than one or two buffers.
std::optional<SampleVector> interleave(const std::vector<platform::AudioBuffer>& buffers);

// A running stream. Dropping it releases the stream, the output and the
// queue without asking the stream to stop.
struct SckStream {
  std::shared_ptr<platform::Stream> stream;
  std::shared_ptr<SckOutput> output;
  std::shared_ptr<StreamErrorSlot> error_slot;
  std::shared_ptr<platform::DispatchQueue> queue;
};

Result<SckStream> start(StreamSpec spec);
// Nothing on success, else the error text; the stream keeps its old filter then.
std::optional<std::string> update_filter(SckStream& stream, std::shared_ptr<const platform::ContentFilter> filter);
// Stops (waiting at most 3 s for the confirmation) and releases the stream.
void stop(SckStream stream);
// The system's stop notice, if one came (a marked slot reads as none).
std::optional<std::string> stream_error(const SckStream& stream);

// --- thumbnails ------------------------------------------------------------

inline constexpr uint32_t kThumbMaxWidth = 480;
inline constexpr uint32_t kThumbMaxHeight = 300;

struct ThumbSize {
  uint32_t width;
  uint32_t height;
};
ThumbSize fit_thumbnail(uint32_t width, uint32_t height);

// "data:image/png;base64,..." or an error text.
Result<std::string> capture_thumbnail_png(const std::string& target_id);

}  // namespace app_lib::capture::macos::sck
