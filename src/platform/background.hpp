// One-off blocking work of the platform layer (X11 content queries,
// screenshots, stream stops) and the completion handlers it calls. Jobs run
// on a small pool of joinable worker threads owned here, never on detached
// threads, so the process can wait for them before it ends.
#pragma once

#include <functional>

namespace app_lib::platform::background {

// Runs the job on an idle worker, starting one (up to a fixed number) when
// none is idle; beyond that the job waits its turn. After shutdown() the job
// runs on the calling thread.
void post(std::function<void()> job);

// Runs what is queued, then joins every worker. Called once the program's
// event loop has ended; later posts run inline.
void shutdown();

}  // namespace app_lib::platform::background
