// The system-audio capture thread "sck-audio": an audio-only screen stream on
// the shared target, cut into 20 ms stereo frames, Opus-encoded and sent as
// the second RTP stream of the share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/handle.hpp"
#include "capture/result.hpp"

namespace app_lib::capture::macos {

inline constexpr const char* kAudioThreadName = "sck-audio";

// 20 ms of interleaved stereo at 48 kHz.
inline constexpr std::size_t kAudioFrameFloats = 1920;

// What start_native_audio hands the audio thread.
struct AudioRequest {
  std::string target_id;
  std::string ip;
  uint16_t port = 0;
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  std::optional<std::string> srtp_key;  // absent: plain RTP
  handle::StopFlag stop = handle::make_stop_flag();
  // The audio capture generation this run belongs to (begin_generation).
  uint64_t generation = 0;
};

// Interleaved samples waiting to fill a frame.
class PendingSamples {
 public:
  PendingSamples() { floats_.reserve(4 * kAudioFrameFloats); }
  void append(std::span<const float> samples) { floats_.insert(floats_.end(), samples.begin(), samples.end()); }
  // Moves the oldest whole frame into `frame`; false when less than a frame waits.
  bool take_frame(std::vector<float>& frame);
  std::size_t size() const { return floats_.size(); }

 private:
  std::vector<float> floats_;
};

// Runs one audio capture until it is over: success only after a stop request.
Result<void> run_audio_capture(const AudioRequest& request);

// The thread body: runs the capture inside a catch-all and stores an error as
// the last audio capture error (while its generation is current). No event.
void audio_thread_main(AudioRequest request);

}  // namespace app_lib::capture::macos
