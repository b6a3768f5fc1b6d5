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

namespace {

// On Wayland the windows go to Xwayland, but a terminal or browser opened for the user stays
// native; a backend the user chose is left alone, and without an X server nothing is forced.
TEST(LaunchEnvironment, WindowsUseXwaylandOnWaylandButOpenedProgramsDoNot) {
  struct Case {
    const char* wayland;
    const char* display;
    const char* user_backend;
    const char* expected_backend;
  } cases[] = {
      {nullptr, ":0", nullptr, nullptr},
      {"wayland-1", nullptr, nullptr, nullptr},
      {"wayland-1", ":0", "wayland", "wayland"},
      {"wayland-1", ":0", nullptr, "x11"},
  };
  for (const auto& c : cases) {
    auto set = [](const char* name, const char* value) {
      if (value) g_setenv(name, value, TRUE); else g_unsetenv(name);
    };
    set("WAYLAND_DISPLAY", c.wayland);
    set("DISPLAY", c.display);
    set("GDK_BACKEND", c.user_backend);
    const bool forced = host::gio::prefer_x11_windows();
    EXPECT_STREQ(g_getenv("GDK_BACKEND"), c.expected_backend);
    EXPECT_EQ(forced, c.user_backend == nullptr && c.expected_backend != nullptr);
    EXPECT_EQ(launched_with("GDK_BACKEND"), c.user_backend != nullptr);
    char** restart = host::gio::user_environment();
    EXPECT_STREQ(g_environ_getenv(restart, "GDK_BACKEND"), c.user_backend);
    g_strfreev(restart);
  }
  g_unsetenv("GDK_BACKEND");
}

}  // namespace
