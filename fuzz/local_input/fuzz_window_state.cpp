// Any window-state file: never a throw or a crash, and a geometry that is
// read back has a positive size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/local_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto g = framework::saved_window_geometry(text, "main"); g && (g->width <= 0 || g->height <= 0)) std::abort();
  return 0;
}
