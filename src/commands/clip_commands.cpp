// The clip commands: raw MP4 bytes in (with their arguments in headers), raw
// MP4 bytes out. Both run on the async runtime.
#include "capture/clips/clip_commands.hpp"
#include "commands/commands.hpp"

namespace app_lib::commands {

namespace {

namespace clips = app_lib::capture::clips;

template <auto Request>
Result<Reply> clip_command(Call& c) {
  const auto& body = c.invoke.body;
  if (!body.raw) return framework::make_error("expected a raw body");
  clips::Headers headers;
  for (const auto& [name, value] : body.headers) headers.set(name, value);
  auto out = Request(body.bytes, headers);
  if (!out) return framework::make_error(out.error());
  return Reply(std::move(out.value()));
}

constexpr Command kClipCommands[] = {
    {"trim_clip", Runs::Async, clip_command<clips::trim_clip_request>},
    {"mix_clip_audio", Runs::Async, clip_command<clips::mix_clip_audio_request>},
};

}  // namespace

std::span<const Command> clip_commands() { return kClipCommands; }

}  // namespace app_lib::commands
