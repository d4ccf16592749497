// The panic hook and the crash note. A "panic" here is any exception that
// escapes a thread's top, a failed internal invariant reported through
// `panic`, or std::terminate: each is logged, noted, and during start-up also
// printed to standard error.
#pragma once

#include <atomic>
#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace app_lib::shell::crash {

// Same value as the configuration's application identifier.
inline constexpr std::string_view kAppIdentifier = "app.tolva.client";

// Set by the setup hook as its last state change; never cleared.
inline std::atomic<bool> STARTUP_DONE{false};

// An exception that carries where it was raised.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message, std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// Installs the process's only panic hook (std::terminate handler included).
void install_panic_hook();

// Runs the hook for one panic: "[PANIC] {message} (at {location})" at Error,
// the crash note, and the start-up notice on standard error while
// STARTUP_DONE is false.
void report_panic(std::string_view message, std::string_view location);

// Reports the exception currently being handled (inside a catch block).
void report_current_exception();

// Runs `body`, reporting an escaping exception as a panic. Returns false then.
template <typename F>
bool guard(F&& body) {
  try {
    body();
    return true;
  } catch (...) {
    report_current_exception();
    return false;
  }
}

// Appends "[{epoch seconds}] {text}\n" to LOCALAPPDATA/<identifier>/logs/crash.log.
// Does nothing (and succeeds) when LOCALAPPDATA is not set. Never throws.
bool write_crash_note(std::string_view text);

}  // namespace app_lib::shell::crash
