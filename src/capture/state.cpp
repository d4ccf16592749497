/*
 * Holds the process-wide capture state and the operations on it, with the video and audio kinds
 * each mapped to their own slot, error, swap request and generation counter. A start calls
 * begin_generation and gives the number to its capture thread, which passes it back to store_error
 * when it fails. Handles and swap requests are taken out by moving, while errors and the preview
 * channel are copied and stay in place. Each guarded value has its own lock, and no function here
 * holds two of them at once.
 */
#include "capture/state.hpp"

namespace app_lib::capture {

Guarded<std::optional<handle::CaptureHandle>> CAPTURE_STATE;
Guarded<std::optional<handle::CaptureHandle>> AUDIO_CAPTURE_STATE;
Guarded<std::optional<std::string>> CAPTURE_ERROR;
Guarded<std::optional<std::string>> AUDIO_CAPTURE_ERROR;
Guarded<std::optional<std::string>> VIDEO_SWAP_REQUEST;
Guarded<std::optional<std::string>> AUDIO_SWAP_REQUEST;
Guarded<std::shared_ptr<PreviewChannel>> PREVIEW_CHANNEL;

std::atomic<uint32_t> STREAM_WATCHERS{kNoWatcherCount};
std::atomic<bool> PREVIEW_ACTIVE{false};
std::atomic<bool> PREVIEW_FORCE_KEYFRAME{false};
std::atomic<bool> RAMP_REARM_REQUESTED{false};

namespace {

// Which start of each kind is the current one; process-wide like the capture
// state above, which the commands and capture threads share.
std::atomic<uint64_t> video_generation{0};
std::atomic<uint64_t> audio_generation{0};

auto& state_of(CaptureKind kind) { return kind == CaptureKind::Video ? CAPTURE_STATE : AUDIO_CAPTURE_STATE; }
auto& error_of(CaptureKind kind) { return kind == CaptureKind::Video ? CAPTURE_ERROR : AUDIO_CAPTURE_ERROR; }
auto& swap_of(CaptureKind kind) { return kind == CaptureKind::Video ? VIDEO_SWAP_REQUEST : AUDIO_SWAP_REQUEST; }
auto& generation_of(CaptureKind kind) { return kind == CaptureKind::Video ? video_generation : audio_generation; }

}  // namespace

// Assigning over a stored handle sets the old stop flag and passes its thread to a joiner, so the
// slot's lock is not held until the old capture ends.
void store_handle(CaptureKind kind, handle::CaptureHandle h) {
  state_of(kind).with([&](std::optional<handle::CaptureHandle>& slot, bool) { slot = std::move(h); });
}

std::optional<handle::CaptureHandle> take_handle(CaptureKind kind) {
  return state_of(kind).with([](std::optional<handle::CaptureHandle>& slot, bool) {
    std::optional<handle::CaptureHandle> out = std::move(slot);
    // A moved-from optional still holds a value, here an emptied handle, so only the reset makes
    // the slot read as empty.
    slot.reset();
    return out;
  });
}

uint64_t begin_generation(CaptureKind kind) {
  // The generation moves under the error's lock, so a thread that checks its
  // generation and stores its error under the same lock can never store into
  // a newer capture's state.
  return error_of(kind).with([&](std::optional<std::string>& error, bool marked) {
    // fetch_add returns the old count, so the first start gets 1 and 0 never names a capture until
    // the counter wraps.
    uint64_t generation = generation_of(kind).fetch_add(1) + 1;
    if (!marked) error.reset();
    return generation;
  });
}

uint64_t current_generation(CaptureKind kind) { return generation_of(kind).load(); }

bool is_current(CaptureKind kind, uint64_t generation) { return generation_of(kind).load() == generation; }

bool store_error(CaptureKind kind, uint64_t generation, std::string text) {
  return error_of(kind).with([&](std::optional<std::string>& error, bool marked) {
    // If capture 3 fails after begin_generation has returned 4, the counter reads 4, nothing is
    // stored and the newer capture's error stays as it was.
    if (marked || generation_of(kind).load() != generation) return false;
    error = std::move(text);
    return true;
  });
}

std::optional<std::string> read_error(CaptureKind kind) {
  return error_of(kind).with(
      [](std::optional<std::string>& error, bool marked) { return marked ? std::nullopt : error; });
}

void set_swap_request(CaptureKind kind, std::string target_id) {
  swap_of(kind).with([&](std::optional<std::string>& request, bool) { request = std::move(target_id); });
}

void clear_swap_request(CaptureKind kind) {
  swap_of(kind).with([](std::optional<std::string>& request, bool) { request.reset(); });
}

std::optional<std::string> take_swap_request(CaptureKind kind) {
  return swap_of(kind).with([](std::optional<std::string>& request, bool) {
    std::optional<std::string> out = std::move(request);
    request.reset();
    return out;
  });
}

void enable_preview(std::shared_ptr<PreviewChannel> channel) {
  // Declared outside the lock so that the last reference to a channel is dropped after the mutex
  // is free; a channel destructor that came back to PREVIEW_CHANNEL under the lock would deadlock.
  std::shared_ptr<PreviewChannel> released;
  PREVIEW_CHANNEL.with([&](std::shared_ptr<PreviewChannel>& stored, bool marked) {
    if (marked) {
      released = std::move(channel);
    } else {
      released = std::exchange(stored, std::move(channel));
    }
  });
  // Set before the active flag, so a thread that sees the preview become active finds the
  // key-frame request already made.
  PREVIEW_FORCE_KEYFRAME.store(true);
  PREVIEW_ACTIVE.store(true);
}

void disable_preview() {
  PREVIEW_ACTIVE.store(false);
  std::shared_ptr<PreviewChannel> released;
  PREVIEW_CHANNEL.with([&](std::shared_ptr<PreviewChannel>& stored, bool marked) {
    if (!marked) released = std::exchange(stored, nullptr);
  });
}

// The copied reference keeps the channel alive for its caller even if disable_preview empties the
// slot meanwhile, and lets the caller send without holding the lock.
std::shared_ptr<PreviewChannel> preview_channel() {
  return PREVIEW_CHANNEL.with([](std::shared_ptr<PreviewChannel>& stored, bool) { return stored; });
}

}  // namespace app_lib::capture
