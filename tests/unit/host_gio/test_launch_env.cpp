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
// A value the user set is theirs: kept here and passed on.
TEST(LaunchEnvironment, ProgramsOpenedForTheUserDoNotInheritOurWebKitTuning) {
  g_unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  g_unsetenv("GLIBC_TUNABLES");
  g_setenv("JSC_useJIT", "true", TRUE);
  host::gio::tune_webkit();
  EXPECT_STREQ(g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
  EXPECT_FALSE(launched_with("WEBKIT_DISABLE_COMPOSITING_MODE"));
  EXPECT_NE(g_getenv("GLIBC_TUNABLES"), nullptr);
  EXPECT_FALSE(launched_with("GLIBC_TUNABLES"));
  EXPECT_STREQ(g_getenv("JSC_useJIT"), "true");
  EXPECT_TRUE(launched_with("JSC_useJIT"));
  EXPECT_TRUE(launched_with("PATH"));
  // A restart starts from the user's environment too.
  char** restart = host::gio::user_environment();
  EXPECT_EQ(g_environ_getenv(restart, "WEBKIT_DISABLE_COMPOSITING_MODE"), nullptr);
  EXPECT_STREQ(g_environ_getenv(restart, "JSC_useJIT"), "true");
  g_strfreev(restart);
  // The GL tuning of this process must not reach the web processes started later.
  EXPECT_EQ(g_getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr);
}

// GTK's GL probe is off only while the display opens; a value the user set stays as it was.
TEST(LaunchEnvironment, GtkGlProbeOffLastsOnlyItsScope) {
  for (const char* user_value : {static_cast<const char*>(nullptr), "always"}) {
    if (user_value) g_setenv("GDK_GL", user_value, TRUE); else g_unsetenv("GDK_GL");
    {
      host::gio::GtkGlProbeOff probe_off;
      EXPECT_STREQ(g_getenv("GDK_GL"), user_value ? user_value : "disable");
    }
    EXPECT_STREQ(g_getenv("GDK_GL"), user_value);
  }
  g_unsetenv("GDK_GL");
}

}  // namespace
