/* Looks at and closes the program's top-level X11 windows, found by WM_CLASS, the way a
 * window manager would (a real WM_DELETE_WINDOW request, not a kill).
 *
 *   x11_window state CLASS [TITLE]    prints "viewable", "unmapped" or "absent"
 *   x11_window close CLASS [TITLE]    asks every viewable window of CLASS to close
 *   x11_window geometry CLASS [TITLE] prints "X Y WIDTH HEIGHT MIN_WIDTH MIN_HEIGHT SCREEN_W SCREEN_H INPUT"
 *                                     (INPUT: 0 when the window asks never to get the keyboard focus)
 *   x11_window wait-mapped CLASS MS   prints "ready", then, once a window of CLASS is viewable,
 *                                     the CLOCK_MONOTONIC time in seconds; exit 1 on time-out
 *   x11_window pixel X Y              prints the screen's colour at X,Y as RRGGBB
 *   x11_window count CLASS [TITLE]    prints how many windows of CLASS are viewable
 *   x11_window type CLASS TITLE KEY...  gives the keyboard focus to the topmost viewable window,
 *                                     then presses ("+N") and releases ("-N") X key codes
 *                                     through XTest, in order, 30 ms apart
 *   x11_window click CLASS TITLE X Y  moves the pointer to X,Y of the topmost viewable window
 *                                     and clicks the left button, through XTest
 *   x11_window resize CLASS TITLE W H  resizes the viewable windows of CLASS, as a user would
 * With TITLE, only windows of exactly that title count ("" for an untitled window). With
 * X11_WINDOW_PID set, only windows of that process (_NET_WM_PID), so parallel runs of the same
 * program do not meet.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int has_class(Display* dpy, Window w, const char* wanted) {
  XClassHint hint;
  if (!XGetClassHint(dpy, w, &hint)) return 0;
  int match = (hint.res_name && strcasecmp(hint.res_name, wanted) == 0) ||
              (hint.res_class && strcasecmp(hint.res_class, wanted) == 0);
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

static int has_title(Display* dpy, Window w, const char* wanted) {
  if (!wanted) return 1;
  char* name = NULL;
  XFetchName(dpy, w, &name);
  int match = strcmp(name ? name : "", wanted) == 0;
  if (name) XFree(name);
  return match;
}

static int has_pid(Display* dpy, Window w) {
  const char* wanted = getenv("X11_WINDOW_PID");
  if (!wanted || !*wanted) return 1;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  int match = 0;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success && data && count == 1 && format == 32) {
    match = *(unsigned long*)data == strtoul(wanted, NULL, 10);
  }
  if (data) XFree(data);
  return match;
}

/* Top-level windows of the class (and title); returns how many were stored in out (at most max). */
static int find(Display* dpy, const char* wanted, const char* title, Window* out, int max) {
  Window root_ret, parent, *children = NULL;
  unsigned int n = 0;
  int found = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &n)) return 0;
  for (unsigned int i = 0; i < n && found < max; ++i) {
    if (has_class(dpy, children[i], wanted) && has_title(dpy, children[i], title) && has_pid(dpy, children[i]))
      out[found++] = children[i];
  }
  if (children) XFree(children);
  return found;
}

static int viewable(Display* dpy, Window w) {
  XWindowAttributes attrs;
  return XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable;
}

/* The matching viewable window highest in the stacking order (a dialog above its parent), or 0. */
static Window topmost_viewable(Display* dpy, const char* cls, const char* title) {
  Window windows[16];
  int n = find(dpy, cls, title, windows, 16);
  for (int i = n - 1; i >= 0; --i) {
    if (viewable(dpy, windows[i])) return windows[i];
  }
  fprintf(stderr, "no viewable window\n");
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s state|close|geometry|wait-mapped|count|type|click CLASS ... | pixel X Y\n", argv[0]);
    return 2;
  }
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "cannot open display\n");
    return 2;
  }
  if (strcmp(argv[1], "pixel") == 0 && argc >= 4) {
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), atoi(argv[2]), atoi(argv[3]), 1, 1, AllPlanes, ZPixmap);
    if (!image) return 1;
    printf("%06lx\n", XGetPixel(image, 0, 0) & 0xffffff);
    XDestroyImage(image);
    return 0;
  }

  Window windows[16];
  const char* cls = argv[2];
  const char* title = argc >= 4 ? argv[3] : NULL;

  if (strcmp(argv[1], "state") == 0) {
    int n = find(dpy, cls, title, windows, 16);
    const char* state = "absent";
    for (int i = 0; i < n; ++i) {
      if (viewable(dpy, windows[i])) { state = "viewable"; break; }
      state = "unmapped";
    }
    puts(state);
    return 0;
  }

  if (strcmp(argv[1], "geometry") == 0) {
    int n = find(dpy, cls, title, windows, 16);
    for (int i = 0; i < n; ++i) {
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(dpy, windows[i], &attrs) || attrs.map_state != IsViewable) continue;
      XSizeHints hints;
      long supplied = 0;
      memset(&hints, 0, sizeof hints);
      XGetWMNormalHints(dpy, windows[i], &hints, &supplied);
      int min_w = (hints.flags & PMinSize) ? hints.min_width : 0;
      int min_h = (hints.flags & PMinSize) ? hints.min_height : 0;
      int input = 1;
      XWMHints* wm = XGetWMHints(dpy, windows[i]);
      if (wm) {
        if (wm->flags & InputHint) input = wm->input ? 1 : 0;
        XFree(wm);
      }
      printf("%d %d %d %d %d %d %d %d %d\n", attrs.x, attrs.y, attrs.width, attrs.height, min_w, min_h,
             DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy)), input);
      return 0;
    }
    return 1;
  }

  if (strcmp(argv[1], "close") == 0) {
    int n = find(dpy, cls, title, windows, 16);
    Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    Atom del = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    int sent = 0;
    for (int i = 0; i < n; ++i) {
      if (!viewable(dpy, windows[i])) continue;
      XEvent ev;
      memset(&ev, 0, sizeof ev);
      ev.xclient.type = ClientMessage;
      ev.xclient.window = windows[i];
      ev.xclient.message_type = protocols;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = (long)del;
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(dpy, windows[i], False, NoEventMask, &ev);
      ++sent;
    }
    XSync(dpy, False);
    printf("%d\n", sent);
    return sent > 0 ? 0 : 1;
  }

  if (strcmp(argv[1], "resize") == 0 && argc >= 6) {
    int n = find(dpy, cls, title, windows, 16);
    for (int i = 0; i < n; ++i) {
      if (viewable(dpy, windows[i])) XResizeWindow(dpy, windows[i], (unsigned)atoi(argv[4]), (unsigned)atoi(argv[5]));
    }
    XSync(dpy, False);
    return n > 0 ? 0 : 1;
  }

  if (strcmp(argv[1], "wait-mapped") == 0 && argc >= 4) {
    double deadline = now() + atof(argv[3]) / 1000.0;
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    XSync(dpy, False);
    puts("ready");
    fflush(stdout);
    while (now() < deadline) {
      while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == MapNotify && has_class(dpy, ev.xmap.window, cls)) {
          printf("%.6f\n", now());
          return 0;
        }
      }
      struct timespec pause = {0, 1000000};
      nanosleep(&pause, NULL);
    }
    return 1;
  }
  if (strcmp(argv[1], "count") == 0) {
    int n = find(dpy, cls, title, windows, 16), shown = 0;
    for (int i = 0; i < n; ++i) shown += viewable(dpy, windows[i]);
    printf("%d\n", shown);
    return 0;
  }

  struct timespec pause = {0, 30000000};
  if (strcmp(argv[1], "click") == 0 && argc >= 6) {
    Window target = topmost_viewable(dpy, cls, title);
    if (!target) return 1;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy, target, DefaultRootWindow(dpy), atoi(argv[4]), atoi(argv[5]), &x, &y, &child);
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
    XSync(dpy, False);
    nanosleep(&pause, NULL);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XSync(dpy, False);
    nanosleep(&pause, NULL);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
    return 0;
  }

  if (strcmp(argv[1], "type") == 0 && argc >= 4) {
    Window target = topmost_viewable(dpy, cls, title);
    if (!target) return 1;
    XSetInputFocus(dpy, target, RevertToParent, CurrentTime);
    XSync(dpy, False);
    for (int i = 4; i < argc; ++i) {
      nanosleep(&pause, NULL);
      if ((argv[i][0] != '+' && argv[i][0] != '-') || atoi(argv[i] + 1) <= 0) {
        fprintf(stderr, "bad key %s\n", argv[i]);
        return 2;
      }
      XTestFakeKeyEvent(dpy, (unsigned)atoi(argv[i] + 1), argv[i][0] == '+', CurrentTime);
      XSync(dpy, False);
    }
    return 0;
  }
  fprintf(stderr, "unknown command %s\n", argv[1]);
  return 2;
}
