// The IPC command dispatcher: every application command the page may call,
// its arguments, whether it runs inline or on the async runtime, and its body.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <variant>

#include "capture/state.hpp"
#include "commands/args.hpp"
#include "framework/framework.hpp"

namespace app_lib::commands {

// Written inline by command bodies; read by the capture loop.
using capture::RAMP_REARM_REQUESTED;
using capture::STREAM_WATCHERS;

// What a body answers: JSON (null for none) or raw bytes.
using Reply = std::variant<Json, framework::Bytes>;

struct Call {
  framework::Invoke& invoke;
  const Args& args;
  framework::AppHandle& app() const { return *invoke.app; }
};

using Body = Result<Reply> (*)(Call&);

enum class Runs { Sync, Async, Blocking };

struct Command {
  std::string_view name;
  Runs runs;
  Body body;
};

// The commands this build serves, by group. Each group lives in its own file.
std::span<const Command> system_commands();   // commands.cpp
std::span<const Command> shell_commands();    // shell_commands.cpp
std::span<const Command> capture_commands();  // capture_commands.cpp
std::span<const Command> clip_commands();     // clip_commands.cpp

// Helpers for bodies in every group.
extern const Reply kNullReply;
void answer(framework::Invoke& invoke, Result<Reply> result);

// Reads the arguments, runs the body and answers the call. A body that throws
// is answered with the error "command {name} failed: {what}" (logged at Error).
void run_command(const Command& cmd, framework::Invoke& invoke);

// At exit, before the application object goes: stops a running video and
// audio capture and waits for their threads, drops the preview channel and
// cuts the capture threads' link to the application.
void end_captures();

// Finds a command by exact name (nothing for an unknown one).
const Command* find_command(std::string_view name);

// The dispatcher registered with the framework. False: not handled (the
// framework then answers "Command {name} not found").
bool commands(framework::Invoke& invoke);

}  // namespace app_lib::commands
