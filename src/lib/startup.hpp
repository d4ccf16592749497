// Process start-up: panic hook, builder, launch URL, plugins, hooks, the
// generated configuration on its own thread, build, event loop.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/framework.hpp"

namespace app_lib {

// The log file's name in the log folder, without its ".log" ending.
inline constexpr const char* kLogFileName = "tolva";

// The start-up routine. Returns only after a fatal start (the process then
// ends with a failure status); otherwise the process ends from inside it with
// the code the event loop ended with.
void run();

// The plugins start-up registers, in order (for the application builder).
void register_plugins(framework::Builder& builder);

// The arguments of this process, argv[0] included, from the kernel's copy
// (so bytes that are not UTF-8 survive).
std::vector<std::string> process_arguments();

// Steps between the builder and the configuration: launch URL, plugins in
// order, window-event listener, setup hook, dispatcher.
void configure_builder(framework::Builder& builder, const std::vector<std::string>& args);

// Builds the generated configuration with `generate` on a thread with an
// 8 MiB stack. A panic there ends the process with exit code 101.
framework::Context build_context_on_large_stack(std::function<framework::Context()> generate);

// The fatal start for a build error whose text is `error`.
void fatal_start(const std::string& error);

// Text printed to standard error by the fatal start.
std::string fatal_start_message(const std::string& error);

// After the event loop, before the application object goes: stops a running
// screen share (video and audio) and waits for its threads, drops the preview
// channel and the capture threads' link to the application, ends the window
// state saver and the teardown timer, and joins the platform's workers. No
// thread of ours is left running when the process ends.
void end_native_work();

// The setup hook (menu, tray, notifications, start-up lines).
framework::Result<void> setup_desktop(framework::AppHandle& app);

}  // namespace app_lib
