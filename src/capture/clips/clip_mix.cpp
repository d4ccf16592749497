/*
 * Rebuilds a clip with at most one audio track. mix_clip_audio calls remix, which reads the clip,
 * picks tracks by flag, replaces the audio list and muxes the clip again. With two or more kept
 * tracks, mix decodes them side by side, sums the samples and encodes the sum. A failing step
 * returns its error, so the log line is written only for a finished clip.
 */
#include "clip_mix.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include <opus.h>

#include "capture/log.hpp"
#include "mp4mux.hpp"

namespace app_lib::capture::clips::clip_mix {

using mp4mux::AudioSample;
using mp4mux::AudioTrack;

namespace {

constexpr std::string_view kMixTarget = "app_lib::capture::clips::clip_mix";
constexpr const char* kMixedName = "Tolva Audio";
constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrame = 960;  // samples per channel, 20 ms
constexpr int kBitrate = 128000;

struct DecoderFree {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};
struct EncoderFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};

std::string opus_text(const char* prefix, int code) { return std::string(prefix) + opus_strerror(code); }

// Tracks are lined up by sample index, not by time. The longest one sets the output length, and
// shorter ones add silence after their end. Opus decoding carries state from packet to packet, so
// each track needs its own decoder.
Result<AudioTrack> mix(const std::vector<const AudioTrack*>& tracks) {
  size_t n = 0;
  for (const AudioTrack* t : tracks) n = std::max(n, t->samples.size());

  std::vector<std::unique_ptr<OpusDecoder, DecoderFree>> decoders;
  for (size_t i = 0; i < tracks.size(); ++i) {
    int err = OPUS_OK;
    OpusDecoder* d = opus_decoder_create(kRate, kChannels, &err);
    if (!d || err != OPUS_OK) {
      if (d) opus_decoder_destroy(d);
      return Error{opus_text("Opus decoder: ", err)};
    }
    decoders.emplace_back(d);
  }
  int err = OPUS_OK;
  std::unique_ptr<OpusEncoder, EncoderFree> enc(opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_AUDIO, &err));
  if (!enc || err != OPUS_OK) return Error{opus_text("Opus encoder: ", err)};
  opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(kBitrate));

  std::array<float, kFrame * kChannels> mixbuf{};
  std::array<float, kFrame * kChannels> decbuf{};
  // At 128000 bit/s a 20 ms packet averages about 320 bytes, far below this size.
  std::array<unsigned char, 4096> packet{};
  AudioTrack out{kMixedName, {}};
  out.samples.reserve(n);

  for (size_t i = 0; i < n; ++i) {
    mixbuf.fill(0.0f);
    bool have_time = false;
    uint64_t time_us = 0;
    for (size_t t = 0; t < tracks.size(); ++t) {
      if (i >= tracks[t]->samples.size()) continue;
      const AudioSample& s = tracks[t]->samples[i];
      // The first track that still has a sample at this index gives the output time, even if that
      // sample is empty.
      if (!have_time) {
        time_us = s.time_us;
        have_time = true;
      }
      if (s.data.empty()) continue;
      const int got = opus_decode_float(decoders[t].get(), s.data.data(),
                                        static_cast<opus_int32>(std::min<size_t>(s.data.size(), 0x7FFFFFFF)),
                                        decbuf.data(), kFrame, 0);
      if (got < 0) return Error{opus_text("Opus decode: ", got)};
      // got counts samples per channel, so 960 means 1920 floats.
      const size_t count = std::min<size_t>(size_t(got) * kChannels, mixbuf.size());
      for (size_t k = 0; k < count; ++k) mixbuf[k] += decbuf[k];
    }
    // Sums can leave the valid range: 0.7 + 0.6 is limited to 1.0.
    for (float& v : mixbuf) v = std::clamp(v, -1.0f, 1.0f);
    const int len =
        opus_encode_float(enc.get(), mixbuf.data(), kFrame, packet.data(), static_cast<opus_int32>(packet.size()));
    if (len < 0) return Error{opus_text("Opus encode: ", len)};
    out.samples.push_back(AudioSample{std::vector<uint8_t>(packet.begin(), packet.begin() + len), time_us});
  }
  return out;
}

std::string flag_list(const std::vector<bool>& keep) {
  std::string s = "[";
  for (size_t i = 0; i < keep.size(); ++i) {
    if (i) s += ", ";
    s += keep[i] ? "true" : "false";
  }
  return s + "]";
}

}  // namespace

Result<std::vector<uint8_t>> remix(std::span<const uint8_t> clip, const std::vector<bool>& keep) {
  TOLVA_TRY(in, mp4mux::read_clip(clip));
  std::vector<AudioTrack*> kept;
  for (size_t i = 0; i < in.audio.size(); ++i)
    if (i < keep.size() && keep[i]) kept.push_back(&in.audio[i]);

  std::vector<AudioTrack> audio;
  if (kept.size() == 1) {
    // Moving the samples avoids decoding and encoding them again, so a single track loses no
    // quality.
    audio.push_back(std::move(*kept.front()));
    audio.back().name = kMixedName;
  } else if (kept.size() >= 2) {
    TOLVA_TRY(mixed, mix({kept.begin(), kept.end()}));
    audio.push_back(std::move(mixed));
  }
  // kept points into in.audio, so the list may be replaced only after the tracks were moved or
  // mixed. With nothing kept, the clip ends up without audio.
  in.audio = std::move(audio);
  return mp4mux::mux(in);
}

Result<std::vector<uint8_t>> mix_clip_audio(std::span<const uint8_t> clip, const std::vector<bool>& keep) {
  TOLVA_TRY(out, remix(clip, keep));
  framework::log::logf(Level::Info, kMixTarget, "[ClipMix] {} bytes → {} bytes (keep {})", clip.size(), out.size(),
                       flag_list(keep));
  return out;
}

}  // namespace app_lib::capture::clips::clip_mix
