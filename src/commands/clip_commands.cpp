// The clip group of application commands.
#include "commands/commands.hpp"

namespace app_lib::commands {

std::span<const Command> clip_commands() { return {}; }

}  // namespace app_lib::commands
