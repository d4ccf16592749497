// Command-line front end of the clip library for the benchmark scripts:
//   clip_tool trim IN OUT START_MS END_MS
//   clip_tool mix IN OUT KEEP
// Reads IN whole, runs the command as the page's request would, writes OUT.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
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
  std::vector<uint8_t> in;
  {
    std::ifstream f(argv[2], std::ios::binary);
    if (!f) {
      std::cerr << "cannot read " << argv[2] << "\n";
      return 1;
    }
    f.seekg(0, std::ios::end);
    in.resize(static_cast<size_t>(f.tellg()));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(in.size()));
  }
  auto result = cmd == "trim"
                    ? app_lib::capture::clips::trim_clip_request(
                          in, Headers{{"x-start-ms", argv[4]}, {"x-end-ms", argv[5]}})
                    : app_lib::capture::clips::mix_clip_audio_request(in, Headers{{"x-keep", argv[4]}});
  if (!result) {
    std::cerr << result.error() << "\n";
    return 1;
  }
  std::ofstream o(argv[3], std::ios::binary);
  o.write(reinterpret_cast<const char*>(result->data()), static_cast<std::streamsize>(result->size()));
  return o ? 0 : 1;
}
