// The open dialog's options as the page sends them: a wrongly typed one is a
// clear error for the call.
#include <gtest/gtest.h>

#include "framework/plugins/plugins.hpp"

namespace {

// A missing option and a null one both leave the default: false for the flags, empty for the
// title. Any other value of the wrong type fails the call; the number 1 does not count as true.
TEST(DialogOptions, WronglyTypedOptionsAreErrors) {
  using framework::Json;
  // The last field serves two purposes: the expected title when ok is true, and otherwise a piece
  // of the expected error.
  struct {
    const char* name;
    Json args;
    bool ok;
    bool multiple = false, directory = false;
    std::string title_or_error;
  } cases[] = {
      {"none", Json::object(), true, false, false, ""},
      {"null arguments", Json(), true, false, false, ""},
      {"all set",
       {{"options", {{"multiple", true}, {"directory", false}, {"title", "Pick"}}}},
       true,
       true,
       false,
       "Pick"},
      {"directory", {{"options", {{"directory", true}}}}, true, false, true, ""},
      {"nulls", {{"options", {{"multiple", nullptr}, {"title", nullptr}}}}, true, false, false, ""},
      {"multiple a string", {{"options", {{"multiple", "yes"}}}}, false, false, false, "multiple is not a boolean"},
      {"directory a number", {{"options", {{"directory", 1}}}}, false, false, false, "directory is not a boolean"},
      {"title a number", {{"options", {{"title", 5}}}}, false, false, false, "title is not a string"},
      {"options a list", {{"options", Json::array({1})}}, false, false, false, "options is not an object"},
      {"arguments a string", Json("x"), false, false, false, "not an object"},
  };
  for (const auto& c : cases) {
    auto got = framework::plugins::open_dialog_options(c.args);
    // Asserted before either branch, so the code below reads a value or an error only where one is
    // expected.
    ASSERT_EQ(bool(got), c.ok) << c.name;
    if (!got) {
      // A substring match leaves the rest of the message free to change.
      EXPECT_NE(got.error().find(c.title_or_error), std::string::npos) << c.name << ": " << got.error();
      // A failed result has no options to compare.
      continue;
    }
    EXPECT_EQ(got->multiple, c.multiple) << c.name;
    EXPECT_EQ(got->directory, c.directory) << c.name;
    EXPECT_EQ(got->title, c.title_or_error) << c.name;
  }
}

}  // namespace
