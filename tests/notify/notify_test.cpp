// Notification URL, request identifiers, avatar names, data URLs and the
// private avatar folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "framework/testing/fake_app.hpp"
#include "notify/commands.hpp"

namespace fs = std::filesystem;
namespace nc = app_lib::notify::commands;

namespace {

// Encoding works on bytes, not characters: letters, digits and "-._~" stay, and the rest become a
// percent sign with two uppercase hex digits, so the two bytes of an accented letter give
// "%C3%A9". No context means no query at all, while an empty one keeps "?context=". The case with
// a zero byte gives its length explicitly, since it would otherwise end there.
TEST(NotificationUrl, PercentEncodesTheContext) {
  struct {
    std::optional<std::string> context;
    std::string url;
  } cases[] = {
      {std::nullopt, "tolva://notification"},
      {"", "tolva://notification?context="},
      {"a b&c", "tolva://notification?context=a%20b%26c"},
      {"\xc3\xa9", "tolva://notification?context=%C3%A9"},
      {"AZaz09-._~", "tolva://notification?context=AZaz09-._~"},
      {"{\"k\":\"/?#%+\"}", "tolva://notification?context=%7B%22k%22%3A%22%2F%3F%23%25%2B%22%7D"},
      {std::string("\0\xff", 2), "tolva://notification?context=%00%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(nc::notification_url(c.context), c.url);
}

// Only untagged requests use up a number, so the tagged calls in between leave no gap. An empty
// tag is still a tag and is returned as it is. Starting at 0 requires that nothing in this process
// asked for an untagged identifier earlier.
TEST(RequestIdentifier, TagOrNextUntaggedNumber) {
  EXPECT_EQ(nc::request_identifier(std::nullopt), "tolva-0");
  EXPECT_EQ(nc::request_identifier(std::string("dm:42")), "dm:42");
  EXPECT_EQ(nc::request_identifier(std::nullopt), "tolva-1");
  EXPECT_EQ(nc::request_identifier(std::string("")), "");
  EXPECT_EQ(nc::request_identifier(std::nullopt), "tolva-2");
}

// A missing key hashes like the key "avatar", but an empty key has a hash of its own. The type is
// matched exactly, case included, and anything not recognised gets ".jpg", so "IMAGE/PNG" does not
// become ".png".
TEST(AvatarName, HashOfTheKeyAndExtensionOfTheType) {
  struct {
    std::optional<std::string> key;
    std::string mime, name;
  } cases[] = {
      {std::nullopt, "image/png", "tolva_avatar_dfe2526362bc3224.png"},
      {"", "image/gif", "tolva_avatar_cbf29ce484222325.gif"},
      {"avatar", "image/webp", "tolva_avatar_dfe2526362bc3224.webp"},
      {"a", "image/bmp", "tolva_avatar_af63dc4c8601ec8c.bmp"},
      {"a", "image/jpeg", "tolva_avatar_af63dc4c8601ec8c.jpg"},
      {"a", "IMAGE/PNG", "tolva_avatar_af63dc4c8601ec8c.jpg"},
      {"a", "", "tolva_avatar_af63dc4c8601ec8c.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(nc::avatar_file_name(c.key, c.mime), c.name);
}

// The payload must be the one canonical encoding of its bytes. In "aGl=" three characters carry 18
// bits for two bytes, and the last, l, has the value 37, whose low two bits are 01 instead of 00,
// so it is refused; k is 36 and passes.
TEST(DataUrl, OnlyStandardPaddedBase64WithAMimeHeader) {
  struct {
    const char* text;
    // No value in both means the text must be refused. An empty string is a real result: a missing
    // type or an empty payload is accepted.
    std::optional<std::string> mime, bytes;
  } cases[] = {
      {"data:image/png;base64,aGk=", "image/png", "hi"},
      {"data:;base64,aGk=", "", "hi"},
      {"data:image/png;base64,", "image/png", ""},
      {"data:a;base64,aGk=,x", std::nullopt, std::nullopt},        // the payload holds a comma
      {"data:image/png;base64,aGk", std::nullopt, std::nullopt},   // padding missing
      {"data:image/png;base64,aGl=", std::nullopt, std::nullopt},  // bits left over
      {"data:image/png;base64,-_8=", std::nullopt, std::nullopt},  // URL-safe alphabet
      {"data:image/png;base64,+/8=", "image/png", "\xfb\xff"},
      {"data:image/png;base64,aG k=", std::nullopt, std::nullopt},
      {"data:image/png,aGk=", std::nullopt, std::nullopt},
      {"data:base64,aGk=", std::nullopt, std::nullopt},
      {"data:image/png;base64aGk=", std::nullopt, std::nullopt},
      {"DATA:image/png;base64,aGk=", std::nullopt, std::nullopt},
      {"image/png;base64,aGk=", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = nc::parse_data_url(c.text);
    // Stops the test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(r.has_value(), c.mime.has_value()) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->mime, *c.mime);
    EXPECT_EQ(std::string(r->bytes.begin(), r->bytes.end()), *c.bytes) << c.text;
  }
}

struct TempDir {
  TempDir() {
    // mkdtemp writes the final name over the X characters, so it needs a modifiable buffer.
    std::string t = (fs::temp_directory_path() / "tolva-notify-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Uses lstat so that a link reports its own mode and not its target's. The zeroed struct makes a
// failed call give 0, which cannot pass for 0700.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(AvatarFolder, PrivateUnderTheRuntimeOrCacheFolder) {
  TempDir t;
  framework::testing::FakeApp app;
  app.context_.identifier = "app.tolva.client";
  app.paths_.cache_dir = t.path / "cache" / "app.tolva.client";

  ::setenv("XDG_RUNTIME_DIR", (t.path / "run").c_str(), 1);
  fs::create_directories(t.path / "run");
  auto run = nc::avatar_folder(app);
  ASSERT_TRUE(run);
  // The runtime folder is shared between applications, so the name carries the identifier. The
  // cache path below already contains it.
  EXPECT_EQ(*run, t.path / "run" / "app.tolva.client-avatars");
  EXPECT_EQ(mode_of(*run), 0700u);

  // An existing folder that is too open is tightened.
  fs::permissions(*run, fs::perms(0755));
  EXPECT_TRUE(nc::avatar_folder(app));
  EXPECT_EQ(mode_of(*run), 0700u);

  // A link in its place is refused.
  fs::remove(*run);
  fs::create_directories(t.path / "other");
  fs::create_directory_symlink(t.path / "other", *run);
  // There is no fallback to the cache folder here: a link at the preferred place makes the whole
  // call fail.
  EXPECT_FALSE(nc::avatar_folder(app));

  ::unsetenv("XDG_RUNTIME_DIR");
  // Nothing has created the cache path yet, so the missing parent folders have to be made as well.
  auto cache = nc::avatar_folder(app);
  ASSERT_TRUE(cache);
  EXPECT_EQ(*cache, t.path / "cache" / "app.tolva.client" / "avatars");
  EXPECT_EQ(mode_of(*cache), 0700u);
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, which none of the
// expected contents equal.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(AvatarFile, ReplacesByRenameAndNeverWritesThroughALink) {
  TempDir t;
  const fs::path folder = t.path / "avatars";
  fs::create_directory(folder);
  auto first = nc::write_avatar(folder, "tolva_avatar_x.png", {'o', 'n', 'e'});
  ASSERT_TRUE(first);
  EXPECT_EQ(read(*first), "one");
  auto second = nc::write_avatar(folder, "tolva_avatar_x.png", {'t', 'w', 'o'});
  ASSERT_TRUE(second);
  EXPECT_EQ(read(folder / "tolva_avatar_x.png"), "two");

  // The temporary stream closes at the end of this statement, so "keep" is on disk before the link
  // is used.
  std::ofstream(t.path / "victim") << "keep";
  fs::create_symlink(t.path / "victim", folder / "tolva_avatar_y.png");
  ASSERT_TRUE(nc::write_avatar(folder, "tolva_avatar_y.png", {'n', 'e', 'w'}));
  EXPECT_EQ(read(t.path / "victim"), "keep");
  // Renaming over the link replaces the link itself, which is why the target keeps its content and
  // the name now belongs to a regular file.
  EXPECT_FALSE(fs::is_symlink(folder / "tolva_avatar_y.png"));
  EXPECT_EQ(read(folder / "tolva_avatar_y.png"), "new");

  // No temporary files are left behind.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tolva_avatar_x.png", "tolva_avatar_y.png"}));
  // The folder must already exist: write_avatar reports failure instead of creating it.
  EXPECT_FALSE(nc::write_avatar(t.path / "missing", "a.png", {'x'}));
}

}  // namespace
