/*
 * Routes a call from the page to its command body and makes sure the outcome reaches the resolver.
 * The dispatcher looks the name up across four groups of static tables, then either runs the body
 * inline or moves the whole request into a task for the async runtime or its blocking pool. Both
 * paths meet in one runner, which builds the argument reader, calls the body and turns a result,
 * an error or an exception into an answer. The system group's own bodies are here too.
 */
#include "commands/commands.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "framework/log.hpp"
#include "platform/permission.hpp"
#include "shell/launch/launch.hpp"
#include "shell/logging/logging.hpp"
#include "shell/quit/quit.hpp"
#include "shell/window/window.hpp"

namespace app_lib::commands {

namespace {

constexpr std::string_view kTarget = "app_lib::commands";

// Binding a reference needs just the address, so it may name an object defined further down. The
// value is read when a command runs, after static initialisation.
const Reply& kNull = kNullReply;

// ---- system commands

Result<Reply> quit_now(Call& c) {
  shell::quit::quit_now(c.app());
  return kNull;
}

Result<Reply> frontend_log(Call& c) {
  TOLVA_TRY(level, c.args.text("level"));
  TOLVA_TRY(message, c.args.text("message"));
  shell::logging::frontend_log(level, message);
  return kNull;
}

Result<Reply> set_keep_awake(Call& c) {
  TOLVA_TRY(level, c.args.text("level"));
  (void)level;  // nothing keeps the machine awake on this platform
  return kNull;
}

Result<Reply> take_launch_url(Call& c) {
  auto state = c.app().state_of<shell::launch::LaunchUrl>();
  // No registered LaunchUrl state gives the same null answer as no URL, not an error.
  if (!state) return kNull;
  auto url = shell::launch::take_launch_url(*state);
  return url ? Reply(Json(*url)) : kNull;
}

Result<Reply> set_unread_badge(Call& c) {
  TOLVA_TRY(count, c.args.u32("count"));
  (void)count;  // no badge on this platform
  return kNull;
}

Result<Reply> set_close_to_tray(Call& c) {
  TOLVA_TRY(enabled, c.args.boolean("enabled"));
  shell::window::set_close_to_tray(enabled);
  return kNull;
}

Result<Reply> get_system_idle_ms(Call&) {
  return framework::make_error("System idle tracking is not supported on this platform.");
}

Result<Reply> set_stream_watchers(Call& c) {
  TOLVA_TRY(count, c.args.u32("count"));
  TOLVA_TRY(mid, c.args.opt_u32("midDemand"));
  TOLVA_TRY(low, c.args.opt_u32("lowDemand"));
  (void)mid;
  (void)low;
  // Relaxed order is enough because the number stands alone: no other data is published with it.
  STREAM_WATCHERS.store(count, std::memory_order_relaxed);
  return kNull;
}

Result<Reply> notify_viewer_joined(Call&) {
  // A flag, not a counter: two viewers joining before it is read leave one request.
  RAMP_REARM_REQUESTED.store(true, std::memory_order_relaxed);
  return kNull;
}

Result<Reply> request_screen_permission(Call&) { return Reply(Json(platform::request_screen_capture_access())); }

Result<Reply> preflight_screen_permission(Call&) { return Reply(Json(platform::preflight_screen_capture_access())); }

// Sorted by name length, then by name: the lookup compares lengths first.
constexpr Command kTable[] = {
    {"quit_now", Runs::Sync, quit_now},
    {"frontend_log", Runs::Sync, frontend_log},
    {"set_keep_awake", Runs::Sync, set_keep_awake},
    {"take_launch_url", Runs::Sync, take_launch_url},
    {"set_unread_badge", Runs::Sync, set_unread_badge},
    {"set_close_to_tray", Runs::Sync, set_close_to_tray},
    {"get_system_idle_ms", Runs::Sync, get_system_idle_ms},
    {"set_stream_watchers", Runs::Sync, set_stream_watchers},
    {"notify_viewer_joined", Runs::Sync, notify_viewer_joined},
    {"request_screen_permission", Runs::Sync, request_screen_permission},
    {"preflight_screen_permission", Runs::Sync, preflight_screen_permission},
};

}  // namespace

const Reply kNullReply = Json(nullptr);

void answer(framework::Invoke& inv, Result<Reply> result) {
  if (!result) {
    inv.resolver->reject(result.error());
    return;
  }
  // The result was taken by value, so its contents can be moved out. A Reply has two alternatives,
  // so what is not Bytes must be Json.
  if (auto* bytes = std::get_if<framework::Bytes>(&result.value()))
    inv.resolver->resolve_raw(std::move(*bytes));
  else
    inv.resolver->resolve(std::move(std::get<Json>(result.value())));
}

void run_command(const Command& cmd, framework::Invoke& inv) {
  // A raw body has no JSON, so the argument reader gets a null payload; the body reads bytes and
  // headers from the invoke itself.
  const Json* payload = inv.body.raw ? nullptr : &inv.body.json;
  Args args(inv.command, payload, inv.body.json_text);
  Call call{inv, args};
  // A body that throws fails its own call; the process and later calls go on.
  std::optional<std::string> thrown;
  // Answering happens inside the try as well. If it throws after the resolver has taken an answer,
  // the reject below is ignored, because a resolver answers once.
  try {
    answer(inv, cmd.body(call));
    return;
  } catch (const std::exception& e) {
    thrown = fmt::format("command {} failed: {}", cmd.name, e.what());
  } catch (...) {
    thrown = fmt::format("command {} failed", cmd.name);
  }
  framework::log::error(kTarget, *thrown);
  inv.resolver->reject(*thrown);
}

std::span<const Command> system_commands() { return kTable; }

const Command* find_command(std::string_view name) {
  // The bounds are the lengths of the shortest and longest names in the tables: quit_now has 8
  // characters and disable_native_capture_preview 30. A command outside this range would never be
  // found unless they are widened.
  if (name.size() < 8 || name.size() > 30) return nullptr;
  // A linear scan in this group order, so the first entry wins if two share a name.
  for (auto group : {system_commands(), shell_commands(), capture_commands(), clip_commands()})
    for (const auto& c : group)
      if (c.name.size() == name.size() && c.name == name) return &c;
  return nullptr;
}

bool commands(framework::Invoke& invoke) {
  const Command* cmd = find_command(invoke.command);
  // The invoke is still untouched here, so the framework can answer it.
  if (!cmd) return false;
  if (cmd->runs == Runs::Sync) {
    run_command(*cmd, invoke);
    return true;
  }
  // Read before the move below, which hands the request to the task. The task keeps cmd as a plain
  // pointer, which holds because the tables have static storage.
  framework::AppHandle* app = invoke.app;
  auto task = [cmd, inv = std::move(invoke)]() mutable { run_command(*cmd, inv); };
  if (cmd->runs == Runs::Blocking)
    app->spawn_blocking(std::move(task));
  else
    app->spawn(std::move(task));
  return true;
}

}  // namespace app_lib::commands
