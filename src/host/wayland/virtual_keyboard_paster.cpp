/*
 * Pastes into the focused window by pressing the paste shortcut on a virtual keyboard. Each paste
 * opens its own connection, learns the seat's keymap, picks the key combination for the focused
 * application, uploads the same keymap to a new virtual keyboard and sends the key events. Where
 * the combination is Shift+Insert, the clipboard is first mirrored to the primary selection, so
 * this must happen before a key is pressed. Key codes are looked up in the keymap that is
 * uploaded, which keeps the two in agreement.
 */
#include "host/wayland/virtual_keyboard_paster.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/log.hpp"
#include "host/wayland/wayland_connection.hpp"
#include "host/xtest/primary_selection.hpp"
#include "host/xtest/terminal_classes.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace host::wayland {

using host::xtest::describe;
using host::xtest::mirror_clipboard_to_primary;
using host::xtest::paste_keys_for_class;
using host::xtest::PasteKeys;

namespace {

constexpr uint32_t kPressed = WL_KEYBOARD_KEY_STATE_PRESSED, kReleased = WL_KEYBOARD_KEY_STATE_RELEASED;
// xkb key codes are the kernel's plus 8; the protocol carries the kernel's.
constexpr uint32_t kEvdevOffset = 8;

struct SeatKeymap {
  std::string text;  // XKB v1 text; empty when the seat sent none
};

// The descriptor belongs to this handler and is closed whatever the format. Text of another
// format, or a failed mapping, leaves the keymap as it was. strnlen stops at the terminating NUL
// and stays within the mapping if there is none.
void keymap_event(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  auto* keymap = static_cast<SeatKeymap*>(data);
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped != MAP_FAILED) {
      keymap->text.assign(static_cast<const char*>(mapped), strnlen(static_cast<const char*>(mapped), size));
      ::munmap(mapped, size);
    }
  }
  ::close(fd);
}
void ignore_enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void ignore_leave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void ignore_key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void ignore_modifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void ignore_repeat(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener kKeyboardEvents = {keymap_event, ignore_enter, ignore_leave, ignore_key, ignore_modifiers,
                                              ignore_repeat};

// The first key code whose first level gives `sym` in the first layout.
std::optional<xkb_keycode_t> keycode_for(xkb_keymap* keymap, xkb_keysym_t sym) {
  // Level 0 is what the key gives with no modifier held. A first layout of Cyrillic letters, for
  // example, has no plain v, so the search finds nothing and press_paste() gives up before sending
  // a key.
  for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
    const xkb_keysym_t* syms = nullptr;
    int n = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
    for (int i = 0; i < n; ++i)
      if (syms[i] == sym) return code;
  }
  return std::nullopt;
}

// Milliseconds from an arbitrary start, cut to the 32 bits the protocol carries; the value wraps
// about every 49.7 days.
uint32_t now_ms() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// Picks the combination and, for Shift+Insert, makes the primary selection ready for it. With a
// known application a failed mirror is an error; with an unknown one it only leads to Ctrl+V and a
// hint for the user.
std::expected<VirtualKeyboardPaster::Choice, std::string> VirtualKeyboardPaster::choose_keys(
    const std::string& application) const {
  if (!application.empty()) {
    const auto keys = paste_keys_for_class(application, application);
    if (keys == PasteKeys::shift_insert) {
      auto board = clipboard_ ? clipboard_() : nullptr;
      if (!board) return std::unexpected(std::string("no clipboard to copy into the PRIMARY selection"));
      if (auto owned = mirror_clipboard_to_primary(*board); !owned) return std::unexpected(owned.error());
    }
    return Choice{keys, {}};
  }
  // The focused window is unknown: Shift+Insert pastes in GUI fields and terminals alike once
  // PRIMARY holds the dictation too.
  auto board = clipboard_ ? clipboard_() : nullptr;
  auto owned = board ? mirror_clipboard_to_primary(*board)
                     : std::unexpected(std::string("no clipboard to copy into the PRIMARY selection"));
  if (owned) return Choice{PasteKeys::shift_insert, {}};
  common::logger("host::wayland")->warn("Pasting with Ctrl+V: {}", owned.error());
  return Choice{PasteKeys::ctrl_v, kTerminalPasteHint};
}

// Everything that can fail for lack of a keymap, key or clipboard is settled before the virtual
// keyboard exists, so such a failure leaves no key half pressed.
std::expected<PasteSent, std::string> VirtualKeyboardPaster::press_paste() {
  auto opened = Connection::open();
  if (!opened) return std::unexpected(opened.error());
  auto& c = **opened;
  if (!c.virtual_keyboard || !c.seat) return std::unexpected(std::string("the compositor offers no zwp_virtual_keyboard_v1"));

  // The seat sends the keymap of the keyboard in use to every keyboard object, focused or not.
  SeatKeymap seat_keymap;
  wl_keyboard* keyboard = wl_seat_get_keyboard(c.seat);
  wl_keyboard_add_listener(keyboard, &kKeyboardEvents, &seat_keymap);
  // The keymap event has been handled when this returns; `seat_keymap` outlives the later
  // roundtrips too, which may write to it again.
  wl_display_roundtrip(c.display);

  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                      xkb_context_unref);
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(nullptr, xkb_keymap_unref);
  if (!seat_keymap.text.empty())
    keymap.reset(xkb_keymap_new_from_string(context.get(), seat_keymap.text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                            XKB_KEYMAP_COMPILE_NO_FLAGS));
  // Reached without a keymap from the seat, and also when its text did not compile.
  if (!keymap) {
    // No keyboard in use yet: the default layout stands in.
    xkb_rule_names names{};
    keymap.reset(xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  }
  if (!keymap) return std::unexpected(std::string("cannot build a keymap"));
  // Written out from the compiled keymap, so it suits the fallback layout as well. The string
  // comes from malloc and is released with free.
  char* text = xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
  std::string keymap_text = text ? text : "";
  std::free(text);

  // An empty name stands for an unknown window.
  std::string application = focused_application_ ? focused_application_() : std::string();
  auto choice = choose_keys(application);
  if (!choice) return std::unexpected(choice.error());
  const auto keys = choice->keys;

  auto control = keycode_for(keymap.get(), XKB_KEY_Control_L);
  auto shift = keycode_for(keymap.get(), XKB_KEY_Shift_L);
  auto key = keycode_for(keymap.get(), keys == PasteKeys::shift_insert ? XKB_KEY_Insert : XKB_KEY_v);
  if (!control || !shift || !key)
    return std::unexpected(std::string("the keymap has no key for Control_L, Shift_L, v or Insert"));
  // A modifier's index becomes a bit: with the usual order Shift is 0 and Control 2, giving masks
  // 1 and 4, or 5 for both together.
  const uint32_t control_mask = 1u << xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_CTRL);
  const uint32_t shift_mask = 1u << xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_SHIFT);
  std::vector<std::pair<xkb_keycode_t, uint32_t>> held;  // modifier keys, with their masks
  // Shift+Insert holds Shift alone, Ctrl+V holds Control alone; another value holds both.
  if (keys != PasteKeys::shift_insert) held.emplace_back(*control, control_mask);
  if (keys != PasteKeys::ctrl_v) held.emplace_back(*shift, shift_mask);

  int fd = ::memfd_create("scrivlet-keymap", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("memfd_create: ") + std::strerror(errno));
  const size_t size = keymap_text.size() + 1;  // with its terminating NUL, as compositors expect
  // A short write counts as a failure, since the compositor would read a truncated keymap.
  if (::write(fd, keymap_text.c_str(), size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return std::unexpected(std::string("cannot write the keymap"));
  }
  auto* virtual_keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(c.virtual_keyboard, c.seat);
  // The keymap must come before the first key; the protocol treats a key without one as an error.
  // libwayland duplicates the descriptor for sending, so ours can be closed at once.
  zwp_virtual_keyboard_v1_keymap(virtual_keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
  ::close(fd);

  auto send_key = [&](xkb_keycode_t code, uint32_t state) {
    // With the usual key codes v is 55 in xkb, sent as 47.
    zwp_virtual_keyboard_v1_key(virtual_keyboard, now_ms(), code - kEvdevOffset, state);
  };
  // The last 0 selects the first layout, the one keycode_for() searched. The zeros before it leave
  // nothing latched or locked, so Caps Lock does not enter the combination.
  auto modifiers = [&](uint32_t depressed) { zwp_virtual_keyboard_v1_modifiers(virtual_keyboard, depressed, 0, 0, 0); };
  uint32_t mask = 0;
  for (auto [code, bit] : held) {
    send_key(code, kPressed);
    mask |= bit;
  }
  // The protocol carries modifier state in a request of its own, apart from the key presses, and
  // the window must have it before the main key arrives.
  modifiers(mask);
  send_key(*key, kPressed);
  send_key(*key, kReleased);
  // Released in reverse order of pressing, then the state is cleared so that no modifier stays
  // down.
  for (auto it = held.rbegin(); it != held.rend(); ++it) send_key(it->first, kReleased);
  modifiers(0);
  // Waits until the compositor has handled the key events before the keyboard is destroyed. The
  // outcome is kept, and reported after the cleanup.
  const bool delivered = wl_display_roundtrip(c.display) >= 0;
  zwp_virtual_keyboard_v1_destroy(virtual_keyboard);
  // The release request exists from version 3 of wl_keyboard; an older object can only be dropped
  // on the client's side.
  if (wl_keyboard_get_version(keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) wl_keyboard_release(keyboard);
  else wl_keyboard_destroy(keyboard);
  wl_display_roundtrip(c.display);
  if (!delivered) return std::unexpected(std::string("the compositor closed the connection"));
  common::logger("host::wayland")
      ->info("Paste keys sent through the virtual keyboard ({}{}{})", describe(keys),
             application.empty() ? "" : " for ", application.empty() ? "the focused window" : application);
  // The hint is filled only when an unknown window had to be given Ctrl+V.
  return PasteSent{.keys = describe(keys), .hint = choice->hint};
}

RouteInfo VirtualKeyboardPaster::route_info() const {
  return RouteInfo{.name = "virtual keyboard (wlroots)", .trigger = {}, .advice = {}};
}

}  // namespace host::wayland
