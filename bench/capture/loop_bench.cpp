// Capture -> encode -> SRTP send of the whole 1920x1080 display at 60 frames
// per second for 20 s: our capture loop against ffmpeg (x11grab, H.264,
// SRTP over RTP) doing the same, in the same run, on the same animated screen.
// Each reports the CPU seconds of its process (the X server's own work is in
// neither figure) and the frame rate it achieved.
//
// A child process animates the screen (moving coloured blocks) so that every
// frame differs. Both run with the machine loaded: busy child processes, twice
// as many as there are cores (TOLVA_BENCH_LOAD=<n> sets another number, 0
// none), run through both measurements. Run inside a 1920x1080 Xvfb:
// bench/capture/loop_run-bench.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/engine/capture_loop.hpp"
#include "capture/engine/screen_stream.hpp"
#include "capture/state.hpp"
#include "capture/stats.hpp"

namespace cap = app_lib::capture;
namespace macos = app_lib::capture::macos;
using namespace std::chrono_literals;

namespace {

constexpr int kSeconds = 20;
constexpr int kFps = 60;
constexpr uint32_t kBitrate = 6'000'000;
// 30 bytes of key material, base64.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";

double cpu_seconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// A UDP port on 127.0.0.1 that is bound and never read: the kernel discards
// what does not fit.
struct Sink {
  int fd = -1;
  uint16_t port = 0;
  Sink() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Sink() { close(fd); }
};

// Animates the screen until killed: blocks of colour that move every frame.
[[noreturn]] void paint_forever() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t win = xcb_generate_id(c);
  const uint32_t values[] = {0x202020, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, 0, 0, s->width_in_pixels, s->height_in_pixels, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                    values);
  xcb_map_window(c, win);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, nullptr);
  for (uint32_t frame = 0;; ++frame) {
    xcb_clear_area(c, 0, win, 0, 0, 0, 0);
    for (uint32_t i = 0; i < 24; ++i) {
      const uint32_t colour = (i * 0x3F2A1B + frame * 0x010203) & 0xFFFFFF;
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
      const int16_t x = int16_t((i * 157 + frame * (3 + i % 5)) % s->width_in_pixels);
      const int16_t y = int16_t((i * 89 + frame * (1 + i % 3)) % s->height_in_pixels);
      const xcb_rectangle_t r{x, y, uint16_t(120 + i * 9), uint16_t(60 + i * 5)};
      xcb_poly_fill_rectangle(c, win, gc, 1, &r);
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / kFps));
  }
}

void BM_TolvaCaptureLoop(benchmark::State& state) {
  auto targets = macos::sck::enumerate_targets();
  if (targets.empty()) return state.SkipWithError("no display");
  for (auto _ : state) {
    Sink sink;
    macos::CaptureRequest req;
    req.target_id = targets[0].id;
    req.ip = "127.0.0.1";
    req.port = sink.port;
    req.ssrc = 0x1234;
    req.payload_type = 96;
    req.bitrate_bps = kBitrate;
    req.max_width = 1920;
    req.max_height = 1080;
    req.fps = kFps;
    // Constrained Baseline: what a share declares for browser watchers, and
    // the same entropy coding (CAVLC) as x264's ultrafast preset below.
    req.h264_baseline = true;
    req.rtx = macos::RtxConfig{0x1235, 97};
    req.srtp_keys = macos::SrtpKeyPair{kKey, kKey};
    req.generation = cap::begin_generation(cap::CaptureKind::Video);
    auto& st = cap::stats::NATIVE_STATS;
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread loop([req] { macos::capture_thread_main(req); });
    // Frames are counted from the first one sent (set-up excluded).
    while (!st.active() && std::chrono::steady_clock::now() - t0 < 15s) std::this_thread::sleep_for(1ms);
    const auto t1 = std::chrono::steady_clock::now();
    const uint64_t frames0 = st.frames_encoded.load(), bytes0 = st.bytes_sent.load(), grabbed0 = st.wgc_frames.load();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    const uint64_t frames = st.frames_encoded.load() - frames0, bytes = st.bytes_sent.load() - bytes0,
                   grabbed = st.wgc_frames.load() - grabbed0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    req.stop->store(true);
    loop.join();
    getrusage(RUSAGE_SELF, &after);
    if (auto error = cap::read_error(cap::CaptureKind::Video)) return state.SkipWithError(error->c_str());
    state.SetIterationTime(wall);
    state.counters["cpu_s"] = cpu_seconds(after) - cpu_seconds(before);
    state.counters["fps"] = double(frames) / wall;
    state.counters["kbps"] = double(bytes) * 8.0 / 1000.0 / wall;
    state.counters["grab_fps"] = double(grabbed) / wall;
  }
}

void BM_FfmpegX11grabX264Srtp(benchmark::State& state) {
  const char* display = std::getenv("DISPLAY");
  if (!display) return state.SkipWithError("no DISPLAY");
  const std::string frames = std::to_string(kSeconds * kFps);
  const std::string rate = std::to_string(kFps);
  const std::string bitrate = std::to_string(kBitrate);
  for (auto _ : state) {
    Sink sink;
    const std::string url = "srtp://127.0.0.1:" + std::to_string(sink.port);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      execlp("ffmpeg", "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "x11grab", "-framerate",
             rate.c_str(), "-video_size", "1920x1080", "-i", display, "-frames:v", frames.c_str(), "-c:v", "libx264",
             "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", bitrate.c_str(), "-g", "600", "-f", "rtp",
             "-srtp_out_suite", "AES_CM_128_HMAC_SHA1_80", "-srtp_out_params", kKey, url.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("ffmpeg failed");
    state.SetIterationTime(wall);
    state.counters["cpu_s"] = cpu_seconds(usage);
    state.counters["fps"] = double(kSeconds * kFps) / wall;
  }
}

}  // namespace

BENCHMARK(BM_TolvaCaptureLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FfmpegX11grabX264Srtp)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Spins until killed.
[[noreturn]] void burn_forever() {
  volatile uint64_t x = 0;
  for (;;) x = x * 6364136223846793005ULL + 1;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--paint") == 0) paint_forever();
  unsigned load = 2 * std::max(1u, std::thread::hardware_concurrency());
  if (const char* env = std::getenv("TOLVA_BENCH_LOAD")) load = static_cast<unsigned>(std::strtoul(env, nullptr, 10));
  std::vector<pid_t> burners;
  for (unsigned i = 0; i < load; ++i) {
    const pid_t pid = fork();
    if (pid == 0) burn_forever();
    burners.push_back(pid);
  }
  benchmark::AddCustomContext("load_processes", std::to_string(load));
  const pid_t painter = fork();
  if (painter == 0) {
    execl("/proc/self/exe", argv[0], "--paint", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(500ms);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(painter, SIGKILL);
  waitpid(painter, nullptr, 0);
  for (pid_t pid : burners) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return 0;
}
