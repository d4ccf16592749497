/*
 * Runs scripted completions for screen capture requests and passes the test's samples to stream
 * outputs. An operation builds closures for success, failure and an empty answer, and
 * FakeScreenCapture::reply runs, keeps, delays or discards them as the script says. Streams use
 * their owner's script and reply, while the owner keeps the streams it made. The owner and each
 * stream have a mutex of their own, and replies run with neither held, so a handler may call back
 * in.
 */
#include "platform/fake_screen_capture.hpp"

#include <future>

namespace app_lib::platform {

FakeStream::FakeStream(FakeScreenCapture& owner, std::shared_ptr<const ContentFilter> filter,
                       StreamConfiguration configuration, std::weak_ptr<StreamOutput> delegate)
    : owner_(owner),
      filter_(std::move(filter)),
      configuration_(std::move(configuration)),
      delegate_(std::move(delegate)) {}

std::optional<std::string> FakeStream::add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type,
                                                         std::shared_ptr<DispatchQueue> queue) {
  // A scripted error leaves the output unregistered, so output_count() does not change.
  if (owner_.add_output_error) return owner_.add_output_error;
  std::lock_guard lock(mutex_);
  outputs_.push_back({std::move(output), type, std::move(queue)});
  return std::nullopt;
}

void FakeStream::start_capture(Completion completion) {
  // The answer holds the stream, so a held or late reply cannot outlive it. This needs a stream
  // already owned by a shared_ptr, as make_stream() provides.
  auto self = shared_from_this();
  owner_.reply(
      owner_.start_reply,
      [self, completion] {
        // Set before the completion runs, so the completion already sees it; the fail and empty
        // replies leave it false.
        self->started = true;
        completion(std::nullopt);
      },
      [completion, text = owner_.start_reply.error] { completion(text); }, [completion] { completion(std::nullopt); });
}

void FakeStream::update_content_filter(std::shared_ptr<const ContentFilter> filter, Completion completion) {
  auto self = shared_from_this();
  owner_.reply(
      owner_.update_reply,
      [self, filter, completion] {
        {
          // The lock ends before the completion, which may call filter(); this mutex is not
          // recursive.
          std::lock_guard lock(self->mutex_);
          self->filter_ = filter;
        }
        completion(std::nullopt);
      },
      [completion, text = owner_.update_reply.error] { completion(text); }, [completion] { completion(std::nullopt); });
}

void FakeStream::stop_capture(Completion completion) {
  // Recorded at the call itself, so a test sees the request even when the reply is Never or Drop.
  stop_requested = true;
  owner_.reply(
      owner_.stop_reply, [completion] { completion(std::nullopt); },
      [completion, text = owner_.stop_reply.error] { completion(text); }, [completion] { completion(std::nullopt); });
}

void FakeStream::deliver(SampleBuffer sample, OutputType type) {
  std::lock_guard lock(mutex_);
  for (auto& out : outputs_) {
    if (out.type != type) continue;
    // The task holds its own reference to the output and its own sample, so neither depends on
    // outputs_ once posted.
    out.queue->post([output = out.output, sample, type] { output->did_output_sample_buffer(sample, type); });
  }
}

void FakeStream::wait_delivered(OutputType type) {
  // The queues are copied so that waiting happens without mutex_; a task that calls back into the
  // stream could otherwise block forever. Do not call this from a task on one of these queues, as
  // it would wait for a marker queued behind itself.
  std::vector<std::shared_ptr<DispatchQueue>> queues;
  {
    std::lock_guard lock(mutex_);
    for (auto& out : outputs_)
      if (out.type == type) queues.push_back(out.queue);
  }
  // Each queue is serial: a marker posted now runs after the samples before it,
  // once their tasks are gone. A closing queue drops the marker, which breaks
  // the promise and ends the wait too.
  for (auto& queue : queues) {
    auto marker = std::make_shared<std::promise<void>>();
    auto reached = marker->get_future();
    queue->post([marker] { marker->set_value(); });
    reached.wait();
  }
}

void FakeStream::stop_by_system(const std::string& description) {
  // Runs on the caller's thread; a delegate that is already gone gets no notice.
  if (auto delegate = delegate_.lock()) delegate->did_stop_with_error(description);
}

std::shared_ptr<const ContentFilter> FakeStream::filter() const {
  std::lock_guard lock(mutex_);
  return filter_;
}

size_t FakeStream::output_count() const {
  std::lock_guard lock(mutex_);
  return outputs_.size();
}

FakeScreenCapture::~FakeScreenCapture() {
  // Late answers go first: a handler they run may issue a request whose Never reply lands in
  // held_, and release_held() then collects that too.
  join_late();
  release_held();
}

void FakeScreenCapture::reply(const FakeBehaviour& behaviour, std::function<void()> answer, std::function<void()> fail,
                              std::function<void()> empty) {
  switch (behaviour.reply) {
    case FakeReply::Answer: answer(); break;
    case FakeReply::Fail: fail(); break;
    case FakeReply::Empty: empty(); break;
    case FakeReply::Never: {
      std::lock_guard lock(mutex_);
      // Only the success closure is kept, and with it what it captured, such as the stream or the
      // content snapshot, until release_held().
      held_.push_back(std::move(answer));
      break;
    }
    case FakeReply::Late: {
      std::lock_guard lock(mutex_);
      // The delay is copied because the thread outlives this call, and the script may change
      // meanwhile.
      late_.emplace_back([answer = std::move(answer), delay = behaviour.delay]() mutable {
        std::this_thread::sleep_for(delay);
        answer();
        // Frees the handler and its captures as soon as the answer has run; the lambda is mutable
        // for this.
        answer = nullptr;
      });
      break;
    }
    case FakeReply::Drop: break;  // every reference to the handler goes here
  }
}

void FakeScreenCapture::release_held() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mutex_);
    // Swapped out under the lock but destroyed after it, since destroying captures can run code
    // that needs mutex_.
    held.swap(held_);
  }
}

void FakeScreenCapture::join_late() {
  std::vector<std::thread> late;
  {
    std::lock_guard lock(mutex_);
    late.swap(late_);
  }
  // Joined without the lock, because a late answer may itself need mutex_ to finish.
  for (auto& t : late) t.join();
}

std::vector<std::shared_ptr<FakeStream>> FakeScreenCapture::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

void FakeScreenCapture::get_shareable_content(bool, bool, ContentHandler handler) {
  ++content_requests;
  // A copy, so a late answer gives the content as it was at the request. Only the success closure
  // holds it: after Fail, Empty or Drop last_content expires when this call returns, while after
  // Never it lasts until release_held().
  auto snapshot = std::make_shared<ShareableContent>(content);
  {
    std::lock_guard lock(mutex_);
    last_content = snapshot;
  }
  reply(
      content_reply, [handler, snapshot] { handler(snapshot, std::nullopt); },
      [handler, text = content_reply.error] { handler(nullptr, text); }, [handler] { handler(nullptr, std::nullopt); });
}

std::shared_ptr<ContentFilter> FakeScreenCapture::make_display_filter(const Display& display) {
  auto f = std::make_shared<ContentFilter>();
  f->kind = ContentFilter::Kind::Display;
  f->id = display.display_id;
  f->content_rect = {0, 0, static_cast<double>(display.width), static_cast<double>(display.height)};
  f->point_pixel_scale = pixel_scale;
  return f;
}

std::shared_ptr<ContentFilter> FakeScreenCapture::make_window_filter(const Window& window) {
  auto f = std::make_shared<ContentFilter>();
  f->kind = ContentFilter::Kind::Window;
  f->id = window.window_id;
  // Only the size is taken; the window's position is left out and the rect starts at zero.
  f->content_rect = {0, 0, window.frame.width, window.frame.height};
  f->point_pixel_scale = pixel_scale;
  return f;
}

std::shared_ptr<Stream> FakeScreenCapture::make_stream(std::shared_ptr<const ContentFilter> filter,
                                                       const StreamConfiguration& configuration,
                                                       std::weak_ptr<StreamOutput> delegate) {
  // The stream keeps a plain reference to this object, so calls that reply through it need this
  // object alive.
  auto stream = std::make_shared<FakeStream>(*this, std::move(filter), configuration, std::move(delegate));
  std::lock_guard lock(mutex_);
  streams_.push_back(stream);
  return stream;
}

void FakeScreenCapture::capture_image(std::shared_ptr<const ContentFilter>, const StreamConfiguration& configuration,
                                      ImageHandler handler) {
  ++screenshot_requests;
  {
    std::lock_guard lock(mutex_);
    last_screenshot_configuration = configuration;
  }
  auto image = std::make_shared<Image>();
  image->width = configuration.width;
  image->height = configuration.height;
  // Four bytes per pixel without row padding: 1920 by 1080 gives a stride of 7680 and 8294400
  // bytes. The cast below widens before multiplying.
  image->stride = configuration.width * 4;
  image->bgrx.assign(static_cast<size_t>(image->stride) * image->height, 0x80);
  {
    std::lock_guard lock(mutex_);
    last_image = image;
  }
  reply(
      screenshot_reply, [handler, image] { handler(image, std::nullopt); },
      [handler, text = screenshot_reply.error] { handler(nullptr, text); },
      [handler] { handler(nullptr, std::nullopt); });
}

}  // namespace app_lib::platform
