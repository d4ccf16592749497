#pragma once
// Test helpers: ffmpeg-made clips, ffprobe/ffmpeg checks, and small
// hand-built fragmented MP4 files.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mp4mux.hpp"

namespace clipfx {

namespace fs = std::filesystem;
using Buf = std::vector<uint8_t>;

// A fresh folder for this test process, removed at exit.
fs::path temp_dir();

// Runs a shell command; returns its exit status and puts stdout into out.
int run(const std::string& cmd, std::string* out = nullptr);

Buf read_file(const fs::path& p);
void write_file(const fs::path& p, const Buf& data);

// A clip made by make_fixture.sh with the given options (cached per options).
fs::path fixture(const std::string& options);
Buf fixture_bytes(const std::string& options);

// ffprobe's view of a file: -show_streams -show_format -count_frames.
nlohmann::json probe(const fs::path& p);
// True when ffmpeg decodes every stream without an error message.
bool decodes_cleanly(const fs::path& p, std::string* errors = nullptr);
// Audio stream a of the file, decoded by ffmpeg to 48 kHz stereo floats.
std::vector<float> decode_audio(const fs::path& p, int a);

// Power of one frequency in interleaved stereo (left channel), normalised so
// a full-scale sine gives about 0.25.
double tone_power(const std::vector<float>& stereo, double freq, double rate = 48000);

// Hand-built boxes.
Buf box(const char* fourcc, const Buf& payload);
Buf join(std::initializer_list<Buf> parts);
Buf be32(uint32_t v);
Buf be64(uint64_t v);
// A full box: version, 24-bit flags, payload.
Buf fbox(const char* fourcc, uint8_t version, uint32_t flags, const Buf& payload);
// ftyp + moov of a clip from our muxer: video track 1, audio track 2.
Buf header_only();
// One moof (mfhd, then one traf with the given children) and a 3-byte mdat.
Buf fragment(const Buf& mfhd, const Buf& traf_children);

// A clip written by our own muxer: video samples at the given times (in
// microseconds; key frames marked), one audio track per entry of audio_times.
Buf muxed_clip(const std::vector<std::pair<uint64_t, bool>>& video,
               const std::vector<std::vector<uint64_t>>& audio_times, uint32_t fps = 0);

}  // namespace clipfx
