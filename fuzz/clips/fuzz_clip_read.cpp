// Clip reader over arbitrary bytes; a clip that reads is written and read
// again with the same video samples.

#include <cstdint>
#include <cstdlib>

#include "mp4mux.hpp"

using namespace app_lib::capture::clips::mp4mux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = read_clip({data, size});
  if (!in || !in->video.front().keyframe) return 0;
  auto out = mux(*in);
  if (!out) std::abort();
  auto again = read_clip(*out);
  if (!again || again->video.size() != in->video.size()) std::abort();
  for (size_t i = 0; i < in->video.size(); ++i)
    if (again->video[i].data != in->video[i].data || again->video[i].keyframe != in->video[i].keyframe) std::abort();
  return 0;
}
