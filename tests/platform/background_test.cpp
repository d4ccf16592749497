// The platform's workers: blocking jobs run side by side (one never waits
// behind another), shutdown runs what is queued and joins every worker, and a
// job posted after it runs on the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/background.hpp"

namespace background = app_lib::platform::background;
using namespace std::chrono_literals;

TEST(PlatformWork, BlockingJobsRunSideBySideAndShutdownJoinsThem) {
  // Each job waits for the next one to start: with a single worker, or with a
  // job queued behind a busy one, this never finishes.
  // A worker that has gone idle first: the jobs below must not all queue up
  // for it.
  std::promise<void> warm;
  background::post([&] { warm.set_value(); });
  ASSERT_EQ(warm.get_future().wait_for(30s), std::future_status::ready);
  std::this_thread::yield();

  constexpr int kJobs = 4;
  std::promise<void> started[kJobs];
  std::shared_future<void> seen[kJobs];
  for (int i = 0; i < kJobs; ++i) seen[i] = started[i].get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < kJobs; ++i) {
    background::post([&, i] {
      started[i].set_value();
      if (i + 1 < kJobs) seen[i + 1].wait();
      done.fetch_add(1);
    });
  }
  // The last one to start lets the chain finish; shutdown waits for all.
  for (int i = 0; i < kJobs; ++i)
    ASSERT_EQ(seen[i].wait_for(30s), std::future_status::ready) << "job " << i << " never started";
  background::shutdown();
  EXPECT_EQ(done.load(), kJobs);

  // After shutdown a job runs at once, on the caller's thread.
  std::thread::id ran_on;
  background::post([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}
