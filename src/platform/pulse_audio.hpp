// System audio from PulseAudio: the monitor of the default sink, as 32-bit
// float interleaved samples.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace app_lib::platform {

class SystemAudioRecorder {
 public:
  using Ready = std::function<void(std::optional<std::string> error)>;
  using Samples = std::function<void(const float* interleaved, size_t frames)>;
  using Failed = std::function<void(const std::string& description)>;

  virtual ~SystemAudioRecorder() = default;
  // Connects and starts recording; `ready` is called once, from the audio
  // thread, with nothing on success or the server's error text. `samples` and
  // `failed` (a loss after a successful start) are called from that thread too.
  virtual void start(uint32_t sample_rate, uint32_t channels, Ready ready, Samples samples, Failed failed) = 0;
  // Ends recording; no callback runs after it returns. Not to be called from
  // the callbacks.
  virtual void stop() = 0;
};

std::unique_ptr<SystemAudioRecorder> make_pulse_audio_recorder();

}  // namespace app_lib::platform
