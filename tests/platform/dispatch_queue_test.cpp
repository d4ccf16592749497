// The serial queue on which stream samples are delivered.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/screen_capture.hpp"

namespace pf = app_lib::platform;
using namespace std::chrono_literals;

TEST(DispatchQueue, RunsTasksInOrderAndMayBeReleasedByItsOwnTask) {
  std::vector<int> seen;
  std::promise<void> done;
  {
    auto queue = std::make_shared<pf::DispatchQueue>("app.tolva.sck.samples");
    for (int i = 0; i < 100; ++i) queue->post([&seen, i] { seen.push_back(i); });
    // The last reference goes inside a task running on the queue itself.
    std::shared_ptr<pf::DispatchQueue> self = queue;
    queue.reset();
    auto* raw = self.get();
    raw->post([self = std::move(self), &done]() mutable {
      self.reset();
      done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(2s), std::future_status::ready);
  std::vector<int> want(100);
  for (int i = 0; i < 100; ++i) want[i] = i;
  EXPECT_EQ(seen, want);
}
