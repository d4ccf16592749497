// Where the running bundle is and whether an update could replace it: a
// probe file is created next to the bundle and removed again.
#pragma once

#include <string>
#include <sys/types.h>

#include "framework/framework.hpp"

namespace app_lib::shell::self_update {

struct UpdateLocation {
  std::string bundle;  // display text (invalid UTF-8 replaced)
  bool replaceable = false;
};

// The command: the running executable's bundle, probed.
framework::Result<UpdateLocation> update_location();

// The same for a given executable path and process id.
framework::Result<UpdateLocation> update_location_for(const std::string& executable, pid_t pid);

// Creates the probe file exclusively without following a link (a leftover
// regular file or link of that name is unlinked first), closes it, then
// unlinks the path. True when the file could be created.
bool probe_folder(const std::string& folder, pid_t pid);

}  // namespace app_lib::shell::self_update
