#include <gtest/gtest.h>

#include <gio/gio.h>

#include <string>

#include "host/gio/launch_env.hpp"

namespace {

bool launched_with(const char* variable) {
  GAppLaunchContext* context = host::gio::new_user_launch_context();
  char** environment = g_app_launch_context_get_environment(context);
  bool found = g_environ_getenv(environment, variable) != nullptr;
  g_strfreev(environment);
  g_object_unref(context);
  return found;
}

// Our web views run without compositing; a browser or file manager opened for the user must not.
TEST(LaunchEnvironment, ProgramsOpenedForTheUserDoNotInheritOurWebKitTuning) {
  g_unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  host::gio::turn_off_webkit_compositing();
  EXPECT_STREQ(g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
  EXPECT_FALSE(launched_with("WEBKIT_DISABLE_COMPOSITING_MODE"));
  EXPECT_TRUE(launched_with("PATH"));
}

}  // namespace
