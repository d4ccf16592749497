// The update-location probe on real folders, and the window-button geometry.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include "shell/title_bar/title_bar.hpp"
#include "shell/update_location/update_location.hpp"

namespace fs = std::filesystem;
namespace su = app_lib::shell::self_update;
namespace tb = app_lib::shell::title_bar;

namespace {

// Two separate pieces of shell code are checked here: the probe that tells whether the folder
// around the application can be written, and the arithmetic that places the window buttons. The
// probe tests work in a real temporary folder, made for each test that needs one and removed
// afterwards, and compare directory listings to show that no probe file stays behind. The geometry
// test uses FakeSurface, which keeps frames as numbers and counts writes, so that new positions
// and untouched windows can both be checked without a real window.
struct TempDir {
  TempDir() {
    std::string t = (fs::temp_directory_path() / "tolva-probe-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the writable buffer of a string.
    path = ::mkdtemp(t.data());
    // mkdtemp gives the folder mode 0700. A probe that runs under another user id has to be able
    // to pass through it.
    fs::permissions(path, fs::perms(0755));
  }
  ~TempDir() {
    std::error_code ec;
    // Entries cannot be removed from a folder without write permission, so a test that locked one
    // needs the owner's rights added back first. Links are skipped below because the change would
    // reach their target.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto& e : fs::recursive_directory_iterator(path, ec))
      if (e.is_directory(ec) && !e.is_symlink(ec))
        fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

std::string probe_name(pid_t pid) { return ".tolva-update-probe-" + std::to_string(pid); }

TEST(UpdateLocation, BundleIsTheThirdAncestorAndTheProbeDoesNotStay) {
  TempDir t;
  const fs::path apps = t.path / "Applications";
  fs::create_directories(apps / "Tolva.app" / "Contents" / "MacOS");
  // The executable is never created; its path is enough. Three steps up from app pass MacOS and
  // Contents and arrive at Tolva.app.
  auto r = su::update_location_for((apps / "Tolva.app/Contents/MacOS/app").string(), 4242);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->bundle, (apps / "Tolva.app").string());
  EXPECT_TRUE(r->replaceable);
  EXPECT_EQ(names(apps), std::vector<std::string>{"Tolva.app"});

  // A leftover probe of an earlier process with the same id is replaced and removed.
  std::ofstream(apps / probe_name(4242)) << "old";
  EXPECT_TRUE(su::update_location_for((apps / "Tolva.app/Contents/MacOS/app").string(), 4242)->replaceable);
  EXPECT_EQ(names(apps), std::vector<std::string>{"Tolva.app"});
}

TEST(UpdateLocation, ShallowPathsAndDisplayText) {
  auto shallow = su::update_location_for("/a/b", 1);
  ASSERT_FALSE(shallow.ok());
  EXPECT_EQ(shallow.error(), "not running from an app bundle");
  EXPECT_FALSE(su::update_location_for("/", 1).ok());

  // The ancestors of /a/b/c are /a/b, /a and /, so a third one just exists. /a/b runs out after /a
  // and /.
  auto root = su::update_location_for("/a/b/c", 1);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->bundle, "/");
  EXPECT_FALSE(root->replaceable);

  // The byte 0xff is not valid UTF-8, so the reported path shows U+FFFD in its place, which is the
  // three bytes EF BF BD.
  auto odd = su::update_location_for("/nonexistent-\xff/T.app/Contents/MacOS/app", 1);
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->bundle, "/nonexistent-\xEF\xBF\xBD/T.app");
  EXPECT_FALSE(odd->replaceable);
}

TEST(UpdateLocation, PlantedLinkIsNeverFollowed) {
  TempDir t;
  const fs::path elsewhere = t.path / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "victim") << "keep me";
  const fs::path folder = t.path / "apps";
  fs::create_directories(folder);
  // One link to an existing file, one dangling link where a file would be created.
  fs::create_symlink(elsewhere / "victim", folder / probe_name(100));
  fs::create_symlink(elsewhere / "created-through-link", folder / probe_name(101));

  // The folder still counts as writable with a link in the probe's place. Afterwards the links are
  // gone, the victim keeps its text and nothing was created behind the dangling one.
  EXPECT_TRUE(su::probe_folder(folder.string(), 100));
  EXPECT_TRUE(su::probe_folder(folder.string(), 101));
  std::ifstream in(elsewhere / "victim");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "keep me");
  EXPECT_EQ(names(elsewhere), std::vector<std::string>{"victim"});
  EXPECT_TRUE(names(folder).empty());
}

// Runs the probe as an unprivileged user (root writes anywhere).
bool probe_as_nobody(const fs::path& folder, pid_t pid) {
  if (::geteuid() != 0) return su::probe_folder(folder.string(), pid);
  // Giving up root cannot be undone, so only a child process does it and the test itself keeps its
  // rights.
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. Exit code 2
    // means the switch failed, 1 a writable folder and 0 one that is not.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(su::probe_folder(folder.string(), pid) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Without this check a failed switch or a crash would read as "not writable" and let the locked
  // case pass.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(UpdateLocation, UnwritableFolderIsNotReplaceableAndStaysUntouched) {
  TempDir t;
  const fs::path folder = t.path / "locked";
  fs::create_directories(folder);
  std::ofstream(folder / "Tolva.app") << "x";
  fs::permissions(folder, fs::perms(0555));
  EXPECT_FALSE(probe_as_nobody(folder, 7));
  EXPECT_EQ(names(folder), std::vector<std::string>{"Tolva.app"});
  // The same folder made writable is replaceable.
  fs::permissions(folder, fs::perms(0777));
  // For a run as root the child is neither owner nor in the group, so it needs the write bit for
  // others; 0755 would still shut it out.
  EXPECT_TRUE(probe_as_nobody(folder, 7));
  EXPECT_EQ(names(folder), std::vector<std::string>{"Tolva.app"});
}

// A window's buttons as plain numbers.
struct FakeSurface : tb::Surface {
  bool full = false;
  std::map<int, tb::Frame> buttons{
      {tb::Close, {7, 6, 14, 16}}, {tb::Minimize, {27, 6, 14, 16}}, {tb::Zoom, {47, 6, 14, 16}}};
  // y counts upwards from the bottom of the window: the strip starts at 572, is 28 high and ends
  // at the window height, 600.
  std::optional<tb::Frame> box = tb::Frame{0, 572, 800, 28};
  double height = 600;
  int changes = 0;

  bool fullscreen() const override { return full; }
  std::optional<tb::Frame> button(tb::Button b) const override {
    auto it = buttons.find(b);
    return it == buttons.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<tb::Frame> container() const override { return box; }
  double window_height() const override { return height; }
  // Every write is counted, even one that stores the value already there, so zero changes means
  // that nothing was set.
  void set_container(const tb::Frame& f) override { box = f, ++changes; }
  void set_button_origin(tb::Button b, double x, double y) override { buttons[b].x = x, buttons[b].y = y, ++changes; }
};

TEST(TitleBar, Geometry) {
  FakeSurface s;
  // The buttons stay 20 apart from the new start: 12, 32 and 52.
  auto end = tb::apply(s, 12, 20);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 68);
  EXPECT_EQ(s.buttons[tb::Close].x, 12);
  EXPECT_EQ(s.buttons[tb::Minimize].x, 32);
  EXPECT_EQ(s.buttons[tb::Zoom].x, 52);
  // The strip is twice the centre line, 2 * 20 = 40, so its lower edge is 600 - 40 = 560. A
  // 16-high button centred in it sits at (40 - 16) / 2 = 12.
  for (auto& [k, f] : s.buttons) EXPECT_EQ(f.y, 12);
  EXPECT_EQ(s.box->height, 40);
  EXPECT_EQ(s.box->y, 560);
  EXPECT_EQ(s.box->width, 800);

  // The button height wins over a low centre line; a NaN centre keeps it too.
  FakeSurface low;
  EXPECT_EQ(*tb::apply(low, 12, 5), 68);
  // Twice the centre line is only 10, less than the button's 16, so the strip is 16 high. The
  // buttons still follow the centre line: 5 - 16 / 2 = -3.
  EXPECT_EQ(low.box->height, 16);
  EXPECT_EQ(low.buttons[tb::Close].y, -3);
  FakeSurface nan;
  EXPECT_TRUE(tb::apply(nan, 0, std::nan("")));
  EXPECT_EQ(nan.box->height, 16);

  // Full screen, a missing button or container: left alone.
  FakeSurface full;
  full.full = true;
  FakeSurface no_zoom;
  no_zoom.buttons.erase(tb::Zoom);
  FakeSurface no_box;
  no_box.box.reset();
  for (FakeSurface* f : {&full, &no_zoom, &no_box}) {
    EXPECT_FALSE(tb::apply(*f, 12, 20));
    // Close and minimize are present even in no_zoom, so zero changes also shows that no button
    // was moved before the missing one was noticed.
    EXPECT_EQ(f->changes, 0);
  }
}

}  // namespace
