// The window-state file and the single-instance message come from outside
// the running program: every malformed one is turned down, none throws.
#include <gtest/gtest.h>

#include "framework/local_input.hpp"

namespace {

using Geometry = framework::WindowHandle::Geometry;

// Position and the maximized flag may be left out and default to 0, 0 and false, but a field that
// is present must have the right type: a null x is refused although a missing x is fine. Sizes
// must be positive whole numbers. 4294967296 is 2^32, which a careless cast to a 32-bit int would
// turn into 0, and 18446744073709551615 would become -1 as a signed 64-bit value.
TEST(LocalInput, WindowStateFile) {
  struct {
    const char* name;
    std::string text;
    // Empty means that the text must be turned down as a whole; no partly filled geometry is
    // returned.
    std::optional<Geometry> want;
  } cases[] = {
      {"as written", R"({"main":{"x":10,"y":-20,"width":1200,"height":800,"maximized":true}})",
       Geometry{10, -20, 1200, 800, true}},
      {"position left out", R"({"main":{"width":640,"height":480}})", Geometry{0, 0, 640, 480, false}},
      {"x null", R"({"main":{"x":null,"y":0,"width":1200,"height":800,"maximized":false}})", std::nullopt},
      {"width a string", R"({"main":{"x":0,"y":0,"width":"1200","height":800}})", std::nullopt},
      {"height a fraction", R"({"main":{"x":0,"y":0,"width":1200,"height":800.5}})", std::nullopt},
      {"maximized a number", R"({"main":{"x":0,"y":0,"width":1200,"height":800,"maximized":1}})", std::nullopt},
      {"past int", R"({"main":{"x":4294967296,"y":0,"width":1200,"height":800}})", std::nullopt},
      {"huge unsigned", R"({"main":{"x":0,"y":0,"width":18446744073709551615,"height":800}})", std::nullopt},
      {"no size", R"({"main":{"x":0,"y":0,"width":0,"height":800}})", std::nullopt},
      {"negative size", R"({"main":{"x":0,"y":0,"width":-5,"height":800}})", std::nullopt},
      {"entry not an object", R"({"main":[1,2,3]})", std::nullopt},
      {"another window only", R"({"other":{"width":640,"height":480}})", std::nullopt},
      {"not an object", R"([{"main":{}}])", std::nullopt},
      {"cut short", R"({"main":{"x":10,"y":)", std::nullopt},
      {"empty", "", std::nullopt},
      {"binary", std::string("\0\xff\xfe{", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = framework::saved_window_geometry(c.text, "main");
    // Presence is settled first, because the comparisons below dereference both sides.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->x, c.want->x) << c.name;
    EXPECT_EQ(got->y, c.want->y) << c.name;
    EXPECT_EQ(got->width, c.want->width) << c.name;
    EXPECT_EQ(got->height, c.want->height) << c.name;
    EXPECT_EQ(got->maximized, c.want->maximized) << c.name;
  }
}

// The argument list is required and the folder is not. Without a list there is no message, while a
// folder that is missing or of another type just becomes empty. List entries that are not strings
// are dropped one by one, so [1, null, "b", {"c": 1}] yields only "b".
TEST(LocalInput, SingleInstanceMessage) {
  using Args = std::vector<std::string>;
  struct {
    const char* name;
    std::string line;
    // An empty list is a valid message and differs from no value, which stands for a refused line.
    std::optional<Args> args;
    std::string cwd;
  } cases[] = {
      {"as sent", R"({"args":["tolva://invite/abc","--x"],"cwd":"/home/u"})", Args{"tolva://invite/abc", "--x"},
       "/home/u"},
      {"cwd a number", R"({"args":["a"],"cwd":5})", Args{"a"}, ""},
      {"cwd null", R"({"args":[],"cwd":null})", Args{}, ""},
      {"no cwd", R"({"args":["a"]})", Args{"a"}, ""},
      {"args of other types", R"({"args":[1,null,"b",{"c":1}],"cwd":"/"})", Args{"b"}, "/"},
      {"args not a list", R"({"args":"a","cwd":"/"})", std::nullopt, ""},
      {"no args", R"({"cwd":"/"})", std::nullopt, ""},
      {"not an object", R"(["a"])", std::nullopt, ""},
      {"not JSON", "hello", std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = framework::parse_instance_message(c.line);
    ASSERT_EQ(got.has_value(), c.args.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->args, *c.args) << c.name;
    EXPECT_EQ(got->cwd, c.cwd) << c.name;
  }
}

// A launch argument that is not UTF-8 cannot travel in JSON: it is left out
// and the rest goes through.
TEST(LocalInput, SingleInstanceLineSurvivesAnyArgument) {
  // The explicit length 6 keeps the NUL and the letters after it, which a plain literal would
  // lose. NUL is valid in JSON once escaped, so that argument must arrive whole. The folder ends
  // in a lone UTF-8 lead byte and is therefore invalid.
  const framework::InstanceMessage sent{{"ok", "bad\xff\xfe", "tolva://x", std::string("nul\0in", 6)}, "/tmp/\xc3"};
  const std::string line = framework::instance_message_line(sent);
  ASSERT_EQ(line.back(), '\n');
  // The newline only ends the message on the wire, so it is taken off before parsing.
  auto got = framework::parse_instance_message(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(got);
  // The other arguments keep their order, and no empty entry marks the place of the dropped one.
  EXPECT_EQ(got->args, (std::vector<std::string>{"ok", "tolva://x", std::string("nul\0in", 6)}));
  // An invalid folder arrives empty and does not cost the message its arguments.
  EXPECT_EQ(got->cwd, "");
}

}  // namespace
