/*
 * Records the system's sound output through PulseAudio's threaded main loop. start() connects a
 * context; once that is ready, open_stream() connects a record stream, and once that is ready the
 * ready callback reports success. From then on on_read() passes samples along. The PulseAudio
 * callbacks run on the loop's thread with its lock held, so other threads take that lock before
 * touching the context or stream.
 */
#include "platform/pulse_audio.hpp"

#include <pulse/pulseaudio.h>

#include <mutex>

namespace app_lib::platform {
namespace {

class PulseRecorder final : public SystemAudioRecorder {
 public:
  ~PulseRecorder() override { stop(); }

  void start(uint32_t sample_rate, uint32_t channels, Ready ready, Samples samples, Failed failed) override {
    // Stored before the loop thread exists, so the callbacks can read these without further
    // locking.
    rate_ = sample_rate;
    channels_ = channels;
    ready_ = std::move(ready);
    samples_ = std::move(samples);
    failed_ = std::move(failed);
    loop_ = pa_threaded_mainloop_new();
    // Failures found here reach ready on the caller's thread, later ones on the loop's thread.
    if (!loop_) return finish_ready("PulseAudio: cannot create the main loop");
    // Held until the loop has started, so the new thread cannot run callbacks during the setup.
    pa_threaded_mainloop_lock(loop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tolva");
    if (!context_) {
      pa_threaded_mainloop_unlock(loop_);
      return finish_ready("PulseAudio: cannot create a context");
    }
    pa_context_set_state_callback(context_, &PulseRecorder::on_context_state, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
      // The text is copied while the lock is held. On failure the loop and context stay in their
      // fields, and stop() frees them.
      std::string text = pa_strerror(pa_context_errno(context_));
      pa_threaded_mainloop_unlock(loop_);
      return finish_ready("PulseAudio: " + text);
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_unlock(loop_);
      return finish_ready("PulseAudio: cannot start the main loop");
    }
    pa_threaded_mainloop_unlock(loop_);
  }

  void stop() override {
    // Makes a second call harmless, such as the destructor's after an explicit stop().
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    stopping_ = true;
    if (stream_) {
      // Callbacks are removed before disconnecting, since the disconnect changes the state to
      // terminated and would be reported as a failure.
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    pa_threaded_mainloop_unlock(loop_);
    // Must run without the lock, because it waits for the loop thread, which needs the lock to
    // finish. For the same reason stop() must not be called from the ready, samples or failed
    // callbacks.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

 private:
  // The first outcome goes to ready_, a later error to failed_, and a later success nowhere. For
  // example, a stream that becomes ready and then fails gives ready_ with no error, then failed_
  // with the text. Context and stream both report here, so failed_ can run more than once.
  void finish_ready(std::optional<std::string> error) {
    if (ready_called_) {
      if (error && failed_ && !stopping_) failed_(*error);
      return;
    }
    ready_called_ = true;
    if (ready_) ready_(std::move(error));
  }

  static void on_context_state(pa_context* c, void* self_ptr) {
    auto* self = static_cast<PulseRecorder*>(self_ptr);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY: self->open_stream(); break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->finish_ready(std::string("PulseAudio: ") + pa_strerror(pa_context_errno(c)));
        break;
      default: break;
    }
  }

  void open_stream() {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate_, static_cast<uint8_t>(channels_)};
    stream_ = pa_stream_new(context_, "system audio", &spec, nullptr);
    if (!stream_) return finish_ready(std::string("PulseAudio: ") + pa_strerror(pa_context_errno(context_)));
    // Set before connecting, so no state change is missed.
    pa_stream_set_state_callback(stream_, &PulseRecorder::on_stream_state, this);
    pa_stream_set_read_callback(stream_, &PulseRecorder::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // At 48000 Hz and 2 channels this is 480 * 2 * 4 = 3840 bytes. Dividing first keeps whole
    // frames.
    attr.fragsize = rate_ / 100 * channels_ * sizeof(float);  // 10 ms
    // This name selects the monitor of the default output, so what is played is recorded, not a
    // microphone. The flag asks the server to fit its latency to fragsize.
    if (pa_stream_connect_record(stream_, "@DEFAULT_MONITOR@", &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      finish_ready(std::string("PulseAudio: ") + pa_strerror(pa_context_errno(context_)));
    }
  }

  static void on_stream_state(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseRecorder*>(self_ptr);
    switch (pa_stream_get_state(s)) {
      case PA_STREAM_READY: self->finish_ready(std::nullopt); break;
      case PA_STREAM_FAILED:
      case PA_STREAM_TERMINATED:
        self->finish_ready(std::string("PulseAudio: ") + pa_strerror(pa_context_errno(self->context_)));
        break;
      default: break;
    }
  }

  static void on_read(pa_stream* s, size_t, void* self_ptr) {
    auto* self = static_cast<PulseRecorder*>(self_ptr);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) return;
      // Nothing is buffered, and PulseAudio wants no drop in this case.
      if (bytes == 0) return;
      // Null data with a nonzero size is a hole in the recording: it is skipped but still dropped
      // below, or the loop would meet it again.
      if (data && self->samples_) {
        // The count is in frames: 3840 bytes of stereo are 480. The pointer is valid only until
        // the drop, so the receiver must copy what it keeps.
        self->samples_(static_cast<const float*>(data), bytes / (sizeof(float) * self->channels_));
      }
      pa_stream_drop(s);
    }
  }

  uint32_t rate_ = 48000;
  uint32_t channels_ = 2;
  Ready ready_;
  Samples samples_;
  Failed failed_;
  bool ready_called_ = false;
  bool stopping_ = false;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
};

}  // namespace

std::unique_ptr<SystemAudioRecorder> make_pulse_audio_recorder() { return std::make_unique<PulseRecorder>(); }

}  // namespace app_lib::platform
