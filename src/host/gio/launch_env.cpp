#include "host/gio/launch_env.hpp"

#include <gio/gio.h>

namespace host::gio {

namespace {
constexpr const char* kCompositingVariable = "WEBKIT_DISABLE_COMPOSITING_MODE";
bool set_by_us = false;
}  // namespace

void turn_off_webkit_compositing() {
  if (g_getenv(kCompositingVariable)) return;
  g_setenv(kCompositingVariable, "1", TRUE);
  set_by_us = true;
}

GAppLaunchContext* new_user_launch_context() {
  GAppLaunchContext* context = g_app_launch_context_new();
  if (set_by_us) g_app_launch_context_unsetenv(context, kCompositingVariable);
  return context;
}

}  // namespace host::gio
