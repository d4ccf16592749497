/*
 * Carries the process from main to its exit, with run() as the only driver. The builder is filled
 * first, the configuration context is made on a separate thread, and both meet in build(), whose
 * failure is reported before run() returns. The argument list is used twice: it is scanned for a
 * launch URL at the start and handed to the successor process when the loop asks for a restart.
 * The end has a fixed order: native workers stop, the application object goes, the toolkit ends,
 * and only then may a successor start.
 */
#include "lib/startup.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "commands/commands.hpp"
#include "config/generated_config.hpp"
#include "framework/updater.hpp"
#include "framework/log.hpp"
#include "framework/plugins/plugins.hpp"
#include "platform/background.hpp"
#include "shell/crash/crash.hpp"
#include "shell/launch/launch.hpp"
#include "shell/quit/quit.hpp"
#include "shell/window/window.hpp"

namespace app_lib {

namespace {

// Starts the program again, detached, with only the standard streams: the
// old process's descriptors (the web engine's sockets, a remote-debugging
// listener) must not live on in the new one, where nobody serves them.
void relaunch_detached(const std::string& program, const std::vector<std::string>& args) {
  // The argument array is complete before the fork, because the child of a process with threads
  // should not allocate memory. Its pointers lead into the strings of `all`, which must therefore
  // neither change nor go away before execv.
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child moves to a session of its own, so it does not depend on the old terminal. If execv
  // fails, _exit leaves without running the exit handlers or flushing the stdio buffers copied
  // from the parent.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::close_range(3, ~0U, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) std::fprintf(stderr, "relaunch failed: %s\n", std::strerror(errno));
}

// The error text in build_context_on_large_stack also spells out this size, so the two change
// together.
constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;

// Lives on the stack of build_context_on_large_stack and is shared with the thread without a lock.
// That works because the caller reads it only after the join.
struct ConfigThreadArgs {
  std::function<framework::Context()> generate;
  framework::Context context;
  bool panicked = false;
};

void* config_thread_main(void* p) {
  auto* args = static_cast<ConfigThreadArgs*>(p);
  pthread_setname_np(pthread_self(), "gen-context");
  // An exception leaving a thread's entry function would terminate the process on the spot. It is
  // reported here, while it is still the current exception, and only a flag travels back to the
  // caller.
  try {
    args->context = args->generate();
  } catch (...) {
    shell::crash::report_current_exception();
    args->panicked = true;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each NUL ends one argument, so empty ones survive: the bytes "a\0\0b\0" give "a", "" and "b".
  // If the file cannot be read the result is an empty list, which run() allows for.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.emplace_back(all, start, i - start);
      start = i + 1;
    }
  }
  // Keeps a last argument that has no NUL after it.
  if (start < all.size()) args.emplace_back(all, start, all.size() - start);
  return args;
}

framework::Context build_context_on_large_stack(std::function<framework::Context()> generate) {
  ConfigThreadArgs args;
  args.generate = std::move(generate);
  // A plain pthread is used because std::thread has no way to set the stack size.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, config_thread_main, &args);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code and does not set errno, so the text is made from `rc`.
  if (rc != 0) throw shell::crash::Panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (args.panicked) {
    std::fputs("generated context panicked during creation\n", stderr);
    std::fflush(stderr);
    // _Exit runs no exit handlers or static destructors and need not flush streams, hence the
    // explicit flush before it.
    std::_Exit(101);
  }
  // The move is spelled out because a member of a local object is not moved implicitly on return.
  return std::move(args.context);
}

std::string fatal_start_message(const std::string& error) {
  return "Tolva could not start.\n\n" + error +
         "\n\nIf this mentions WebView2, installing the Microsoft Edge WebView2 Runtime will fix it.\n\n"
         "Details were written to:\n%LOCALAPPDATA%\\" +
         std::string(shell::crash::kAppIdentifier) + "\\logs\\crash.log\n";
}

// Puts the same error in the log, the crash note and standard error. It does not end the process:
// run() returns after it and main supplies the failure status.
void fatal_start(const std::string& error) {
  framework::log::error("app_lib::shell::crash", "[Startup] fatal: " + error);
  shell::crash::write_crash_note("[FATAL] could not start: " + error);
  const std::string msg = fatal_start_message(error);
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  std::fflush(stderr);
}

void register_plugins(framework::Builder& builder) {
  namespace fp = framework::plugins;
  // This plugin gets the log file's full name, "tolva.log", while the log settings below take the
  // name without its ending.
  builder.plugin(fp::single_instance(shell::launch::on_second_instance, {10000, std::string(kLogFileName) + ".log"}));

  fp::LogSettings log;
  log.level = framework::log::Level::Info;
  log.targets = {{"app_lib", framework::log::Level::Debug}};
  log.silenced = {"webview"};
  log.destinations = {fp::LogSettings::Destination::Stdout, fp::LogSettings::Destination::LogDir,
                      fp::LogSettings::Destination::Webview};
  log.file_name = kLogFileName;
  log.max_file_size = 10'000'000;
  builder.plugin(fp::logging(std::move(log)));

  builder.plugin(fp::opener());
  builder.plugin(fp::deep_link());
  builder.plugin(fp::window_state({".window-state.json"}));
  builder.plugin(fp::updater());
  builder.plugin(fp::global_shortcut([](framework::AppHandle&, const std::string&) {}));
  builder.plugin(fp::dialog());
  builder.plugin(fp::process());
  fp::AutostartSettings autostart;
  autostart.launcher = fp::AutostartSettings::Launcher::LaunchAgent;
  autostart.app_name = "Tolva";
  builder.plugin(fp::autostart(std::move(autostart)));
}

void configure_builder(framework::Builder& builder, const std::vector<std::string>& args) {
  auto state = std::make_shared<shell::launch::LaunchUrl>();
  // The scan receives the whole list, program name included.
  state->url = shell::launch::scan_launch_url(args);
  builder.manage<shell::launch::LaunchUrl>(state);
  builder.manage<shell::quit::Hooks>(
      std::make_shared<shell::quit::Hooks>(shell::quit::Hooks{shell::window::show_main, shell::launch::deliver_urls}));
  builder.args(args);

  register_plugins(builder);

  builder.on_window_event(shell::window::on_window_event);
  builder.setup(setup_desktop);
  builder.invoke_handler(commands::commands);
}

// The pool is shut down last because stopping a capture may still need it. Its shutdown waits
// until the jobs already queued are done, and a job posted later runs on the poster's own thread.
void end_native_work() {
  commands::end_captures();
  shell::window::stop_window_state_saves();
  shell::quit::stop_teardown_timer();
  platform::background::shutdown();
}

void run() {
  shell::crash::install_panic_hook();
  framework::Builder builder;
  auto args = process_arguments();
  configure_builder(builder, args);

  framework::Context context = build_context_on_large_stack(config::generate_context);

  auto built = builder.build(std::move(context));
  if (!built) {
    fatal_start(built.error());
    return;
  }
  auto app = std::move(built.value());
  int code = app->run(shell::quit::on_run_event);
  end_native_work();
  app.reset();  // plugins go here: the single-instance name is released
  // The path has to be read while the toolkit's application object still exists, so before
  // end_toolkit().
  std::string program = QCoreApplication::applicationFilePath().toStdString();
  framework::end_toolkit();
  if (code == framework::kRestartExitCode) {
    // The old program name is dropped since relaunch_detached puts the new one in front: {"tolva",
    // "--x"} leaves {"--x"}. An empty list stays empty.
    std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    // From an install folder the relaunch goes through `current`, which an
    // update has just pointed at the new version.
    relaunch_detached(framework::updater::stable_program(program).string(), rest);
    // A restart counts as a normal end, so the internal restart code does not reach whoever
    // started the process.
    code = 0;
  }
  std::fflush(stdout);
  std::exit(code);
}

}  // namespace app_lib
