#pragma once
// Environment tuning meant for this program's own web views only. WebKit reads its settings
// from the environment, in this process and in the web processes it starts, so they are set
// here; programs opened for the user (a browser, a file manager) get the environment without them.
typedef struct _GAppLaunchContext GAppLaunchContext;

namespace host::gio {

// Sets what WebKit reads from the environment, in this process and in the web processes it
// starts; a value the user set is kept. Call before the first web view exists.
// - No GL compositing: the pages are static and the panel's canvas is small, while a GL context
//   (llvmpipe without a GPU) costs this process and the web process tens of megabytes. When set
//   here, this process also keeps WebKit from loading the GL driver for its side of the views:
//   with no compositing it never uses it.
// - No script compilers (JIT): the pages run in the interpreter.
// - glibc's mmap threshold fixed at its default, so large freed blocks go back to the system.
void tune_webkit();

// On a Wayland session with Xwayland, makes GTK open this program's windows on X11 (a value the
// user set for GDK_BACKEND is kept). Call before gtk_init. True when it set the backend.
bool prefer_x11_windows();

// This process's environment without what tune_webkit set: for a restart of this program, which
// would otherwise take our values for the user's own. Free with g_strfreev.
char** user_environment();

// A launch context for opening things for the user; the caller unrefs it.
GAppLaunchContext* new_user_launch_context();

// Keeps GDK from probing GLX while the display opens (it loads the GL driver, though no window
// here draws with GL). Hold one around gtk_init; the setting leaves the environment with it.
class GtkGlProbeOff {
 public:
  GtkGlProbeOff();
  ~GtkGlProbeOff();
  GtkGlProbeOff(const GtkGlProbeOff&) = delete;
  GtkGlProbeOff& operator=(const GtkGlProbeOff&) = delete;

 private:
  bool set_ = false;
};

}  // namespace host::gio
