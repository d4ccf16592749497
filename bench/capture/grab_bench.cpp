// Frame grab plus conversion to NV12 at 1920x1080, 60 frames per second, on
// the X display in $DISPLAY: our X11 stream against ffmpeg's x11grab doing the
// same conversion, in the same run. Both report CPU milliseconds per frame
// (the X server's own work is in neither figure).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/screen_capture.hpp"

namespace pf = app_lib::platform;
using namespace std::chrono_literals;

namespace {

// Runs each case for about five seconds per iteration and hands the measured wall time to the
// benchmark library. The in-process case takes a filter from the first display, starts a stream
// that feeds a frame counter, sleeps, stops it, and reads the process's CPU time on both sides.
// The ffmpeg case forks a child for the same number of frames and takes the child's CPU time when
// it is reaped. Each iteration overwrites the counters, so the last one's figures are shown.
constexpr int kSeconds = 5;
constexpr int kFps = 60;

// User plus system time. The microsecond parts are summed before dividing, so no carry is needed:
// 1 s + 2 s and 700,000 + 600,000 us give 4.3.
double cpu_seconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

class Counter : public pf::StreamOutput {
 public:
  void did_output_sample_buffer(const pf::SampleBuffer& s, pf::OutputType) override {
    // Samples without an image are not counted, so they cannot raise the frame rate or lower the
    // cost per frame.
    if (s.image) ++frames;
  }
  void did_stop_with_error(const std::string&) override {}
  std::atomic<int64_t> frames{0};
};

void BM_TolvaX11StreamNv12(benchmark::State& state) {
  auto capture = pf::make_x11_screen_capture();
  pf::ShareableContent content;
  // The callback writes content before it sets done, so the waiting loop sees the finished list.
  // The wait also keeps these locals alive until the callback has run. A null result leaves the
  // list empty and ends in the skip below.
  std::atomic<bool> done{false};
  capture->get_shareable_content(true, true, [&](std::shared_ptr<pf::ShareableContent> c, std::optional<std::string>) {
    if (c) content = *c;
    done = true;
  });
  while (!done) std::this_thread::sleep_for(1ms);
  if (content.displays.empty()) return state.SkipWithError("no display");
  auto filter = capture->make_display_filter(content.displays[0]);

  for (auto _ : state) {
    pf::StreamConfiguration config;
    config.width = 1920;
    config.height = 1080;
    config.min_frame_interval_value = 1;
    config.min_frame_interval_timescale = kFps;
    config.queue_depth = 6;
    auto counter = std::make_shared<Counter>();
    auto stream = capture->make_stream(filter, config, counter);
    stream->add_stream_output(counter, pf::OutputType::Screen, std::make_shared<pf::DispatchQueue>("bench.samples"));
    rusage before{}, after{};
    // Taken after the stream is built, so construction is not charged, but starting and stopping
    // are. RUSAGE_SELF sums all threads of the process, including any the capture runs on.
    getrusage(RUSAGE_SELF, &before);
    auto t0 = std::chrono::steady_clock::now();
    std::mutex start_mutex;
    std::optional<std::string> start_error;
    stream->start_capture([&](std::optional<std::string> error) {
      std::lock_guard lock(start_mutex);
      start_error = std::move(error);
    });
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    std::atomic<bool> stopped{false};
    stream->stop_capture([&](std::optional<std::string>) { stopped = true; });
    while (!stopped) std::this_thread::sleep_for(1ms);
    // Includes start and stop as well as the sleep, so the rate can fall below the target: 300
    // frames in 5.1 s give 58.8.
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    getrusage(RUSAGE_SELF, &after);
    double cpu = cpu_seconds(after) - cpu_seconds(before);
    int64_t frames = counter->frames.load();
    {
      std::lock_guard lock(start_mutex);
      if (start_error) return state.SkipWithError(("the stream did not start: " + *start_error).c_str());
    }
    state.SetIterationTime(wall);
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["fps"] = frames / wall;
    // 0.6 s of CPU over 300 frames is 2 ms. With no frames it reports 0 instead of dividing by
    // zero.
    state.counters["cpu_ms_per_frame"] = frames ? 1000.0 * cpu / frames : 0;
  }
}

void BM_FfmpegX11grabNv12(benchmark::State& state) {
  const char* display = std::getenv("DISPLAY");
  if (!display) return state.SkipWithError("no DISPLAY");
  // 5 s at 60 frames per second: ffmpeg exits by itself after 300 frames.
  const std::string frames = std::to_string(kSeconds * kFps);
  const std::string rate = std::to_string(kFps);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      execlp("ffmpeg", "ffmpeg", "-hide_banner", "-loglevel", "fatal", "-nostdin", "-f", "x11grab", "-framerate",
             rate.c_str(), "-video_size", "1920x1080", "-i", display, "-frames:v", frames.c_str(), "-pix_fmt", "nv12",
             "-f", "null", "-", static_cast<char*>(nullptr));
      // Reached only if exec fails. _exit keeps the child from going on with the parent's
      // benchmark, and the nonzero status makes the parent skip the case.
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    // Reaps the child and fills usage with its CPU time, ffmpeg's start-up included.
    wait4(pid, &status, 0, &usage);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("ffmpeg failed");
    double n = kSeconds * kFps;
    state.SetIterationTime(wall);
    state.counters["frames"] = n;
    state.counters["fps"] = n / wall;
    state.counters["cpu_ms_per_frame"] = 1000.0 * cpu_seconds(usage) / n;
  }
}

}  // namespace

// Manual time makes the library report the value given to SetIterationTime. The fixed count keeps
// it from choosing its own number of these long runs.
BENCHMARK(BM_TolvaX11StreamNv12)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegX11grabNv12)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
