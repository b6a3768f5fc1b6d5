// A keyboard for tests on a Wayland compositor: a virtual keyboard with the default (US) keymap
// that presses and releases keys by keysym name as told on standard input, one command a line:
//   down NAME | up NAME | tap NAME
// and answers "ok" once the compositor has handled it. Modifiers follow the keys, as a real
// keyboard's do.
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace {

// Turns lines of standard input into key events on a virtual keyboard. main binds the seat and the
// manager, compiles a keymap, hands it to the compositor through a memory file, then looks up a
// key code for each line and sends the press, the release or both. The same keymap serves the
// lookup, the local modifier state and the compositor, which keeps the three in agreement. A
// command is answered only after a roundtrip, so a caller that waits for the reply stays in step.
wl_seat* seat = nullptr;
zwp_virtual_keyboard_manager_v1* manager = nullptr;

void global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !seat)
    seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
    manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
}
void global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry = {global, global_remove};

// Keeps the low 32 bits, so it wraps after about 49.7 days; Wayland timestamps have no defined
// base, and only their differences count.
uint32_t now_ms() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

int main() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "wl_keys: no Wayland compositor\n");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, nullptr);
  wl_display_roundtrip(display);
  if (!seat || !manager) {
    std::fprintf(stderr, "wl_keys: the compositor offers no virtual keyboard\n");
    return 1;
  }
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  // Empty names select xkbcommon's defaults, which the XKB_DEFAULT_* environment variables can
  // change because the context is made without flags.
  xkb_rule_names names{};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  xkb_state* state = xkb_state_new(keymap);
  char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  // Counts the final NUL, since the protocol passes the keymap as a NUL-terminated string.
  const size_t size = std::strlen(text) + 1;
  int fd = memfd_create("wl-keys-keymap", MFD_CLOEXEC);
  if (write(fd, text, size) != static_cast<ssize_t>(size)) return 1;
  auto* keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
  zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
  // libwayland duplicates the descriptor when it queues the request, so this copy can be closed
  // before the roundtrip.
  close(fd);
  wl_display_roundtrip(display);
  std::cout << "ready" << std::endl;

  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string verb, name;
    in >> verb >> name;
    xkb_keysym_t sym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
    xkb_keycode_t code = 0;
    for (xkb_keycode_t k = xkb_keymap_min_keycode(keymap); k <= xkb_keymap_max_keycode(keymap) && !code; ++k) {
      const xkb_keysym_t* syms = nullptr;
      // Looks only at the unshifted level of the first layout: "a" finds a key but "A" answers an
      // error. A capital is sent as down Shift_L, tap a, up Shift_L.
      int n = xkb_keymap_key_get_syms_by_level(keymap, k, 0, 0, &syms);
      for (int i = 0; i < n; ++i)
        if (syms[i] == sym) code = k;
    }
    if (sym == XKB_KEY_NoSymbol || !code || (verb != "down" && verb != "up" && verb != "tap")) {
      std::cout << "error: " << line << std::endl;
      continue;
    }
    auto send = [&](bool press) {
      // XKB key codes are the evdev codes plus 8, and the protocol takes the evdev one: the A key
      // is 38 here and goes out as 30.
      zwp_virtual_keyboard_v1_key(keyboard, now_ms(), code - 8, press ? WL_KEYBOARD_KEY_STATE_PRESSED
                                                                       : WL_KEYBOARD_KEY_STATE_RELEASED);
      // The state must change before it is serialized, or the modifiers sent after a Shift press
      // would still lack Shift.
      xkb_state_update_key(state, code, press ? XKB_KEY_DOWN : XKB_KEY_UP);
      zwp_virtual_keyboard_v1_modifiers(keyboard, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                                        xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                                        xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
                                        xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
    };
    // "tap" passes both tests, so it presses and then releases.
    if (verb != "up") send(true);
    if (verb != "down") send(false);
    if (wl_display_roundtrip(display) < 0) return 1;
    std::cout << "ok" << std::endl;
  }
  return 0;
}
