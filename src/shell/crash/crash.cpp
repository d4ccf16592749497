/*
 * Turns an exception or a terminate call into one report: a log line, a line in the crash note
 * and, until start-up is done, a notice on standard error. The terminate handler and guard both go
 * through report_current_exception, which picks the text and location by exception type and hands
 * them to report_panic. Reporting returns to its caller; only the terminate handler ends the
 * process.
 */
#include "shell/crash/crash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "framework/log.hpp"

namespace app_lib::shell::crash {

namespace {

constexpr std::string_view kTarget = "app_lib::shell::crash";

std::string location_text(const std::source_location& loc) { return fmt::format("{}:{}", loc.file_name(), loc.line()); }

void terminate_handler() {
  // Null when std::terminate was called without an exception in flight; fixed placeholders are
  // reported then.
  if (auto ep = std::current_exception()) {
    try {
      // Rethrowing makes this the exception being handled, which the bare throw in
      // report_current_exception relies on.
      std::rethrow_exception(ep);
    } catch (...) {
      report_current_exception();
    }
  } else {
    report_panic("<non-string panic>", "<unknown>");
  }
  // Ends at once, without running static destructors or atexit handlers.
  std::_Exit(134);
}

}  // namespace

void install_panic_hook() { std::set_terminate(terminate_handler); }

void report_panic(std::string_view message, std::string_view location) {
  const std::string text = fmt::format("[PANIC] {} (at {})", message, location);
  framework::log::error(kTarget, text);
  write_crash_note(text);
  if (!STARTUP_DONE.load()) {
    const std::string notice =
        fmt::format("Tolva hit an internal error before it finished starting.\n\n{}\n\nat {}\n", message, location);
    std::fwrite(notice.data(), 1, notice.size(), stderr);
    std::fflush(stderr);
  }
}

void report_current_exception() {
  try {
    // With no exception being handled, a bare throw calls std::terminate. Panic must be caught
    // before its base std::exception, or its location would be lost.
    throw;
  } catch (const Panic& p) {
    report_panic(p.what(), location_text(p.where()));
  } catch (const std::exception& e) {
    report_panic(e.what(), "<unknown>");
  } catch (const char* s) {
    report_panic(s ? s : "<non-string panic>", "<unknown>");
  } catch (const std::string& s) {
    report_panic(s, "<unknown>");
  } catch (...) {
    report_panic("<non-string panic>", "<unknown>");
  }
}

bool write_crash_note(std::string_view text) {
  try {
    const char* base = std::getenv("LOCALAPPDATA");
    if (!base) return true;
    std::filesystem::path dir = std::filesystem::path(base) / std::string(kAppIdentifier) / "logs";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return false;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    long long secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    if (secs < 0) secs = 0;
    const std::string line = fmt::format("[{}] {}\n", secs, text);
    // O_APPEND makes the write land at the current end of the file, so earlier notes are kept.
    int fd = ::open((dir / "crash.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // A partial write counts as failure too; the descriptor is closed either way.
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return ok;
  } catch (...) {
    return false;
  }
}

}  // namespace app_lib::shell::crash
