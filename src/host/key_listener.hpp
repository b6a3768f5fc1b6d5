#pragma once
// The global keyboard listener: reports every key press and release on the desktop, by
// physical key, whichever window has the focus. It only observes; events still reach the
// focused application unchanged. host/x11 implements it with XInput2 raw events.
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace host {

// The identity of one physical key. Letters name key positions of the ANSI layout (A is the
// key that types A on a US keyboard, whatever the active layout). Keys without a name carry
// the platform's key code; two of them are equal only when their codes are.
// The modifier names are the Mac ones the hotkey's key table is written in; on Linux:
struct KeyCode {
  enum class Name : uint8_t {
    LeftCommand,   // Super_L, the left logo ("Windows") key
    RightCommand,  // Super_R, the right logo key
    Option,        // Alt_L; a configured Option is also satisfied by the right Alt key
    RightOption,   // Alt_R, as the listener reports it (never parsed from a key name)
    LeftControl,
    RightControl,
    LeftShift,
    RightShift,
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Space,    // desktops bind a shortcut only with a normal key among its modifiers
    Unknown,  // `code` holds the platform key code
  };

  Name name = Name::Unknown;
  uint32_t code = 0;  // only meaningful for Unknown

  static constexpr KeyCode named(Name n) { return KeyCode{n, 0}; }
  static constexpr KeyCode letter(char lower) {
    return KeyCode{static_cast<Name>(static_cast<int>(Name::A) + (lower - 'a')), 0};
  }
  static constexpr KeyCode unknown(uint32_t platform_code) { return KeyCode{Name::Unknown, platform_code}; }

  friend constexpr auto operator<=>(const KeyCode&, const KeyCode&) = default;
};

// Debug form used in log lines: "RightCommand", "KeyA", "Unknown(135)".
inline std::string to_debug_string(KeyCode key) {
  using N = KeyCode::Name;
  static constexpr const char* kModifiers[] = {"LeftCommand", "RightCommand", "Option",     "RightOption",
                                               "LeftControl", "RightControl", "LeftShift", "RightShift"};
  if (key.name == N::Unknown) return "Unknown(" + std::to_string(key.code) + ")";
  if (key.name < N::A) return kModifiers[static_cast<int>(key.name)];
  if (key.name == N::Space) return "Space";
  return std::string("Key") + static_cast<char>('A' + (static_cast<int>(key.name) - static_cast<int>(N::A)));
}

struct KeyEvent {
  enum class Kind { press, release };
  Kind kind;
  KeyCode key;
};

class KeyListener {
 public:
  virtual ~KeyListener() = default;

  // Calls `on_event` for every key event of the desktop, on the calling thread, until stop()
  // is called (then returns success). Returns the platform's error at once when it cannot
  // install itself. Only one listen() may run at a time.
  virtual std::expected<void, std::string> listen(std::function<void(const KeyEvent&)> on_event) = 0;

  // Makes a running listen() return; callable from any thread.
  virtual void stop() = 0;
};

}  // namespace host
