#include "host/gio/launch_env.hpp"

#include <dlfcn.h>
#include <gio/gio.h>

namespace host::gio {

namespace {
constexpr const char* kCompositingVariable = "WEBKIT_DISABLE_COMPOSITING_MODE";
constexpr const char* kGdkGlVariable = "GDK_GL";
// libglvnd reads its EGL vendor list once, on the first EGL call of the process.
constexpr const char* kEglVendorsVariable = "__EGL_VENDOR_LIBRARY_FILENAMES";

// What WebKit's processes read from the environment, and the value we give it unless the user set one.
struct Tuning {
  const char* variable;
  const char* value;
  bool set_by_us = false;
};
// No GL compositing: see the header. No script compilers: the pages run briefly and never reach the
// compiled tiers (page start-up measured the same), while the compilers cost the web process about
// 9 MB of code and data at idle.
// A fixed mmap threshold: glibc raises it each time a large block is freed, and freed large blocks
// then stay in the heap; the idle web process kept 1 to 6 MB more that way from run to run.
Tuning compositing{kCompositingVariable, "1"};
Tuning jit{"JSC_useJIT", "false"};
Tuning malloc_threshold{"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=131072"};
Tuning* const webkit_tunings[] = {&compositing, &jit, &malloc_threshold};
// The windows run on X11 through Xwayland: the panel needs a position and keep-above, which
// Wayland clients do not get. Programs we open for the user keep the user's own choice.
Tuning x11_backend{"GDK_BACKEND", "x11"};
Tuning* const tunings[] = {&compositing, &jit, &malloc_threshold, &x11_backend};

// Has libglvnd read an empty vendor list now, so WebKit's later EGL calls in this process find
// no driver to load. The variable is put back at once: the web processes, started later, need
// EGL and get the user's environment.
void load_no_egl_vendor() {
  void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (!egl) return;
  using QueryString = const char* (*)(void*, int);
  constexpr int kEglExtensions = 0x3055;
  if (auto query = reinterpret_cast<QueryString>(dlsym(egl, "eglQueryString")); query && !g_getenv(kEglVendorsVariable)) {
    g_setenv(kEglVendorsVariable, "/nonexistent/egl_vendor.json", TRUE);
    query(nullptr, kEglExtensions);
    g_unsetenv(kEglVendorsVariable);
  }
  dlclose(egl);
}
}  // namespace

void tune_webkit() {
  for (Tuning* tuning : webkit_tunings) {
    if (g_getenv(tuning->variable)) continue;
    g_setenv(tuning->variable, tuning->value, TRUE);
    tuning->set_by_us = true;
  }
  if (compositing.set_by_us) load_no_egl_vendor();
}

bool prefer_x11_windows() {
  // Without an X server beside the compositor the windows stay native rather than fail to open.
  if (!g_getenv("WAYLAND_DISPLAY") || !g_getenv("DISPLAY") || g_getenv(x11_backend.variable)) return false;
  g_setenv(x11_backend.variable, x11_backend.value, TRUE);
  x11_backend.set_by_us = true;
  return true;
}

char** user_environment() {
  char** environment = g_get_environ();
  for (const Tuning* tuning : tunings)
    if (tuning->set_by_us) environment = g_environ_unsetenv(environment, tuning->variable);
  return environment;
}

GAppLaunchContext* new_user_launch_context() {
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const Tuning* tuning : tunings)
    if (tuning->set_by_us) g_app_launch_context_unsetenv(context, tuning->variable);
  return context;
}

GtkGlProbeOff::GtkGlProbeOff() {
  if (g_getenv(kGdkGlVariable)) return;
  g_setenv(kGdkGlVariable, "disable", TRUE);
  set_ = true;
}

GtkGlProbeOff::~GtkGlProbeOff() {
  if (set_) g_unsetenv(kGdkGlVariable);
}

}  // namespace host::gio
