// Remix over arbitrary bytes: the first byte holds up to eight keep flags,
// the rest is the clip. Clips whose mix would take more than a few dozen Opus
// frames are skipped to keep each run short.

#include <algorithm>
#include <cstdint>

#include "clip_mix.hpp"
#include "mp4mux.hpp"

using namespace app_lib::capture::clips;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<bool> keep;
  for (int i = 0; i < 8; ++i) keep.push_back(data[0] >> i & 1);
  std::span<const uint8_t> clip(data + 1, size - 1);
  auto in = mp4mux::read_clip(clip);
  if (in) {
    size_t kept = 0, frames = 0;
    for (size_t i = 0; i < in->audio.size() && i < keep.size(); ++i)
      if (keep[i]) {
        ++kept;
        frames = std::max(frames, in->audio[i].samples.size());
      }
    if (kept >= 2 && frames > 48) return 0;
  }
  auto out = clip_mix::remix(clip, keep);
  (void)out;
  return 0;
}
