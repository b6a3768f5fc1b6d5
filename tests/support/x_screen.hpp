#pragma once
// The program's windows as they are on the X screen: found by title, their pixels counted, for
// end-to-end checks of what the user sees.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <functional>

namespace testing_support {

// The viewable top-level window titled `title`, searched below `from`; 0 when none.
inline Window find_titled(Display* dpy, Window from, const char* title) {
  XWindowAttributes attributes{};
  char* name = nullptr;
  if (XGetWindowAttributes(dpy, from, &attributes) && attributes.map_state == IsViewable && XFetchName(dpy, from, &name) &&
      name) {
    bool match = std::strcmp(name, title) == 0;
    XFree(name);
    if (match) return from;
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, from, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find_titled(dpy, children[i], title);
  if (children) XFree(children);
  return found;
}

// Whether a window manager runs on the display (it announces itself on the root window).
inline bool has_window_manager(Display* dpy) {
  Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  bool found = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                                  &after, &data) == Success &&
               count == 1;
  if (data) XFree(data);
  return found;
}

// Pixels of `window` as shown on the screen whose colour `wanted(r, g, b)` accepts; -1 when the
// window cannot be read.
inline int count_pixels(Display* dpy, Window window, const std::function<bool(unsigned, unsigned, unsigned)>& wanted) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(dpy, window, &a)) return -1;
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
  XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, a.width, a.height, AllPlanes, ZPixmap);
  if (!image) return -1;
  int count = 0;
  for (int j = 0; j < a.height; ++j) {
    for (int i = 0; i < a.width; ++i) {
      unsigned long p = XGetPixel(image, i, j);
      if (wanted((p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff)) ++count;
    }
  }
  XDestroyImage(image);
  return count;
}

}  // namespace testing_support
