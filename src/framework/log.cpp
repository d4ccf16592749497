#include "framework/log.hpp"

#include <atomic>
#include <mutex>

namespace framework::log {

namespace {
// The one sink of the process: every module logs through write() from any
// thread, before the application exists and after it is gone, with no handle
// to carry it.
std::mutex g_mu;
std::shared_ptr<Sink> g_sink;
}  // namespace

void install(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

std::shared_ptr<Sink> installed() {
  std::lock_guard lock(g_mu);
  return g_sink;
}

bool enabled(Level level, std::string_view target) {
  auto s = installed();
  return s && s->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto s = installed();
  if (s && s->enabled(level, target)) s->write(level, target, message);
}

}  // namespace framework::log
