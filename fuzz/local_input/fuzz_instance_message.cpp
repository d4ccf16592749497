// Any line on the single-instance socket: never a throw or a crash. Whatever
// a second launch's arguments are, its line reads back as a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/local_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)framework::parse_instance_message(text);
  // The same bytes as launch arguments (split at NUL) and as the folder.
  framework::InstanceMessage sent;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i)
    if (i == size || data[i] == 0) {
      sent.args.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  sent.cwd = std::string(text);
  const std::string line = framework::instance_message_line(sent);
  if (line.empty() || line.back() != '\n') std::abort();
  auto back = framework::parse_instance_message(std::string_view(line).substr(0, line.size() - 1));
  if (!back || back->args.size() > sent.args.size()) std::abort();
  return 0;
}
