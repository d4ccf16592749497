/*
 * Captures system audio and sends it as Opus over RTP. The thread's main function runs the set-up,
 * which resolves the address and target, starts the stream, then creates the encoder and the
 * sender before entering the loop. There, samples arrive over a channel, are gathered into whole
 * frames, encoded and sent, while the loop also watches the stop flag, swap requests and the
 * stream's error slot. Failures travel back as results and are stored under the request's
 * generation.
 */
#include "capture/engine/system_audio.hpp"

#include <fmt/format.h>
#include <opus/opus.h>

#include <array>
#include <chrono>
#include <exception>
#include <memory>

#include "capture/log.hpp"
#include "capture/engine/screen_stream.hpp"
#include "capture/state.hpp"
#include "capture/wire/audio_rtp.hpp"
#include "capture/wire/udp.hpp"

namespace app_lib::capture::macos {

using namespace std::chrono_literals;

namespace {

// Bounds how long a silent stream can hold up the next look at the stop flag, swap request and
// stream error.
constexpr auto kReceiveWait = 100ms;
// In bits per second: a 20 ms frame averages 128000 * 0.02 / 8 = 320 bytes, well within
// kPacketArea.
constexpr opus_int32 kOpusBitrate = 128'000;
// At 48 kHz this is 20 ms; with two channels Opus reads 960 * 2 = 1920 floats per frame.
constexpr int kSamplesPerChannel = 960;
constexpr std::size_t kPacketArea = 1500;

struct OpusEncoderDelete {
  void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};
using OpusEncoderPtr = std::unique_ptr<OpusEncoder, OpusEncoderDelete>;

// Takes a pending swap request and retargets the stream; failures keep the
// old target.
void apply_swap(sck::SckStream& stream) {
  // The request is taken before it is tried, so a target that fails is logged once and not retried
  // on every pass.
  auto id = take_swap_request(CaptureKind::Audio);
  if (!id) return;
  auto filter = sck::build_filter(*id);
  if (!filter) {
    framework::log::logf(Level::Warn, kTargetMacos, "[SCK] audio swap target unresolvable: {}", filter.error());
    return;
  }
  if (auto failed = sck::update_filter(stream, std::move(filter->filter)))
    framework::log::logf(Level::Warn, kTargetMacos, "[SCK] audio source swap failed: {}", *failed);
}

// The capture loop over a started stream. Success only after a stop request.
Result<void> capture_passes(const AudioRequest& request, sck::SckStream& stream, sck::SampleChannel::Receiver& samples,
                            OpusEncoder* encoder, wire::AudioRtpSender& sender) {
  // Lives across passes because channel chunks need not match the frame length; the remainder
  // waits for the next chunk.
  PendingSamples pending;
  std::vector<float> frame;
  frame.reserve(kAudioFrameFloats);
  std::array<unsigned char, kPacketArea> packet{};
  while (true) {
    // Checked before the stream error, so a requested stop counts as success even if the stream
    // has failed too.
    if (request.stop->load()) return {};
    apply_swap(stream);
    if (auto stopped = sck::stream_error(stream)) return Error{*stopped};

    auto got = samples.recv_until(std::chrono::steady_clock::now() + kReceiveWait);
    // Silence is no failure; going round again repeats the checks above.
    if (got.status == RecvStatus::Timeout) continue;
    if (got.status == RecvStatus::Disconnected)
      return Error{fmt::format("audio channel closed: {}", kChannelClosedText)};
    pending.append(*got.value);

    while (pending.take_frame(frame)) {
      const opus_int32 n = opus_encode_float(encoder, frame.data(), kSamplesPerChannel, packet.data(),
                                             static_cast<opus_int32>(packet.size()));
      // The frame has already left pending, so continue drops it and moves on to the next instead
      // of retrying the same samples.
      if (n < 0) {
        framework::log::logf(Level::Warn, kTargetMacos, "[SCK] Opus encode failed: {}", opus_strerror(n));
        continue;
      }
      if (n == 0) continue;
      sender.send_frame(std::span<const uint8_t>(packet.data(), static_cast<std::size_t>(n)));
    }
  }
}

}  // namespace

// Hands out the oldest samples first. With too few it returns false and leaves both the frame and
// the stored samples as they were.
bool PendingSamples::take_frame(std::vector<float>& frame) {
  if (floats_.size() < kAudioFrameFloats) return false;
  frame.assign(floats_.begin(), floats_.begin() + kAudioFrameFloats);
  floats_.erase(floats_.begin(), floats_.begin() + kAudioFrameFloats);
  return true;
}

Result<void> run_audio_capture(const AudioRequest& request) {
  // Parsed first, so a bad address fails before any stream is started.
  auto address = wire::SocketAddress::parse(fmt::format("{}:{}", request.ip, request.port));
  if (!address) return Error{fmt::format("bad audio address {}:{}: {}", request.ip, request.port, address.error())};

  auto filter = sck::build_filter(request.target_id);
  if (!filter) return Error{filter.error()};

  auto [to_thread, samples] = sck::SampleChannel::make();
  sck::StreamSpec spec;
  spec.audio.emplace(std::move(to_thread));
  spec.filter = filter->filter;
  // No frame slot is set, as only sound is used here; the picture is therefore requested tiny and
  // slow, not at the size build_filter returned.
  spec.width = 2;
  spec.height = 2;
  spec.fps = 1;
  auto started = sck::start(std::move(spec));
  if (!started) return Error{started.error()};
  // From here a failed set-up drops the stream without asking it to stop.
  sck::SckStream stream = std::move(started.value());

  int code = OPUS_OK;
  OpusEncoderPtr encoder(opus_encoder_create(48'000, 2, OPUS_APPLICATION_AUDIO, &code));
  if (code != OPUS_OK || !encoder) return Error{fmt::format("Opus encoder: {}", opus_strerror(code))};
  // A refused bitrate is only logged; the encoder remains usable at its own default.
  if (int set = opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(kOpusBitrate)); set != OPUS_OK)
    framework::log::logf(Level::Warn, kTargetMacos, "[SCK] Opus set_bitrate failed: {}", opus_strerror(set));

  auto sender = wire::AudioRtpSender::create(address.value(), request.ssrc, request.payload_type, request.srtp_key);
  if (!sender) return Error{fmt::format("audio RTP socket: {}", sender.error())};

  auto outcome = capture_passes(request, stream, samples, encoder.get(), *sender.value());
  // Reached after a failed loop as well as a requested stop; the outcome is kept until the stream
  // has been stopped.
  sck::stop(std::move(stream));
  return outcome;
}

void audio_thread_main(AudioRequest request) {
  handle::set_current_thread_name(kAudioThreadName);
  std::optional<std::string> error;
  // An exception leaving a thread's function would terminate the whole program, so each one is
  // turned into stored error text here.
  try {
    auto outcome = run_audio_capture(request);
    if (!outcome) error = outcome.error();
  } catch (const std::exception& e) {
    framework::log::logf(Level::Error, kTargetMacos, "[SCK] Audio thread PANICKED: {}", e.what());
    error = fmt::format("Audio thread panicked: {}", e.what());
  } catch (...) {
    framework::log::logf(Level::Error, kTargetMacos, "[SCK] Audio thread PANICKED: {}", "unknown panic");
    error = "Audio thread panicked: unknown panic";
  }
  if (!error) return;
  // A capture replaced by a newer start leaves the newer one's error alone.
  (void)store_error(CaptureKind::Audio, request.generation, std::move(*error));
}

}  // namespace app_lib::capture::macos
