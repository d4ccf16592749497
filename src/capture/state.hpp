// Process-wide capture state: the handle slots of the video and the audio
// capture, their last errors, the swap requests, the preview channel and the
// one-shot requests between the page's commands and the capture threads.
//
// Every capture run of a kind gets a generation number when it starts. A
// capture thread writes its error (and decides to announce its end) only while
// its generation is still the current one, so a capture that has been replaced
// by a newer start never overwrites the newer capture's state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "capture/guarded.hpp"
#include "capture/handle.hpp"

namespace app_lib::capture {

// The page's preview IPC channel; send() answers false when the message could
// not be delivered.
class PreviewChannel {
 public:
  virtual ~PreviewChannel() = default;
  virtual bool send(std::span<const uint8_t> body) = 0;
};

// The capture state of the process: one video and one audio capture at a time,
// reached by the commands (any thread), the capture threads and the exit.
extern Guarded<std::optional<handle::CaptureHandle>> CAPTURE_STATE;
extern Guarded<std::optional<handle::CaptureHandle>> AUDIO_CAPTURE_STATE;
extern Guarded<std::optional<std::string>> CAPTURE_ERROR;
extern Guarded<std::optional<std::string>> AUDIO_CAPTURE_ERROR;
extern Guarded<std::optional<std::string>> VIDEO_SWAP_REQUEST;
extern Guarded<std::optional<std::string>> AUDIO_SWAP_REQUEST;
extern Guarded<std::shared_ptr<PreviewChannel>> PREVIEW_CHANNEL;

extern std::atomic<uint32_t> STREAM_WATCHERS;
extern std::atomic<bool> PREVIEW_ACTIVE;
extern std::atomic<bool> PREVIEW_FORCE_KEYFRAME;
extern std::atomic<bool> RAMP_REARM_REQUESTED;

inline constexpr uint32_t kNoWatcherCount = 4294967295u;

enum class CaptureKind { Video, Audio };

// --- handle slots -------------------------------------------------------

// Stores a new handle, destroying one found there (which stops its thread
// without waiting). Proceeds on a marked slot.
void store_handle(CaptureKind kind, handle::CaptureHandle h);
// Takes the handle out (the slot is empty afterwards); proceeds on a marked slot.
std::optional<handle::CaptureHandle> take_handle(CaptureKind kind);

// --- generations and errors ---------------------------------------------

// Starts a new generation of a kind and clears its last error (a marked
// error global is left unchanged). Returns the new generation.
uint64_t begin_generation(CaptureKind kind);
uint64_t current_generation(CaptureKind kind);
bool is_current(CaptureKind kind, uint64_t generation);
// Stores a capture thread's error, replacing any earlier one, when the
// generation is still current and the global is not marked. Returns whether it
// was stored.
bool store_error(CaptureKind kind, uint64_t generation, std::string text);
// The last error; null when there is none or the global is marked.
std::optional<std::string> read_error(CaptureKind kind);

// --- swap requests ------------------------------------------------------

void set_swap_request(CaptureKind kind, std::string target_id);
void clear_swap_request(CaptureKind kind);
// Reads and empties the request (a marked global is used as is).
std::optional<std::string> take_swap_request(CaptureKind kind);

// --- preview --------------------------------------------------------------

// Stores the channel (a marked global releases it instead), then sets the
// key-frame request and the active flag.
void enable_preview(std::shared_ptr<PreviewChannel> channel);
// Clears the active flag, then empties the channel (a marked global keeps it).
void disable_preview();
// A shared reference to the stored channel, if any.
std::shared_ptr<PreviewChannel> preview_channel();

// One-shot request: true exactly once per set.
inline bool take_request(std::atomic<bool>& request) { return request.exchange(false); }

}  // namespace app_lib::capture
