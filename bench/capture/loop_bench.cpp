// Capture -> encode -> SRTP send of the whole 1920x1080 display at 60 frames
// per second: our capture loop against ffmpeg (x11grab, libx264 ultrafast
// zerolatency, SRTP over RTP) doing the same work, on the same animated
// screen, in alternating rounds (ours, ffmpeg, ours, ...).
//
// Both encode the same number of frames (1,200 unless given) and deliver to a
// UDP sink that a child process reads, so both delivered bitrates are counted
// the same way: the bytes arriving at the sink per second from its first
// packet to its last, and the media's own RTP packets per frame. Ours goes
// first in each round with a 6 Mbit/s target; ffmpeg then gets the media ours
// delivered per frame in that round as its target, cap and one-second buffer
// (per frame: x264 spends its target over the input's 60 frames a second,
// ours over the wall clock, and on a loaded machine ours encodes fewer frames
// a second), so both are asked for the same bits per frame, which is the same
// bitrate at 60 fps. Each reports the CPU time of its process (the X server's
// own work is in neither figure) per encoded frame, the frame rate and the
// delivered bitrate; every round prints the ratio and /proc/loadavg.
//
// A child process animates the screen so that every frame differs: moving
// coloured blocks on a plain top half, and a bottom half of small flat tiles
// (one macroblock each), a quarter of them recoloured every frame.
// TOLVA_BENCH_LOAD=<n> adds n busy processes through both measurements (none
// by default: the machine's own load is printed).
// Run inside a 1920x1080 Xvfb:
//   bench/capture/loop_run-bench [build-dir] [rounds=4] [frames=1200]
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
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

constexpr int kFps = 60;
constexpr uint32_t kBitrate = 6'000'000;
// 30 bytes of key material, base64.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";

double cpu_seconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double monotonic_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Delivered {
  uint64_t bytes = 0, packets = 0;
  // RTP packets of the media's payload type (not RTX, probes or RTCP)
  uint64_t media_bytes = 0;
  double first = 0, last = 0;
  double kbps() const { return last > first ? double(bytes) * 8.0 / 1000.0 / (last - first) : 0.0; }
};

// A UDP port on 127.0.0.1 read by a child process (outside both CPU figures)
// that counts what arrives until it is told to stop.
struct Sink {
  int fd = -1;
  uint16_t port = 0;
  pid_t pid = -1;
  int stop_w = -1, result_r = -1;
  Sink() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int buf = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    int stop[2], result[2];
    if (pipe(stop) != 0 || pipe(result) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      close(stop[1]);
      close(result[0]);
      Delivered d;
      static char packet[65536];
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
      for (;;) {
        poll(fds, 2, -1);
        if (fds[0].revents & POLLIN) {
          for (ssize_t n; (n = recv(fd, packet, sizeof packet, MSG_DONTWAIT)) > 0;) {
            const double now = monotonic_s();
            if (d.packets++ == 0) d.first = now;
            d.last = now;
            d.bytes += uint64_t(n);
            if (n > 12 && (packet[0] & 0xC0) == 0x80 && (packet[1] & 0x7F) == 96) d.media_bytes += uint64_t(n);
          }
        }
        if (fds[1].revents) break;
      }
      (void)!write(result[1], &d, sizeof d);
      _exit(0);
    }
    close(stop[0]);
    close(result[1]);
    stop_w = stop[1];
    result_r = result[0];
  }
  Delivered finish() {
    Delivered d;
    close(stop_w);
    (void)!read(result_r, &d, sizeof d);
    close(result_r);
    waitpid(pid, nullptr, 0);
    return d;
  }
  ~Sink() { close(fd); }
};

struct Run {
  double cpu_s = 0, wall_s = 0;
  uint64_t frames = 0;
  Delivered sent;
  std::string error;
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
  const uint16_t w = s->width_in_pixels, h = s->height_in_pixels, half = uint16_t(h / 2);
  constexpr uint16_t kTile = 16;
  for (uint32_t frame = 0;; ++frame) {
    // the top half: blocks moving over a plain background
    xcb_clear_area(c, 0, win, 0, 0, w, half);
    for (uint32_t i = 0; i < 24; ++i) {
      const uint32_t colour = (i * 0x3F2A1B + frame * 0x010203) & 0xFFFFFF;
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
      const int16_t x = int16_t((i * 157 + frame * (3 + i % 5)) % w);
      const int16_t y = int16_t((i * 89 + frame * (1 + i % 3)) % half);
      const xcb_rectangle_t r{x, y, uint16_t(120 + i * 9), uint16_t(std::min<int>(60 + i * 5, half - y))};
      xcb_poly_fill_rectangle(c, win, gc, 1, &r);
    }
    // the bottom half: a field of small tiles, a quarter of them recoloured
    // every frame
    for (uint32_t ty = 0; ty < uint32_t(h - half) / kTile; ++ty) {
      for (uint32_t tx = 0; tx < w / kTile; ++tx) {
        uint32_t hash = (tx * 73856093u) ^ (ty * 19349663u) ^ (frame * 83492791u);
        hash ^= hash >> 13;
        hash *= 0x5bd1e995u;
        hash ^= hash >> 15;
        if (hash % 4 != 0) continue;
        const uint32_t colour = hash & 0xFFFFFF;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t r{int16_t(tx * kTile), int16_t(half + ty * kTile), kTile, kTile};
        xcb_poly_fill_rectangle(c, win, gc, 1, &r);
      }
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / kFps));
  }
}

// Ours: runs until `frames` frames are encoded, counted from the first one.
Run run_ours(uint64_t frames) {
  Run out;
  auto targets = macos::sck::enumerate_targets();
  if (targets.empty()) return out.error = "no display", out;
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
  while (!st.active() && std::chrono::steady_clock::now() - t0 < 15s) std::this_thread::sleep_for(2ms);
  // a few wake-ups a frame at most: this thread's time is in ours' figure
  while (st.active() && st.frames_encoded.load() < frames && std::chrono::steady_clock::now() - t0 < 300s)
    std::this_thread::sleep_for(10ms);
  out.frames = st.frames_encoded.load();
  req.stop->store(true);
  loop.join();
  out.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &after);
  out.sent = sink.finish();
  if (auto error = cap::read_error(cap::CaptureKind::Video)) out.error = *error;
  out.cpu_s = cpu_seconds(after) - cpu_seconds(before);
  return out;
}

// ffmpeg: `frames` frames at the given target bitrate (also its cap, with a one-second buffer).
Run run_ffmpeg(uint64_t frames, uint32_t bitrate_bps) {
  Run out;
  const char* display = std::getenv("DISPLAY");
  if (!display) return out.error = "no DISPLAY", out;
  const std::string count = std::to_string(frames);
  const std::string rate = std::to_string(kFps);
  const std::string bitrate = std::to_string(bitrate_bps);
  Sink sink;
  const std::string url = "srtp://127.0.0.1:" + std::to_string(sink.port) + "?rtcpport=" + std::to_string(sink.port);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("ffmpeg", "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "x11grab", "-framerate",
           rate.c_str(), "-video_size", "1920x1080", "-i", display, "-frames:v", count.c_str(), "-c:v", "libx264",
           "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", bitrate.c_str(), "-maxrate", bitrate.c_str(),
           "-bufsize", bitrate.c_str(), "-g", "600", "-f", "rtp", "-srtp_out_suite", "AES_CM_128_HMAC_SHA1_80",
           "-srtp_out_params", kKey, url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  out.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.sent = sink.finish();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.error = "ffmpeg failed";
  out.cpu_s = cpu_seconds(usage);
  out.frames = frames;
  return out;
}

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

// Spins until killed.
[[noreturn]] void burn_forever() {
  volatile uint64_t x = 0;
  for (;;) x = x * 6364136223846793005ULL + 1;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--paint") == 0) paint_forever();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const uint64_t frames = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1200;
  unsigned load = 0;
  if (const char* env = std::getenv("TOLVA_BENCH_LOAD")) load = static_cast<unsigned>(std::strtoul(env, nullptr, 10));
  std::vector<pid_t> burners;
  for (unsigned i = 0; i < load; ++i) {
    const pid_t pid = fork();
    if (pid == 0) burn_forever();
    burners.push_back(pid);
  }
  const pid_t painter = fork();
  if (painter == 0) {
    execl("/proc/self/exe", argv[0], "--paint", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(500ms);
  std::printf(
      "capture loop, 1920x1080 at %d fps, %llu frames a run, %d rounds (ours, then ffmpeg at ours' delivered bits per "
      "frame), %u busy processes added\n",
      kFps, static_cast<unsigned long long>(frames), rounds, load);
  std::printf(
      "round  ours: ms CPU/frame  fps   kbit/s  media kbit/frame   ffmpeg: ms CPU/frame  fps   kbit/s  media "
      "kbit/frame   CPU ratio  loadavg\n");
  std::vector<double> ours_cpu, ff_cpu, ratios;
  int failed = 0;
  for (int round = 1; round <= rounds; ++round) {
    const std::string load_then = loadavg();
    const Run a = run_ours(frames);
    if (!a.error.empty()) {
      std::fprintf(stderr, "ours: %s\n", a.error.c_str());
      failed = 1;
      break;
    }
    // ffmpeg's target is what ours delivered per frame, at its 60 frames a
    // second of timestamps (x264 spends its target per frame of the input's
    // clock, whatever the wall clock; ours per second of the wall clock)
    const double per_frame_bits = double(a.sent.media_bytes) * 8.0 / double(a.frames);
    const double target_bps = per_frame_bits > 0 ? per_frame_bits * kFps : double(kBitrate);
    const Run b = run_ffmpeg(frames, uint32_t(target_bps));
    if (!b.error.empty()) {
      std::fprintf(stderr, "ffmpeg: %s\n", b.error.c_str());
      failed = 1;
      break;
    }
    const double a_ms = a.cpu_s * 1000.0 / double(a.frames), b_ms = b.cpu_s * 1000.0 / double(b.frames);
    ours_cpu.push_back(a_ms);
    ff_cpu.push_back(b_ms);
    ratios.push_back(a_ms / b_ms);
    const auto media_kbit_per_frame = [](const Run& r) {
      return double(r.sent.media_bytes) * 8.0 / 1000.0 / double(r.frames);
    };
    std::printf("%5d  %17.2f  %5.1f  %7.0f  %6.1f   %19.2f  %5.1f  %7.0f  %6.1f   %9.2f  %s\n", round, a_ms,
                double(a.frames) / a.wall_s, a.sent.kbps(), media_kbit_per_frame(a), b_ms, double(b.frames) / b.wall_s,
                b.sent.kbps(), media_kbit_per_frame(b), a_ms / b_ms, load_then.c_str());
    std::fflush(stdout);
  }
  if (!ratios.empty()) {
    std::printf(
        "median CPU per frame: ours %.2f ms, ffmpeg %.2f ms, ratio %.2f (median of the rounds' ratios %.2f; goal <= "
        "1.0); loadavg now %s\n",
        median(ours_cpu), median(ff_cpu), median(ours_cpu) / median(ff_cpu), median(ratios), loadavg().c_str());
  }
  kill(painter, SIGKILL);
  waitpid(painter, nullptr, 0);
  for (pid_t pid : burners) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return failed;
}
