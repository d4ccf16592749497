/*
 * Checks what the program sets up before it runs and what it reports when that fails. The builder
 * is configured but not run, so its plugins, registration order and managed state can be read
 * directly. The context is made by a callable whose result comes back to the caller, while an
 * exception from it ends the process with code 101.
 */
#include <gtest/gtest.h>

#include "lib/startup.hpp"
#include "shell/crash/crash.hpp"
#include "shell/launch/launch.hpp"

namespace {

TEST(Startup, PluginsAndHooksAreRegisteredInOrder) {
  framework::Builder builder;
  app_lib::configure_builder(builder, {"/usr/bin/tolva", "--flag", "tolva://invite/abc"});
  std::vector<std::string> names;
  for (const auto& p : builder.plugins()) names.emplace_back(p->name());
  EXPECT_EQ(names, (std::vector<std::string>{"single-instance", "log", "opener", "deep-link", "window-state", "updater",
                                             "global-shortcut", "dialog", "process", "autostart"}));
  EXPECT_EQ(builder.registration_order(), (std::vector<std::string>{"window-event", "setup", "invoke"}));
  auto parts = builder.take();
  // The link is found among the arguments, past the program path and "--flag", and waits in the
  // managed state as not yet taken.
  auto launch = parts.state->get<app_lib::shell::launch::LaunchUrl>();
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->url, "tolva://invite/abc");
  EXPECT_FALSE(launch->taken);
}

TEST(Startup, ConfigurationIsBuiltOnItsOwnLargeStack) {
  // The callable writes this through a reference, so it must have finished before the builder
  // function returns.
  std::size_t stack = 0;
  auto ctx = app_lib::build_context_on_large_stack([&stack] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    framework::Context c;
    c.product_name = "built";
    return c;
  });
  EXPECT_EQ(ctx.product_name, "built");
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(StartupDeathTest, PanicWhileBuildingTheConfigurationExits101) {
  // The statement runs in a child process, so neither the hook nor the exit touches the other
  // tests. The hook must be in place before the throw. The expected text is a regular expression
  // matched against the child's standard error, hence the escaped full stop.
  EXPECT_EXIT(
      {
        app_lib::shell::crash::install_panic_hook();
        app_lib::build_context_on_large_stack([]() -> framework::Context { throw std::runtime_error("boom"); });
      },
      ::testing::ExitedWithCode(101),
      "Tolva hit an internal error before it finished starting\\.\n\nboom\n\nat <unknown>\n"
      "generated context panicked during creation");
}

TEST(Startup, FatalStartMessage) {
  EXPECT_EQ(app_lib::fatal_start_message("E"),
            "Tolva could not start.\n\nE\n\n"
            "If this mentions WebView2, installing the Microsoft Edge WebView2 Runtime will fix it.\n\n"
            "Details were written to:\n%LOCALAPPDATA%\\app.tolva.client\\logs\\crash.log\n");
}

}  // namespace
