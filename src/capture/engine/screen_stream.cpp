/*
 * Talks to the platform's screen source: lists displays and windows, builds content filters, runs
 * streams and takes thumbnails. The platform answers through callbacks, which this code makes
 * blocking: each request creates a one-use channel, gives the sender to the callback and waits on
 * the receiver up to a deadline. A target id is resolved by build_filter(), whose result feeds
 * either start() or the thumbnail. Once a stream runs, SckOutput receives its samples and passes
 * them on through a frame slot, an audio channel and an error slot.
 */
#include "capture/engine/screen_stream.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <mutex>

#include "capture/log.hpp"
#include "capture/stats.hpp"

namespace app_lib::capture::macos::sck {

namespace {

// The screen source of the process: the display connection is opened once, on
// first use, and shared by every capture and thumbnail; tests put a fake in
// its place with set_screen_capture.
std::mutex capture_mutex;
std::shared_ptr<platform::ScreenCapture> capture_override;

uint32_t saturate_u32(double v) {
  // Written as a negation so that NaN also gives 0.
  if (!(v > 0)) return 0;
  // Converting a double beyond the target's range is undefined behaviour, so large values are
  // caught before the cast.
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

uint32_t saturating_double(uint32_t v) {
  // 2147483647 doubles to 4294967294; one more would wrap, so it saturates.
  return v > std::numeric_limits<uint32_t>::max() / 2 ? std::numeric_limits<uint32_t>::max() : v * 2;
}

// floor of a point size, clamped to 0..4294967295 first.
uint32_t floor_points(double v) {
  if (!(v > 0)) return 0;
  return saturate_u32(std::floor(std::min(v, 4294967295.0)));
}

template <class T>
using CellChannel = Channel<SendCell<T>>;

// Puts the sender behind a shared pointer, so that copies of a callback share one counted sender
// and the channel disconnects when the last copy is destroyed.
template <class T>
std::shared_ptr<typename CellChannel<T>::Sender> share(typename CellChannel<T>::Sender sender) {
  return std::make_shared<typename CellChannel<T>::Sender>(std::move(sender));
}

// --- completion handlers ----------------------------------------------------

using ContentCell = Result<Content>;

// Content wins over an error text if both arrive; with neither, a fixed text is sent, so the
// waiting side gets an answer either way.
void on_shareable_content(const typename CellChannel<ContentCell>::Sender& tx, Content content,
                          std::optional<std::string> error) {
  if (content) {
    tx.send(SendCell<ContentCell>{ContentCell(std::move(content))});
  } else {
    tx.send(SendCell<ContentCell>{ContentCell(Error{error ? *error : "shareable content unavailable"})});
  }
}

using StartCell = std::optional<std::string>;

// An empty optional means success here, and a text is the failure.
void on_start_complete(const typename CellChannel<StartCell>::Sender& tx, std::optional<std::string> error) {
  tx.send(SendCell<StartCell>{std::move(error)});
}

// The value carries nothing; its arrival is the signal, and an error from the stop is not passed
// on.
void on_stop_complete(const typename CellChannel<bool>::Sender& tx) { tx.send(SendCell<bool>{true}); }

using ImageCell = Result<std::shared_ptr<platform::Image>>;

void on_thumbnail_captured(const typename CellChannel<ImageCell>::Sender& tx, std::shared_ptr<platform::Image> image,
                           std::optional<std::string> error) {
  if (image) {
    tx.send(SendCell<ImageCell>{ImageCell(std::move(image))});
  } else {
    tx.send(SendCell<ImageCell>{ImageCell(Error{error ? *error : "screenshot returned nothing"})});
  }
}

}  // namespace

std::shared_ptr<platform::ScreenCapture> screen_capture() {
  // The lock covers the check and the creation, so two first callers cannot open two sources.
  // Callers get their own reference, which keeps a source alive if set_screen_capture() replaces
  // it meanwhile.
  std::lock_guard lock(capture_mutex);
  if (!capture_override) capture_override = platform::make_x11_screen_capture();
  return capture_override;
}

void set_screen_capture(std::shared_ptr<platform::ScreenCapture> capture) {
  std::lock_guard lock(capture_mutex);
  // Setting null makes the next screen_capture() call open the platform's source again.
  capture_override = std::move(capture);
}

// --- content, targets, filters ----------------------------------------------

Result<Content> fetch_content() {
  auto [tx, rx] = CellChannel<ContentCell>::make();
  {
    // The inner scope ends this function's hold on the sender before the wait. If the platform
    // then drops the callback without calling it, the wait ends at once as Disconnected; a
    // reference kept here would stretch it to the deadline.
    auto sender = share<ContentCell>(std::move(tx));
    screen_capture()->get_shareable_content(true, true, [sender](Content content, std::optional<std::string> error) {
      on_shareable_content(*sender, std::move(content), std::move(error));
    });
  }
  auto got = rx.recv_until(Clock::now() + kContentDeadline);
  // Timeout and Disconnected both fall through to the same error text.
  if (got.status == RecvStatus::Value) return std::move(got.value->value);
  return Error{"timed out enumerating shareable content (Screen Recording permission?)"};
}

Result<ParsedTarget> parse_target_id(std::string_view id) {
  TargetKind kind;
  std::string_view rest;
  if (id.size() >= 8 && id.substr(0, 8) == "display:") {
    kind = TargetKind::Display;
    rest = id.substr(8);
  } else if (id.size() >= 7 && id.substr(0, 7) == "window:") {
    kind = TargetKind::Window;
    rest = id.substr(7);
  } else {
    return Error{fmt::format("unrecognised target id {}", id)};
  }
  auto bad = [&] { return Error{fmt::format("bad {} id {}", kind == TargetKind::Display ? "display" : "window", id)}; };
  // One leading plus sign is accepted, so "window:+42" means 42; "window:+" is left empty and
  // refused.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return bad();
  uint64_t value = 0;
  for (char ch : rest) {
    if (ch < '0' || ch > '9') return bad();
    value = value * 10 + static_cast<uint64_t>(ch - '0');
    // Checked after each digit, so the value stays below about 43 billion and the 64-bit
    // arithmetic cannot overflow however long the input is. "display:4294967296" is refused here.
    if (value > std::numeric_limits<uint32_t>::max()) return bad();
  }
  return ParsedTarget{kind, static_cast<uint32_t>(value)};
}

Result<FilterResult> build_filter(const std::string& target_id) {
  // Content is fetched before the id is parsed, so a failed fetch is reported even when the id is
  // malformed as well.
  auto content = fetch_content();
  if (!content) return Error{content.error()};
  auto parsed = parse_target_id(target_id);
  if (!parsed) return Error{parsed.error()};
  auto capture = screen_capture();

  FilterResult out;
  uint32_t width = 0, height = 0;
  std::shared_ptr<platform::ContentFilter> filter;
  if (parsed->kind == TargetKind::Display) {
    const platform::Display* display = nullptr;
    for (const auto& d : content.value()->displays) {
      if (d.display_id == parsed->number) {
        display = &d;
        break;
      }
    }
    if (!display) return Error{fmt::format("display {} is gone", parsed->number)};
    // An estimate of two pixels per point: 1440 x 900 becomes 2880 x 1800. It stands unless the
    // filter reports its own size below.
    width = saturate_u32(2.0f * static_cast<float>(display->width));
    height = saturate_u32(2.0f * static_cast<float>(display->height));
    filter = capture->make_display_filter(*display);
  } else {
    const platform::Window* window = nullptr;
    for (const auto& w : content.value()->windows) {
      if (w.window_id == parsed->number) {
        window = &w;
        break;
      }
    }
    if (!window) return Error{fmt::format("window {} is gone (closed?)", parsed->number)};
    // The fraction is cut before doubling, so a width of 800.7 gives 1600, not 1601.
    width = saturating_double(floor_points(window->frame.width));
    height = saturating_double(floor_points(window->frame.height));
    filter = capture->make_window_filter(*window);
  }
  if (!filter) return Error{"content filter unavailable"};
  if (capture->filter_reports_content_size()) {
    float scale = filter->point_pixel_scale;
    uint32_t cw = saturate_u32(std::trunc(static_cast<float>(filter->content_rect.width) * scale));
    uint32_t ch = saturate_u32(std::trunc(static_cast<float>(filter->content_rect.height) * scale));
    // The reported size replaces the estimate only if both sides are usable; mixing one side from
    // each source would distort the aspect ratio.
    if (cw >= 2 && ch >= 2) {
      width = cw;
      height = ch;
    }
  }
  out.filter = std::move(filter);
  // Neither side is ever returned below 2, even for an empty window frame.
  out.width = std::max<uint32_t>(width, 2);
  out.height = std::max<uint32_t>(height, 2);
  return out;
}

std::vector<TargetInfo> enumerate_targets() {
  std::vector<TargetInfo> out;
  auto content = fetch_content();
  // A failed fetch is logged and gives an empty list, so callers cannot tell it from a system
  // without targets.
  if (!content) {
    framework::log::logf(Level::Warn, kTargetSck, "[SCK] enumerate failed: {}", content.error());
    return out;
  }
  for (const auto& d : content.value()->displays) {
    out.push_back({fmt::format("display:{}", d.display_id),
                   fmt::format("Display {} ({}\u00d7{})", d.display_id, d.width, d.height), "Monitor"});
  }
  for (const auto& w : content.value()->windows) {
    // The checks from here on keep windows a user would recognise: titled, on screen, on layer 0,
    // with a known owner and at least 200 x 120 points. An owner with an empty name still passes
    // and is listed by title alone.
    if (!w.title || w.title->empty()) continue;
    if (!w.is_on_screen) continue;
    if (w.window_layer != 0) continue;
    if (!w.owning_application) continue;
    if (floor_points(w.frame.width) < 200) continue;
    if (floor_points(w.frame.height) < 120) continue;
    std::string name =
        w.owning_application->empty() ? *w.title : fmt::format("{} \u2014 {}", *w.owning_application, *w.title);
    out.push_back({fmt::format("window:{}", w.window_id), std::move(name), "Window"});
  }
  return out;
}

// --- screen streams ----------------------------------------------------------

std::optional<Frame> take_frame(FrameSlot& slot) {
  return slot.with([](std::optional<Frame>& frame, bool) {
    // Moving from an optional leaves it engaged, so the explicit reset is what empties the slot
    // and stops the same frame from being taken twice.
    std::optional<Frame> out = std::move(frame);
    frame.reset();
    return out;
  });
}

std::optional<SampleVector> interleave(const std::vector<platform::AudioBuffer>& buffers) {
  // Two buffers are taken as left and right: {1, 2} and {3, 4} become 1, 3, 2, 4. The shorter one
  // sets the length, so neither is read past its end.
  if (buffers.size() == 2) {
    size_t n = std::min(buffers[0].data.size(), buffers[1].data.size());
    SampleVector out(2 * n);
    for (size_t i = 0; i < n; ++i) {
      out[2 * i] = buffers[0].data[i];
      out[2 * i + 1] = buffers[1].data[i];
    }
    return out;
  }
  if (buffers.size() == 1) {
    const auto& b = buffers[0];
    // A single two-channel buffer is already interleaved and is copied as it is; otherwise each
    // sample is written to both sides.
    if (b.channels == 2) return SampleVector(b.data.begin(), b.data.end());
    SampleVector out(2 * b.data.size());
    for (size_t i = 0; i < b.data.size(); ++i) out[2 * i] = out[2 * i + 1] = b.data[i];
    return out;
  }
  return std::nullopt;
}

void SckOutput::did_output_sample_buffer(const platform::SampleBuffer& sample, platform::OutputType type) {
  if (type == platform::OutputType::Screen) {
    screen_sample(sample);
  } else if (type == platform::OutputType::Audio) {
    audio_sample(sample);
  }
}

void SckOutput::screen_sample(const platform::SampleBuffer& sample) {
  if (sample.attachments && !sample.attachments->empty()) {
    const auto& status = sample.attachments->front().status;
    // Samples with a status other than complete are skipped; one without attachments or status is
    // accepted and judged by its image.
    if (status && *status != platform::kFrameStatusComplete) return;
  }
  if (!sample.image) return;
  auto buffer = sample.image;
  stats::NATIVE_STATS.wgc_frames.fetch_add(1);
  ivars_.frame_slot->with([&](std::optional<Frame>& frame, bool marked) {
    if (marked) return;
    // Overwrites a frame nobody has taken yet, so a slow consumer gets the newest picture instead
    // of a backlog. The time is that of arrival here.
    frame = Frame{std::move(buffer), Clock::now()};
  });
  ivars_.frame_slot->notify();
}

void SckOutput::audio_sample(const platform::SampleBuffer& sample) {
  if (!ivars_.audio) return;
  size_t needed = platform::audio_buffer_list_size(sample);
  // Buffer lists with a size of 0 or above 4096 are dropped before any samples are read.
  if (needed == 0 || needed > 4096) return;
  if (sample.audio_status != 0) return;
  auto samples = interleave(sample.audio_buffers);
  if (!samples) return;
  ivars_.audio->send(std::move(*samples));
}

void SckOutput::did_stop_with_error(const std::string& description) {
  framework::log::logf(Level::Warn, kTargetSck, "[SCK] stream stopped by the OS: {}", description);
  ivars_.error_slot->with([&](std::optional<std::string>& slot, bool marked) {
    // Stored for stream_error(), which the stream's owner has to poll; this callback does not end
    // anything itself.
    if (!marked) slot = description;
  });
}

Result<SckStream> start(StreamSpec spec) {
  // Noted now because spec.audio is moved into the output further down, while the choice of output
  // type comes after that.
  const bool audio = spec.audio.has_value();
  platform::StreamConfiguration config;
  config.width = spec.width;
  config.height = spec.height;
  config.min_frame_interval_value = 1;
  config.min_frame_interval_timescale = static_cast<int32_t>(spec.fps);
  config.shows_cursor = true;
  config.queue_depth = 6;
  config.color_space = "sRGB";
  config.pixel_format = platform::kPixelFormat420v;
  if (audio) {
    config.captures_audio = true;
    config.sample_rate = 48000;
    config.channel_count = 2;
    // An audio stream registers no screen output, so its picture is cut to 2 x 2 at one frame per
    // second to keep the unused video work small.
    config.width = 2;
    config.height = 2;
    config.min_frame_interval_value = 1;
    config.min_frame_interval_timescale = 1;
  }

  auto error_slot = std::make_shared<StreamErrorSlot>();
  // A caller that passes its own slot can go on waiting on the same one when it starts another
  // stream.
  auto frame_slot = spec.frame_slot ? std::move(spec.frame_slot) : std::make_shared<FrameSlot>();
  // The error slot is shared: the output writes to it and the returned SckStream reads it.
  auto output = std::make_shared<SckOutput>(OutputIvars{std::move(spec.audio), std::move(frame_slot), error_slot});
  spec.audio.reset();

  auto capture = screen_capture();
  auto stream = capture->make_stream(spec.filter, config, output);
  if (!stream) return Error{"startCapture: the stream could not be created"};
  auto queue = std::make_shared<platform::DispatchQueue>(kSampleQueueLabel);
  // The output has to be attached before the capture starts. A returned text means the platform
  // refused it.
  if (auto refused = stream->add_stream_output(
          output, audio ? platform::OutputType::Audio : platform::OutputType::Screen, queue)) {
    return Error{fmt::format("addStreamOutput: {}", *refused)};
  }

  auto [tx, rx] = CellChannel<StartCell>::make();
  {
    auto sender = share<StartCell>(std::move(tx));
    stream->start_capture([sender](std::optional<std::string> error) { on_start_complete(*sender, std::move(error)); });
  }
  auto got = rx.recv_until(Clock::now() + kStartDeadline);
  switch (got.status) {
    case RecvStatus::Value:
      // The outer value says that the callback ran; the inner one, if set, is the platform's
      // error.
      if (got.value->value) return Error{fmt::format("startCapture: {}", *got.value->value)};
      return SckStream{std::move(stream), std::move(output), std::move(error_slot), std::move(queue)};
    case RecvStatus::Timeout: return Error{"startCapture timed out"};
    // Reached when the callback was destroyed without being called.
    case RecvStatus::Disconnected: break;
  }
  return Error{fmt::format("startCapture channel: {}", kChannelClosedText)};
}

// Swaps what a running stream shows without restarting it. Nothing is returned on success; a
// callback dropped uncalled gives the same text as a timeout.
std::optional<std::string> update_filter(SckStream& stream, std::shared_ptr<const platform::ContentFilter> filter) {
  auto [tx, rx] = CellChannel<StartCell>::make();
  {
    auto sender = share<StartCell>(std::move(tx));
    stream.stream->update_content_filter(std::move(filter), [sender](std::optional<std::string> error) {
      on_start_complete(*sender, std::move(error));
    });
  }
  auto got = rx.recv_until(Clock::now() + kUpdateDeadline);
  if (got.status == RecvStatus::Value) return std::move(got.value->value);
  return std::string("updateContentFilter timed out");
}

// Takes the stream by value, so its parts stay alive during the wait and this function's
// references go on return, whether or not the platform answered in time.
void stop(SckStream stream) {
  auto [tx, rx] = CellChannel<bool>::make();
  {
    auto sender = share<bool>(std::move(tx));
    stream.stream->stop_capture([sender](std::optional<std::string>) { on_stop_complete(*sender); });
  }
  (void)rx.recv_until(Clock::now() + kStopDeadline);
}

std::optional<std::string> stream_error(const SckStream& stream) {
  // Copies the text and leaves it in the slot, so repeated calls keep reporting the same error. A
  // marked slot reports none.
  return stream.error_slot->with(
      [](std::optional<std::string>& slot, bool marked) { return marked ? std::nullopt : slot; });
}

// --- thumbnails ----------------------------------------------------------------

ThumbSize fit_thumbnail(uint32_t width, uint32_t height) {
  ThumbSize out{};
  if (width <= kThumbMaxWidth && height <= kThumbMaxHeight) {
    // Clears the lowest bit to make both sides even: 301 becomes 300.
    out = {width & ~1u, height & ~1u};
  } else {
    // The smaller of the two ratios keeps the whole picture inside both bounds.
    double scale = std::min(static_cast<double>(kThumbMaxWidth) / width, static_cast<double>(kThumbMaxHeight) / height);
    uint32_t sw = saturate_u32(std::round(width * scale));
    uint32_t sh = saturate_u32(std::round(height * scale));
    if (sw == kThumbMaxWidth && sh == kThumbMaxHeight) {
      out = {sw, sh};
    } else {
      // Rounds down to a multiple of 16 but not below 16: 250 becomes 240 and 9 becomes 16.
      auto cut = [](uint32_t v) { return std::max<uint32_t>(v / 16 * 16, 16); };
      out = {cut(sw), cut(sh)};
    }
  }
  // A side of 0 or 1 in the unscaled branch ends up as 0; a fixed size is used then.
  if (out.width == 0 || out.height == 0) out = {320, 200};
  return out;
}

// Resolves the target, requests one image at the fitted size without the cursor, and encodes it as
// a PNG data URL. It blocks for up to two deadlines in turn, one for the content and one for the
// screenshot.
Result<std::string> capture_thumbnail_png(const std::string& target_id) {
  auto capture = screen_capture();
  if (!capture->screenshots_available()) return Error{"thumbnails need macOS 14"};
  auto filter = build_filter(target_id);
  if (!filter) return Error{filter.error()};
  ThumbSize size = fit_thumbnail(filter->width, filter->height);

  platform::StreamConfiguration config;
  config.width = size.width;
  config.height = size.height;
  config.shows_cursor = false;

  auto [tx, rx] = CellChannel<ImageCell>::make();
  {
    auto sender = share<ImageCell>(std::move(tx));
    capture->capture_image(filter->filter, config,
                           [sender](std::shared_ptr<platform::Image> image, std::optional<std::string> error) {
                             on_thumbnail_captured(*sender, std::move(image), std::move(error));
                           });
  }
  auto got = rx.recv_until(Clock::now() + kScreenshotDeadline);
  if (got.status != RecvStatus::Value) return Error{"thumbnail capture timed out"};
  auto& shot = got.value->value;
  if (!shot) return Error{shot.error()};
  const platform::Image& image = *shot.value();
  // The buffer must hold stride times height bytes, because QImage reads the rows without knowing
  // the vector's length. The product is computed as size_t so that it does not wrap in 32 bits.
  if (image.width == 0 || image.height == 0 || image.bgrx.size() < static_cast<size_t>(image.stride) * image.height) {
    return Error{"PNG encode failed"};
  }

  // QImage wraps these bytes without copying them, so the received shot has to outlive the
  // picture. The RGB32 format ignores the fourth byte of each pixel.
  QImage picture(image.bgrx.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                 static_cast<qsizetype>(image.stride), QImage::Format_RGB32);
  QByteArray png;
  QBuffer sink(&png);
  if (!sink.open(QIODevice::WriteOnly) || !picture.save(&sink, "PNG") || png.isEmpty()) {
    return Error{"PNG encode failed"};
  }
  return "data:image/png;base64," + png.toBase64().toStdString();
}

}  // namespace app_lib::capture::macos::sck
