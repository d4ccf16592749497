/*
 * Checks how two strings of command-line switches become one, and which switches the program
 * starts with by default. A table of defaults, user text and expected result feeds a single
 * parameterised test, which compares the whole merged string, so order and spacing count as much
 * as content. The defaults are tested separately by searching for substrings, so switches not
 * named there can change freely.
 */
#include <gtest/gtest.h>

#include <string>

#include "framework/webview_flags.hpp"

namespace {

using framework::merge_webview_flags;

struct MergeCase {
  const char* what;
  // Defaults that survive come first and the user's switches follow: "--renderer-process-limit=1
  // --a" with a user limit of 4 gives "--a --renderer-process-limit=4".
  const char* defaults;
  const char* user;
  const char* merged;
};

class MergeFlags : public testing::TestWithParam<MergeCase> {};

TEST_P(MergeFlags, KeepsTheUsersSwitchesAndCombinesFeatureLists) {
  const auto& c = GetParam();
  EXPECT_EQ(merge_webview_flags(c.defaults, c.user), c.merged) << c.what;
}

// A feature ends up on one side only, and the user's side wins. When that empties a default list,
// its switch goes too: disabling C by default and enabling it as the user leaves just
// "--enable-features=C".
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeFlags,
    testing::Values(MergeCase{"no user switches", "--a --b=1", "", "--a --b=1"},
                    MergeCase{"extra spaces and tabs", "  --a \t --b=1 ", "  ", "--a --b=1"},
                    MergeCase{"user switches follow ours", "--a",
                              "--proxy-server=http://127.0.0.1:9 --ignore-certificate-errors",
                              "--a --proxy-server=http://127.0.0.1:9 --ignore-certificate-errors"},
                    MergeCase{"a user value replaces ours", "--renderer-process-limit=1 --a",
                              "--renderer-process-limit=4", "--a --renderer-process-limit=4"},
                    MergeCase{"a bare user switch replaces a valued one", "--b=1", "--b", "--b"},
                    MergeCase{"feature lists are combined, once each", "--enable-features=A,B --disable-features=C",
                              "--enable-features=B,D --disable-features=E",
                              "--enable-features=A,B,D --disable-features=C,E"},
                    MergeCase{"the user disables a feature we enable", "--enable-features=A,B", "--disable-features=A",
                              "--enable-features=B --disable-features=A"},
                    MergeCase{"the user enables a feature we disable", "--disable-features=C", "--enable-features=C",
                              "--enable-features=C"},
                    MergeCase{"a word that is no switch is kept", "--a", "about:blank", "--a about:blank"}));

TEST(WebviewFlags, DefaultsDrawInTheMainProcessOnlyWithoutAGpu) {
  const std::string with_gpu = framework::default_webview_flags({.gpu = true});
  const std::string without = framework::default_webview_flags({.gpu = false});
  for (const auto& f : {with_gpu, without}) {
    EXPECT_NE(f.find("--renderer-process-limit=1"), std::string::npos);
    EXPECT_NE(f.find("NetworkServiceInProcess"), std::string::npos);
  }
  // A substring search also catches longer switches that begin with "--disable-gpu", so none of
  // those may appear when there is a GPU.
  EXPECT_EQ(with_gpu.find("--disable-gpu"), std::string::npos);
  EXPECT_EQ(with_gpu.find("--in-process-gpu"), std::string::npos);
  EXPECT_NE(without.find("--disable-gpu"), std::string::npos);
  EXPECT_NE(without.find("--in-process-gpu"), std::string::npos);
}

}  // namespace
