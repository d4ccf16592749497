// Command-line front end of the clip library for the benchmark scripts:
//   clip_tool trim IN OUT START_MS END_MS
//   clip_tool mix IN OUT KEEP
// Maps IN, opens OUT, runs the command as the page's request would, writes
// the result to OUT. With TOLVA_CLIP_TIMING set, pages the input in first and
// prints the command's own time (without loading the input or writing the
// output) to standard error.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <iostream>
#include <string>
#include <vector>

#include "clip_commands.hpp"

using app_lib::capture::clips::Headers;

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (!((cmd == "trim" && argc == 6) || (cmd == "mix" && argc == 5))) {
    std::cerr << "usage: clip_tool trim IN OUT START_MS END_MS | clip_tool mix IN OUT KEEP\n";
    return 2;
  }
  // The clip is mapped, not read: the commands work on bytes already in
  // memory, and trimming reads only the boxes and the kept range.
  const int fd = open(argv[2], O_RDONLY);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::cerr << "cannot read " << argv[2] << "\n";
    return 1;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  if (size && map == MAP_FAILED) {
    std::cerr << "cannot map " << argv[2] << "\n";
    return 1;
  }
  std::span<const uint8_t> in(static_cast<const uint8_t*>(map), size);
  // The output is opened (and an old one truncated) before the command runs,
  // in the order ffmpeg opens its output before it reads any packet.
  const int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    std::cerr << "cannot write " << argv[3] << "\n";
    return 1;
  }
  const bool timing = std::getenv("TOLVA_CLIP_TIMING") != nullptr;
  if (timing) {
    // Page the clip in first, as the page's request body would already be.
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < in.size(); i += 4096) sink = sink ^ in[i];
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto result = cmd == "trim" ? app_lib::capture::clips::trim_clip_request(
                                    in, Headers{{"x-start-ms", argv[4]}, {"x-end-ms", argv[5]}})
                              : app_lib::capture::clips::mix_clip_audio_request(in, Headers{{"x-keep", argv[4]}});
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (timing) std::cerr << "command " << secs << " s\n";
  if (!result) {
    std::cerr << result.error() << "\n";
    return 1;
  }
  // Written a MiB at a time: on these VMs one write() of a whole clip is at
  // times ten times slower than the same bytes in pieces.
  constexpr size_t kPiece = size_t{1} << 20;
  for (size_t done = 0; done < result->size();) {
    const ssize_t n = write(out, result->data() + done, std::min(kPiece, result->size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::cerr << "cannot write " << argv[3] << "\n";
      return 1;
    }
    done += static_cast<size_t>(n);
  }
  return close(out) == 0 ? 0 : 1;
}
