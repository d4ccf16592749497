/*
 * Supplies clips and measuring tools for the clip tests. Playable fixtures come from a script and
 * are cached by option string, while small clips and damaged or partial layouts can be put
 * together in memory from the box builders and the muxer. The external tools are started through
 * run, and files made here live in one temporary directory that is removed at exit.
 */
#include "clip_fixture.hpp"

#include "mp4box.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace clipfx {

namespace {
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "tolva-clips-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};
}  // namespace

// The static is created on the first call, once even with several threads, and destroyed at normal
// process exit.
fs::path temp_dir() {
  static TempDir dir;
  return dir.path;
}

// Reads to the end before pclose, so the child cannot stall on a full pipe. Returns the exit code,
// or -1 when the pipe cannot be opened or the child did not exit normally. Only standard output is
// captured; callers that want errors add 2>&1.
int run(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = pclose(p);
  if (out) *out = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty buffer, not an error.
Buf read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Buf(std::istreambuf_iterator<char>(f), {});
}

void write_file(const fs::path& p, const Buf& data) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The key is the exact option text, so the same options in another order make a second file. The
// lock is held while the script runs, so parallel callers wait for one file. Options are passed
// unquoted for the shell to split into arguments.
fs::path fixture(const std::string& options) {
  static std::mutex mu;
  static std::map<std::string, fs::path> made;
  std::lock_guard lock(mu);
  if (auto it = made.find(options); it != made.end()) return it->second;
  const fs::path out = temp_dir() / ("fixture-" + std::to_string(made.size()) + ".mp4");
  const std::string cmd = std::string(TOLVA_SOURCE_DIR) + "/tests/capture/clips/make_fixture.sh '" + out.string() +
                          "' " + options + " 2>&1";
  std::string log;
  if (run(cmd, &log) != 0) throw std::runtime_error("make_fixture.sh failed: " + log);
  // Recorded only after success, so a failed run is tried again on the next call.
  made[options] = out;
  return out;
}

Buf fixture_bytes(const std::string& options) { return read_file(fixture(options)); }

// Standard error is not merged here, since it would mix with the JSON to be parsed.
nlohmann::json probe(const fs::path& p) {
  std::string out;
  const int rc = run(
      "ffprobe -v error -count_frames -count_packets -show_streams -show_format -of json '" + p.string() + "'", &out);
  if (rc != 0) throw std::runtime_error("ffprobe failed on " + p.string());
  return nlohmann::json::parse(out);
}

bool decodes_cleanly(const fs::path& p, std::string* errors) {
  std::string out;
  const int rc = run("ffmpeg -hide_banner -v error -i '" + p.string() + "' -map 0 -f null - 2>&1", &out);
  if (errors) *errors = out;
  // ffmpeg can report decoding errors and still exit with 0, so the output must be empty as well.
  return rc == 0 && out.empty();
}

// Returns interleaved stereo floats at 48 kHz, whatever the source format. The track number in the
// file name keeps tracks of one clip apart.
std::vector<float> decode_audio(const fs::path& p, int a) {
  const fs::path raw = temp_dir() / (p.filename().string() + "." + std::to_string(a) + ".f32");
  const int rc = run("ffmpeg -hide_banner -v error -y -i '" + p.string() + "' -map 0:a:" + std::to_string(a) +
                     " -ac 2 -ar 48000 -f f32le '" + raw.string() + "' 2>&1");
  if (rc != 0) throw std::runtime_error("ffmpeg audio decode failed");
  const Buf bytes = read_file(raw);
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

double tone_power(const std::vector<float>& stereo, double freq, double rate) {
  // Goertzel filter over the left channel.
  const size_t n = stereo.size() / 2;
  if (n == 0) return 0;
  const double w = 2 * M_PI * freq / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    const double s0 = stereo[2 * i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // Dividing by n squared makes the result independent of length: a sine of amplitude 0.5 at freq
  // gives about 0.5 * 0.5 / 4 = 0.0625.
  return power / (double(n) * double(n));
}

// The size field counts its own 8 header bytes: a payload of 3 gives 11.
Buf box(const char* fourcc, const Buf& payload) {
  Buf out = be32(static_cast<uint32_t>(8 + payload.size()));
  out.insert(out.end(), fourcc, fourcc + 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Buf join(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Buf be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Buf be64(uint64_t v) { return join({be32(uint32_t(v >> 32)), be32(uint32_t(v))}); }

// Version takes one byte and flags the low 24 bits; the top byte of flags is dropped.
Buf fbox(const char* fourcc, uint8_t version, uint32_t flags, const Buf& payload) {
  return box(fourcc, join({Buf{version, uint8_t(flags >> 16), uint8_t(flags >> 8), uint8_t(flags)}, payload}));
}

// Muxes one key frame and one audio sample, then cuts right after moov, keeping whatever precedes
// it.
Buf header_only() {
  Buf clip = muxed_clip({{0, true}}, {{0}});
  auto moov = app_lib::capture::clips::mp4box::find_child(clip, 0, clip.size(), "moov");
  return Buf(clip.begin(), clip.begin() + (*moov)->end);
}

Buf fragment(const Buf& mfhd, const Buf& traf_children) {
  return join({box("moof", join({mfhd, box("traf", traf_children)})), box("mdat", Buf{1, 2, 3})});
}

Buf muxed_clip(const std::vector<std::pair<uint64_t, bool>>& video,
               const std::vector<std::vector<uint64_t>>& audio_times, uint32_t fps) {
  using namespace app_lib::capture::clips::mp4mux;
  MuxInput in;
  // One running tag across video and audio gives samples distinct bytes until it wraps at 256: two
  // frames and one audio sample become AA 00 01, AA 01 01 and 0B 00 02.
  uint8_t tag = 0;
  for (const auto& [t, key] : video) in.video.push_back(VideoSample{Buf{0xAA, tag++, 0x01}, t, key});
  for (size_t a = 0; a < audio_times.size(); ++a) {
    AudioTrack track{"Track " + std::to_string(a), {}};
    for (uint64_t t : audio_times[a]) track.samples.push_back(AudioSample{Buf{0x0B, uint8_t(a), tag++}, t});
    in.audio.push_back(std::move(track));
  }
  // A minimal visual sample entry; these clips are never decoded.
  in.video_config = visual_sample_entry(64, 48, box("avcC", Buf{1, 0x42, 0, 0x1E, 0xFF, 0xE0, 0}), "avc1");
  in.width = 64;
  in.height = 48;
  in.fps = fps;
  auto out = mux(in);
  if (!out) throw std::runtime_error("mux failed: " + out.error());
  return std::move(out.value());
}

}  // namespace clipfx
