/*
 * Checks the rules applied before a paste key is pressed on X11: wait until the modifiers are up,
 * pick the paste key from the window class, and copy the clipboard to PRIMARY. The wait is driven
 * by a scripted keymap in place of a real keyboard, the clipboard by a fake one. The timed tests
 * assert lower bounds on elapsed time, so a slow machine does not fail them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/fake/fake_platform.hpp"
#include "host/xtest/modifier_wait.hpp"
#include "host/xtest/primary_selection.hpp"
#include "host/xtest/terminal_classes.hpp"

namespace {

using namespace std::chrono_literals;
using host::xtest::Keymap;

// Key codes double as bit positions in the keymap. Tests pass the first two as modifiers; the
// letter never counts as one.
constexpr uint8_t kShift = 50, kSuper = 133, kLetterA = 38;

Keymap down(std::vector<uint8_t> codes) {
  Keymap keymap{};
  // One bit per key code, as XQueryKeymap lays it out: code 50 is bit 2 of byte 6, code 133 is bit
  // 5 of byte 16.
  for (uint8_t c : codes) keymap[c / 8] |= static_cast<uint8_t>(1u << (c % 8));
  return keymap;
}

// Each read returns the next keymap of the script; the last one repeats.
struct ScriptedKeymap {
  std::vector<Keymap> script;
  size_t reads = 0;
  // The counter runs on past the script's end while the index stays on the last entry, so reads is
  // the true number of looks. The script needs at least one keymap.
  Keymap operator()() { return script[std::min(reads++, script.size() - 1)]; }
};

TEST(ModifierWait, PastesOnlyOnceEveryModifierIsUp) {
  struct Case {
    const char* name;
    std::vector<Keymap> script;
    std::vector<uint8_t> still_held;
    size_t reads;
  };
  const std::vector<uint8_t> modifiers = {kShift, kSuper};
  for (const auto& c : std::vector<Case>{
           {"nothing held", {down({})}, {}, 1},
           {"a letter held does not delay", {down({kLetterA})}, {}, 1},
           {"Super let go on the third look", {down({kSuper}), down({kSuper}), down({})}, {}, 3},
           {"Shift let go after Super", {down({kSuper, kShift}), down({kShift}), down({kShift}), down({})}, {}, 4},
       }) {
    SCOPED_TRACE(c.name);
    ScriptedKeymap keymap{c.script};
    // std::ref makes the wait advance this object, so reads can be checked afterwards even if the
    // callable is taken by value. The 2 s limit is far above the few 1 ms steps the scripts need.
    auto held = host::xtest::wait_for_modifiers_released(std::ref(keymap), modifiers, 2s, 1ms);
    EXPECT_EQ(held, c.still_held);
    EXPECT_EQ(keymap.reads, c.reads);
  }
}

TEST(ModifierWait, GivesUpAfterTheLimitAndNamesTheKeysStillDown) {
  ScriptedKeymap keymap{{down({kSuper, kLetterA})}};
  auto started = std::chrono::steady_clock::now();
  auto held = host::xtest::wait_for_modifiers_released(std::ref(keymap), {kShift, kSuper}, 60ms, 5ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);
  // The letter is down for the whole wait too, but only keys from the given modifier list are
  // reported.
  EXPECT_EQ(held, std::vector<uint8_t>{kSuper});
  // More than two looks shows that the keymap is polled during the 60 ms, not just read at the
  // start and the end.
  EXPECT_GT(keymap.reads, 2u);
}

// A recording that holds the hotkey is never timed out: the wait lasts until the user lets go,
// and the limit counts only from the hold's end.
TEST(ModifierWait, NeverGivesUpOnKeysARecordingHolds) {
  ScriptedKeymap keymap{{down({kSuper})}};
  const auto started = std::chrono::steady_clock::now();
  // The hold lasts five times the 30 ms limit. Were the limit counted from the call, the wait
  // would end at about 30 ms and miss the 150 ms bound below.
  auto hotkey_held = [&] { return std::chrono::steady_clock::now() - started < 150ms; };
  auto held = host::xtest::wait_for_modifiers_released(std::ref(keymap), {kSuper}, 30ms, 5ms, hotkey_held);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  EXPECT_EQ(held, std::vector<uint8_t>{kSuper});
}

TEST(TerminalClasses, EachTerminalGetsTheKeyItsDefaultBindingsPasteWith) {
  using host::xtest::PasteKeys;
  struct Case {
    const char* instance;
    const char* window_class;
    PasteKeys keys;
  };
  // The class alone is enough (empty instance with XTerm), and names are not matched by prefix:
  // xterm2 with kitty-like gets plain Ctrl+V, as do an empty class and ordinary programs.
  for (auto c : {Case{"xterm", "XTerm", PasteKeys::shift_insert}, Case{"uxterm", "UXTerm", PasteKeys::shift_insert},
                 Case{"", "XTerm", PasteKeys::shift_insert}, Case{"urxvt", "URxvt", PasteKeys::shift_insert},
                 Case{"gnome-terminal-server", "Gnome-terminal", PasteKeys::ctrl_shift_v},
                 Case{"konsole", "konsole", PasteKeys::ctrl_shift_v},
                 Case{"xfce4-terminal", "Xfce4-terminal", PasteKeys::ctrl_shift_v},
                 Case{"Alacritty", "Alacritty", PasteKeys::ctrl_shift_v}, Case{"kitty", "kitty", PasteKeys::ctrl_shift_v},
                 Case{"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", PasteKeys::ctrl_shift_v},
                 Case{"tilix", "Tilix", PasteKeys::ctrl_shift_v}, Case{"terminator", "Terminator", PasteKeys::ctrl_shift_v},
                 Case{"st-256color", "St", PasteKeys::ctrl_shift_v}, Case{"foot", "foot", PasteKeys::ctrl_shift_v},
                 Case{"firefox", "Firefox", PasteKeys::ctrl_v}, Case{"code", "Code", PasteKeys::ctrl_v},
                 Case{"", "", PasteKeys::ctrl_v}, Case{"xterm2", "kitty-like", PasteKeys::ctrl_v},
                 Case{"scrivlet", "Scrivlet", PasteKeys::ctrl_v}}) {
    EXPECT_EQ(host::xtest::paste_keys_for_class(c.instance, c.window_class), c.keys)
        << c.instance << "/" << c.window_class;
  }
}

// Shift+Insert pastes PRIMARY in terminals: it must hold the dictation, never an earlier selection.
TEST(PrimarySelection, HoldsTheClipboardsTextOnlyWhenReadBackSaysSo) {
  host::fake::FakeClipboard board;
  ASSERT_TRUE(board.write_text("dictated words"));
  ASSERT_TRUE(board.write_primary_text("an earlier selection"));
  // PRIMARY holds other text beforehand, so the check below can pass only if the mirror replaced
  // it.
  ASSERT_TRUE(host::xtest::mirror_clipboard_to_primary(board, 50ms));
  EXPECT_EQ(board.primary(), "dictated words");

  // Another program took PRIMARY back at once: the mirror fails, so the caller does not press
  // Shift+Insert.
  board.primary_read_override = "the user's selection";
  auto taken = host::xtest::mirror_clipboard_to_primary(board, 50ms);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("does not hold the dictation"), std::string::npos) << taken.error();

  // A clipboard without PRIMARY (the base class) says so.
  struct NoPrimary : host::Clipboard {
    // Only the two plain text calls are overridden, so whatever the mirror asks of PRIMARY is
    // answered by the base class.
    std::expected<void, std::string> write_text(const std::string&) override { return {}; }
    std::expected<std::string, std::string> read_text() override { return std::string("text"); }
  } none;
  EXPECT_FALSE(host::xtest::mirror_clipboard_to_primary(none, 50ms));
}

}  // namespace
