#include "host/xtest/xtest_paster.hpp"

#include <array>
#include <cstdlib>
#include <memory>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace host::xtest {

namespace {

// Keys that change what V means to the application. Lock keys (Caps, Num) are toggles, not
// held keys, and are left alone.
constexpr std::array<KeySym, 14> kModifierKeysyms = {
    XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R, XK_Alt_L,          XK_Alt_R,       XK_Meta_L,
    XK_Meta_R,  XK_Super_L, XK_Super_R,   XK_Hyper_L,   XK_Hyper_R,        XK_ISO_Level3_Shift, XK_Mode_switch};

bool is_modifier(Display* display, KeyCode code) {
  KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
  for (KeySym m : kModifierKeysyms) {
    if (sym == m) return true;
  }
  return false;
}

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

}  // namespace

XTestPaster::XTestPaster(std::string display_name) : display_name_(std::move(display_name)) {}

// A connection per paste: a paste happens once per dictation, opening costs about a
// millisecond, and no broken connection outlives a restarted X server.
std::expected<void, std::string> XTestPaster::press_paste() {
  const char* env = std::getenv("DISPLAY");
  std::string name = !display_name_.empty() ? display_name_ : (env ? env : "");
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
  if (!display) return std::unexpected("cannot open display \"" + name + "\"");
  Display* d = display.get();

  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    return std::unexpected("the X server has no XTEST extension");
  }
  KeyCode control = XKeysymToKeycode(d, XK_Control_L);
  KeyCode v = XKeysymToKeycode(d, XK_v);
  if (control == 0 || v == 0) return std::unexpected("the keyboard map has no key for Control_L or v");

  char held[32];
  XQueryKeymap(d, held);
  for (int code = 8; code < 256; ++code) {
    bool down = (held[code / 8] >> (code % 8)) & 1;
    if (down && is_modifier(d, static_cast<KeyCode>(code))) {
      XTestFakeKeyEvent(d, static_cast<unsigned>(code), False, CurrentTime);
    }
  }
  XTestFakeKeyEvent(d, control, True, CurrentTime);
  XTestFakeKeyEvent(d, v, True, CurrentTime);
  XTestFakeKeyEvent(d, v, False, CurrentTime);
  XTestFakeKeyEvent(d, control, False, CurrentTime);
  XSync(d, False);
  return {};
}

}  // namespace host::xtest
