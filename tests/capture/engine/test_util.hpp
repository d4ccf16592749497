// Helpers shared by the capture tests: log capture, child processes, temp dirs.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/testing/log_capture.hpp"

namespace tolva_test {

// Collects the process's log records for the life of the object, as lines
// "level text" ("target level text" with `with_target`).
class LogCapture {
 public:
  explicit LogCapture(bool with_target = false) : with_target_(with_target) {}
  std::string text() const {
    std::string out;
    for (const auto& line : capture_.lines(with_target_)) out += line + "\n";
    return out;
  }
  // Lines that contain `needle`.
  std::vector<std::string> lines_with(const std::string& needle) const {
    std::vector<std::string> found;
    for (auto& line : capture_.lines(with_target_))
      if (line.find(needle) != std::string::npos) found.push_back(std::move(line));
    return found;
  }

 private:
  framework::testing::ScopedLogCapture capture_;
  bool with_target_;
};

// Runs a shell command; returns its standard output (binary safe) and sets *rc.
inline std::string run_command(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    if (rc) *rc = -1;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (rc) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

inline std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  char* d = mkdtemp(tmpl.data());
  return d ? std::filesystem::path(d) : std::filesystem::temp_directory_path();
}

}  // namespace tolva_test
