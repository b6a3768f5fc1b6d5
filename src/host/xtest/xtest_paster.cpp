#include "host/xtest/xtest_paster.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/log.hpp"
#include "host/xtest/modifier_wait.hpp"
#include "host/xtest/primary_selection.hpp"
#include "host/xtest/terminal_classes.hpp"

// Xlib defines macros such as None and True: include it after everything else.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace host::xtest {

namespace {

auto log() { return common::logger("host::xtest"); }

// Keys that change what V means to the application. Lock keys (Caps, Num) are toggles, not
// held keys, and are left alone.
constexpr std::array<KeySym, 14> kModifierKeysyms = {
    XK_Shift_L, XK_Shift_R, XK_Control_L, XK_Control_R, XK_Alt_L,   XK_Alt_R,            XK_Meta_L,
    XK_Meta_R,  XK_Super_L, XK_Super_R,   XK_Hyper_L,   XK_Hyper_R, XK_ISO_Level3_Shift, XK_Mode_switch};

std::vector<uint8_t> modifier_keycodes(Display* display) {
  std::vector<uint8_t> codes;
  for (int code = 8; code < 256; ++code) {
    KeySym sym = XkbKeycodeToKeysym(display, static_cast<::KeyCode>(code), 0, 0);
    for (KeySym m : kModifierKeysyms) {
      if (sym == m) {
        codes.push_back(static_cast<uint8_t>(code));
        break;
      }
    }
  }
  return codes;
}

// The focused window, or the window manager's active window when the focus is on the root.
Window focused_window(Display* display) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  Window root = DefaultRootWindow(display);
  if (focus != PointerRoot && focus != 0 && focus != root) return focus;

  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  Window active = 0;
  if (XGetWindowProperty(display, root, XInternAtom(display, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW,
                         &type, &format, &count, &after, &data) == Success &&
      data && count == 1 && format == 32) {
    active = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return active;
}

// By the WM_CLASS of the focused window or of the nearest ancestor that has one: toolkits may
// focus a child of their top-level window.
PasteKeys focused_window_paste_keys(Display* display, std::string& described) {
  Window window = focused_window(display);
  Window root = DefaultRootWindow(display);
  while (window != 0 && window != root) {
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint)) {
      std::string instance = hint.res_name ? hint.res_name : "";
      std::string window_class = hint.res_class ? hint.res_class : "";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      described = instance + "/" + window_class;
      return paste_keys_for_class(instance, window_class);
    }
    Window parent = 0, unused_root = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display, window, &unused_root, &parent, &children, &n)) return PasteKeys::ctrl_v;
    if (children) XFree(children);
    window = parent;
  }
  return PasteKeys::ctrl_v;
}

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

}  // namespace

XTestPaster::XTestPaster(Options options) : options_(std::move(options)) {}

// A connection per paste: a paste happens once per dictation, opening costs about a
// millisecond, and no broken connection outlives a restarted X server.
std::expected<PasteSent, std::string> XTestPaster::press_paste() {
  const char* env = std::getenv("DISPLAY");
  std::string name = !options_.display_name.empty() ? options_.display_name : (env ? env : "");
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
  if (!display) return std::unexpected("cannot open display \"" + name + "\"");
  Display* d = display.get();

  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    return std::unexpected("the X server has no XTEST extension");
  }
  ::KeyCode control = XKeysymToKeycode(d, XK_Control_L);
  ::KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  ::KeyCode v = XKeysymToKeycode(d, XK_v);
  ::KeyCode insert = XKeysymToKeycode(d, XK_Insert);
  if (control == 0 || shift == 0 || v == 0) {
    return std::unexpected("the keyboard map has no key for Control_L, Shift_L or v");
  }

  auto still_held = wait_for_modifiers_released(
      [d] {
        Keymap keymap{};
        XQueryKeymap(d, reinterpret_cast<char*>(keymap.data()));
        return keymap;
      },
      modifier_keycodes(d), options_.modifier_wait, std::chrono::milliseconds(10), options_.hotkey_held);
  if (!still_held.empty() && options_.hotkey_held && options_.hotkey_held()) {
    // A recording began just now: its keys must stay down, and Ctrl+V would join them.
    return std::unexpected(std::string("the dictation hotkey was pressed again before the paste"));
  }
  if (!still_held.empty()) {
    log()->warn("Modifier keys still held after {} ms; pasting anyway", options_.modifier_wait.count());
    // Releases what the XTest device itself holds; a real keyboard's keys stay down.
    for (uint8_t code : still_held) XTestFakeKeyEvent(d, code, False, CurrentTime);
  }

  std::string window_class;
  PasteKeys keys = focused_window_paste_keys(d, window_class);
  if (keys == PasteKeys::shift_insert && insert == 0) {
    log()->warn("The keyboard map has no Insert key; pasting into {} with Ctrl+Shift+V", window_class);
    keys = PasteKeys::ctrl_shift_v;
  }
  if (keys == PasteKeys::shift_insert) {
    // Shift+Insert pastes PRIMARY, which the user's last mouse selection may hold.
    auto board = options_.clipboard ? options_.clipboard() : nullptr;
    if (!board) return std::unexpected(std::string("no clipboard to copy into the PRIMARY selection"));
    if (auto owned = mirror_clipboard_to_primary(*board); !owned) return std::unexpected(owned.error());
  }
  if (keys != PasteKeys::ctrl_v) log()->info("Pasting with {} into a terminal ({})", describe(keys), window_class);

  const std::vector<::KeyCode> chord = keys == PasteKeys::ctrl_v         ? std::vector<::KeyCode>{control, v}
                                     : keys == PasteKeys::ctrl_shift_v ? std::vector<::KeyCode>{control, shift, v}
                                                                       : std::vector<::KeyCode>{shift, insert};
  for (::KeyCode code : chord) XTestFakeKeyEvent(d, code, True, CurrentTime);
  for (auto code = chord.rbegin(); code != chord.rend(); ++code) XTestFakeKeyEvent(d, *code, False, CurrentTime);
  XSync(d, False);
  return PasteSent{.keys = describe(keys), .hint = {}};
}

}  // namespace host::xtest
