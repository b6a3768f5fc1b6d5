#pragma once
// Environment tuning meant for this program's own web views only. WebKit reads its settings
// from the environment, in this process and in the web processes it starts, so they are set
// here; programs opened for the user (a browser, a file manager) get the environment without them.
typedef struct _GAppLaunchContext GAppLaunchContext;

namespace host::gio {

// No GL compositing in WebKit: the pages are static and the panel's canvas is small, while a GL
// context (llvmpipe without a GPU) costs this process and the web process tens of megabytes. A
// value the user set is kept. Call before the first web view exists.
void turn_off_webkit_compositing();

// A launch context for opening things for the user; the caller unrefs it.
GAppLaunchContext* new_user_launch_context();

}  // namespace host::gio
