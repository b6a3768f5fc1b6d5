#pragma once
// Environment tuning meant for this program's own web views only. WebKit reads its settings
// from the environment, in this process and in the web processes it starts, so they are set
// here; programs opened for the user (a browser, a file manager) get the environment without them.
typedef struct _GAppLaunchContext GAppLaunchContext;

namespace host::gio {

// No GL compositing in WebKit: the pages are static and the panel's canvas is small, while a GL
// context (llvmpipe without a GPU) costs this process and the web process tens of megabytes. A
// value the user set is kept. When set here, this process also keeps WebKit from loading the GL
// driver for its side of the views: with no compositing it never uses it. Call before the first
// web view exists.
void turn_off_webkit_compositing();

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
