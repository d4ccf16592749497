// Capture state, capture handle and generations.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capture/handle.hpp"
#include "capture/state.hpp"
#include "capture/stats.hpp"

namespace cap = app_lib::capture;
using cap::CaptureKind;
using cap::handle::CaptureHandle;
using namespace std::chrono_literals;

namespace {

// Names of this process's threads.
std::vector<std::string> thread_names() {
  // A thread that exits between the listing and the open leaves its name empty; the entry is still
  // added and simply matches none of the names looked for.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// Compares whole names, so "capture-stop" does not match a thread called "capture-stop-dr".
// Callers must pass the name as the kernel stores it, cut to its limit.
bool has_thread(const std::string& name) {
  auto names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Polls `done` for up to 10 s (a loaded machine may take a while to run a new thread).
template <class F>
bool eventually(F done) {
  // 2000 rounds of 5 ms make up the 10 s, without the time that `done` itself takes.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, so that a condition which came true during the final sleep still counts.
  return done();
}

// A capture thread that ends only after it saw its flag and `release` is set.
struct FakeCapture {
  // Both flags are shared pointers because the thread may still run after the FakeCapture is gone,
  // for example when an expectation about its end fails.
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  CaptureHandle start() {
    auto stop = cap::handle::make_stop_flag();
    // Copies the pointers into the lambda instead of capturing `this`, so the thread does not
    // depend on the lifetime of the FakeCapture.
    std::thread t([stop, release = release, ended = ended] {
      while (!stop->load()) std::this_thread::sleep_for(1ms);
      while (!release->load()) std::this_thread::sleep_for(1ms);
      // The delay keeps `ended` false for a while after the release, so a stop that returned
      // without joining would be caught by a check of `ended`.
      std::this_thread::sleep_for(20ms);  // teardown
      ended->store(true);
    });
    // The handle takes over the thread. A std::thread destroyed while still joinable ends the
    // process, so joining is now the handle's duty.
    return CaptureHandle(stop, std::move(t));
  }
};

// Throws out of a `with` callback, which leaves the guard marked, and swallows the exception so
// that the test can go on. The callback does not touch the value, so whatever was stored before
// stays in place.
template <class T>
void mark(cap::Guarded<T>& g) {
  try {
    g.with([](T&, bool) { throw std::runtime_error("fails while holding the lock"); });
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

// `release` stays false at first, so the capture thread cannot end and the joining thread must
// stay alive. That makes both the check of `ended` and the search for "capture-stop" free of
// races.
TEST(CaptureHandle, StopAsyncReturnsAtOnceAndJoinsOnCaptureStop) {
  FakeCapture capture;
  CaptureHandle h = capture.start();
  // Fetched before the move, because the handle is given up by stop_async.
  auto flag = h.stop_flag();
  std::move(h).stop_async();
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(capture.ended->load());
  EXPECT_TRUE(eventually([] { return has_thread("capture-stop"); }));
  capture.release->store(true);
  EXPECT_TRUE(eventually([&] { return capture.ended->load(); }));
}

// With `release` set in advance, just the stop flag and the 20 ms teardown hold the thread back.
// `ended` is read without polling, since the blocking stop has to return after the thread's end.
TEST(CaptureHandle, StopBlockingWaitsForTheThreadsTeardown) {
  FakeCapture capture;
  capture.release->store(true);
  CaptureHandle h = capture.start();
  std::move(h).stop_blocking();
  EXPECT_TRUE(capture.ended->load());
}

TEST(CaptureHandle, DroppedHandleStopsItsThreadOnCaptureStopDrop) {
  FakeCapture capture;
  // Declared outside the block so that the flag can still be read after the handle is destroyed.
  auto stop = std::shared_ptr<std::atomic<bool>>();
  {
    CaptureHandle h = capture.start();
    stop = h.stop_flag();
  }
  // Not polled: the destructor itself has to raise the flag, before any joining starts.
  EXPECT_TRUE(stop->load());
  // Linux keeps 15 bytes of a thread's name.
  EXPECT_TRUE(eventually([] { return has_thread("capture-stop-dr"); }));
  capture.release->store(true);
  // Waits for both, because the capture thread stores `ended` shortly before it exits and the
  // joining thread goes away a little later still.
  EXPECT_TRUE(eventually([&] { return capture.ended->load() && !has_thread("capture-stop-dr"); }));
}

TEST(CaptureState, StartingAgainStopsThePreviousCaptureAndStopsAreNoOpsWhenEmpty) {
  EXPECT_FALSE(cap::take_handle(CaptureKind::Video).has_value());
  FakeCapture first, second;
  // Both captures are released up front, so their threads end as soon as their stop flags are
  // raised and no join has to wait for the test.
  first.release->store(true);
  second.release->store(true);
  CaptureHandle a = first.start();
  auto a_flag = a.stop_flag();
  cap::store_handle(CaptureKind::Video, std::move(a));
  // The slot is occupied at this point; storing the second handle must raise the first one's flag,
  // which `a_flag` shows.
  cap::store_handle(CaptureKind::Video, second.start());
  EXPECT_TRUE(a_flag->load());
  auto taken = cap::take_handle(CaptureKind::Video);
  ASSERT_TRUE(taken.has_value());
  // The handle taken is the second one, and taking it out must not stop it: its flag is still down
  // until stop_blocking.
  EXPECT_FALSE(taken->stop_flag()->load());
  std::move(*taken).stop_blocking();
  EXPECT_TRUE(second.ended->load());
  EXPECT_FALSE(cap::take_handle(CaptureKind::Video).has_value());
  EXPECT_FALSE(cap::take_handle(CaptureKind::Audio).has_value());
}

// An error is tied to its kind and generation. Reading it twice shows that a read does not consume
// it, and starting audio shows that just a new start of the same kind clears it.
TEST(CaptureState, ErrorsStayUntilTheNextStartOfTheSameKind) {
  uint64_t g = cap::begin_generation(CaptureKind::Video);
  EXPECT_TRUE(cap::store_error(CaptureKind::Video, g, "capture source never delivered a frame"));
  EXPECT_EQ(cap::read_error(CaptureKind::Video), "capture source never delivered a frame");
  EXPECT_EQ(cap::read_error(CaptureKind::Video), "capture source never delivered a frame");
  EXPECT_FALSE(cap::read_error(CaptureKind::Audio).has_value());
  cap::begin_generation(CaptureKind::Audio);
  EXPECT_TRUE(cap::read_error(CaptureKind::Video).has_value());
  cap::begin_generation(CaptureKind::Video);
  EXPECT_FALSE(cap::read_error(CaptureKind::Video).has_value());
}

TEST(CaptureState, AReplacedCaptureCannotOverwriteTheNewOnesState) {
  uint64_t old_gen = cap::begin_generation(CaptureKind::Video);
  cap::stats::NATIVE_STATS.set_active(old_gen);
  // This second start makes `old_gen` stale; from here on, calls that carry it have to be refused.
  uint64_t new_gen = cap::begin_generation(CaptureKind::Video);
  EXPECT_FALSE(cap::is_current(CaptureKind::Video, old_gen));

  // The old thread ends with an error after the new start.
  EXPECT_FALSE(cap::store_error(CaptureKind::Video, old_gen, "stale"));
  EXPECT_FALSE(cap::read_error(CaptureKind::Video).has_value());

  // The new capture becomes active; the old one ending must not clear that,
  // and a late set-up of the old one must not take the flag over.
  cap::stats::NATIVE_STATS.set_active(new_gen);
  cap::stats::NATIVE_STATS.clear_active(old_gen);
  EXPECT_TRUE(cap::stats::NATIVE_STATS.active());
  // If this late call took the flag over, the next clear with `new_gen` would be ignored, as the
  // one with `old_gen` was above, and active() would stay true.
  cap::stats::NATIVE_STATS.set_active(old_gen);
  cap::stats::NATIVE_STATS.clear_active(new_gen);
  EXPECT_FALSE(cap::stats::NATIVE_STATS.active());

  // The current capture's own failure is stored.
  EXPECT_TRUE(cap::store_error(CaptureKind::Video, new_gen, "Capture thread panicked: boom"));
  EXPECT_EQ(cap::read_error(CaptureKind::Video), "Capture thread panicked: boom");
}

TEST(CaptureState, MarkedGlobalsFollowTheirRules) {
  uint64_t g = cap::begin_generation(CaptureKind::Audio);
  // An assertion, because the rest of the test needs a stored text that the mark can then hide.
  ASSERT_TRUE(cap::store_error(CaptureKind::Audio, g, "audio channel closed"));
  mark(cap::AUDIO_CAPTURE_ERROR);
  EXPECT_TRUE(cap::AUDIO_CAPTURE_ERROR.marked());
  // Read as null, not cleared by a start, not written by the thread.
  EXPECT_FALSE(cap::read_error(CaptureKind::Audio).has_value());
  uint64_t g2 = cap::begin_generation(CaptureKind::Audio);
  // `g2` is the current generation, so the refusal comes from the mark and not from a stale
  // number.
  EXPECT_FALSE(cap::store_error(CaptureKind::Audio, g2, "new"));
  // Looks into the guard directly: the old text is still there, so read_error hid it rather than
  // lost it. `with` keeps working on a marked guard.
  cap::AUDIO_CAPTURE_ERROR.with([](std::optional<std::string>& v, bool) { EXPECT_EQ(v, "audio channel closed"); });

  // Swap requests and handle slots proceed as if unmarked.
  mark(cap::AUDIO_SWAP_REQUEST);
  cap::set_swap_request(CaptureKind::Audio, "window:9");
  EXPECT_EQ(cap::take_swap_request(CaptureKind::Audio), "window:9");
  EXPECT_FALSE(cap::take_swap_request(CaptureKind::Audio).has_value());
}

namespace {
// A channel that accepts whatever it is sent. The tests look at who owns it, not at what it
// receives.
struct Channel : cap::PreviewChannel {
  bool send(std::span<const uint8_t>) override { return true; }
};
}  // namespace

TEST(CaptureState, PreviewChannelKeepsTheLastOneAndMarkedReleasesTheNew) {
  auto first = std::make_shared<Channel>();
  auto second = std::make_shared<Channel>();
  // Watches the channel without owning it. After the move below the global holds the last
  // reference, so expiry proves that the replacement released it.
  std::weak_ptr<Channel> first_weak = first;
  cap::enable_preview(std::move(first));
  cap::enable_preview(second);
  EXPECT_TRUE(first_weak.expired());
  EXPECT_EQ(cap::preview_channel(), second);
  EXPECT_TRUE(cap::PREVIEW_ACTIVE.load());
  // Enabling the preview raises the keyframe request. take_request reports it once and clears it,
  // hence true and then false.
  EXPECT_TRUE(cap::take_request(cap::PREVIEW_FORCE_KEYFRAME));
  EXPECT_FALSE(cap::take_request(cap::PREVIEW_FORCE_KEYFRAME));
  // The second call finds no channel and must change nothing.
  cap::disable_preview();
  cap::disable_preview();
  EXPECT_FALSE(cap::PREVIEW_ACTIVE.load());
  EXPECT_EQ(cap::preview_channel(), nullptr);

  // With the slot marked, enable_preview drops the new channel instead of keeping it, yet still
  // raises the active flag and the keyframe request.
  mark(cap::PREVIEW_CHANNEL);
  auto third = std::make_shared<Channel>();
  std::weak_ptr<Channel> third_weak = third;
  cap::enable_preview(std::move(third));
  EXPECT_TRUE(third_weak.expired());
  EXPECT_TRUE(cap::PREVIEW_ACTIVE.load());
  EXPECT_TRUE(cap::PREVIEW_FORCE_KEYFRAME.load());
}

TEST(CaptureState, RequestsAndWatcherCountOutliveCaptures) {
  // The count starts at the largest 32-bit value, not at 0. The check holds as long as nothing in
  // this process has stored a count before.
  EXPECT_EQ(cap::STREAM_WATCHERS.load(), 4294967295u);
  // Set before the generation begins, to show that a start clears neither the request nor the
  // watcher count.
  cap::RAMP_REARM_REQUESTED.store(true);  // viewer joined while nothing runs
  cap::STREAM_WATCHERS.store(0);
  uint64_t g = cap::begin_generation(CaptureKind::Video);
  (void)g;
  EXPECT_EQ(cap::STREAM_WATCHERS.load(), 0u);
  EXPECT_TRUE(cap::take_request(cap::RAMP_REARM_REQUESTED));
  EXPECT_FALSE(cap::take_request(cap::RAMP_REARM_REQUESTED));
}
