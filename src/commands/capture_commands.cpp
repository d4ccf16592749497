// The capture group of application commands.
#include "commands/commands.hpp"

namespace app_lib::commands {

std::span<const Command> capture_commands() { return {}; }

}  // namespace app_lib::commands
