// The capture group of application commands: targets and thumbnails, and the
// native screen share.
#include "capture/macos/commands.hpp"
#include "commands/commands.hpp"

namespace app_lib::commands {

namespace {

Result<Reply> list_capture_targets(Call&) {
  return Reply(Json::parse(capture::macos::list_capture_targets()));
}

Result<Reply> get_capture_thumbnail(Call& c) {
  TOLVA_TRY_ARG(target_id, c.args.text("targetId"));
  auto url = capture::macos::get_capture_thumbnail(target_id);
  if (!url) return framework::make_error(url.error());
  return Reply(Json(std::move(url.value())));
}

constexpr Command kCaptureCommands[] = {
    {"list_capture_targets", Runs::Blocking, list_capture_targets},
    {"get_capture_thumbnail", Runs::Blocking, get_capture_thumbnail},
};

}  // namespace

std::span<const Command> capture_commands() { return kCaptureCommands; }

}  // namespace app_lib::commands
