/*
 * Checks how key names typed by people or sent by the page become key codes, and how key codes
 * print in logs. The parser trims white space at both ends, ignores case and then accepts only
 * known spellings or a single letter; anything else gives no key.
 */
#include <gtest/gtest.h>

#include "hotkey/key_parser.hpp"

namespace {

using hotkey::KeyCode;
using hotkey::key_parser::parse_key_name;
using N = KeyCode::Name;

TEST(KeyParser, AcceptedSpellings) {
  // Several spellings share one code. A name without a side means the left key for Command,
  // Control and Shift, while all Alt and Option names give Option, whichever side they mention.
  const std::pair<const char*, KeyCode> cases[] = {
      {"cmd", KeyCode::named(N::LeftCommand)},
      {"Left Command", KeyCode::named(N::LeftCommand)},
      {"Right Command", KeyCode::named(N::RightCommand)},
      // Linux names of the same keys.
      {"Super", KeyCode::named(N::LeftCommand)},
      {"Left Super", KeyCode::named(N::LeftCommand)},
      {"leftsuper", KeyCode::named(N::LeftCommand)},
      {" RIGHT SUPER ", KeyCode::named(N::RightCommand)},
      {"rightsuper", KeyCode::named(N::RightCommand)},
      {"Alt", KeyCode::named(N::Option)},
      {"Left Alt", KeyCode::named(N::Option)},
      {"Control", KeyCode::named(N::LeftControl)},
      {"Right Ctrl", KeyCode::named(N::RightControl)},
      {"  RIGHT COMMAND \t", KeyCode::named(N::RightCommand)},
      {"\u3000rightcmd\u00a0", KeyCode::named(N::RightCommand)},  // Unicode white space trimmed
      {"option", KeyCode::named(N::Option)},
      {"right option", KeyCode::named(N::Option)},  // either Option key: never RightOption
      {"Right Alt", KeyCode::named(N::Option)},
      {"leftalt", KeyCode::named(N::Option)},
      {"Ctrl", KeyCode::named(N::LeftControl)},
      {"right control", KeyCode::named(N::RightControl)},
      {"Shift", KeyCode::named(N::LeftShift)},
      {"RightShift", KeyCode::named(N::RightShift)},
      {"a", KeyCode::letter('a')},
      {"A", KeyCode::letter('a')},
      {" z ", KeyCode::letter('z')},
      // The normal key of the combination desktop shortcuts can bind.
      {"Space", KeyCode::named(N::Space)},
      {" space", KeyCode::named(N::Space)},
  };
  for (const auto& [name, expected] : cases) {
    auto parsed = parse_key_name(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(*parsed, expected) << name;
  }
}

TEST(KeyParser, RejectedNames) {
  // Only the ends are trimmed: a double space or a hyphen inside a name is refused. So are a side
  // without a key, digits, function keys, and letters outside a to z such as U+00E4.
  for (const char* name : {"", "   ", "Right  Command", "Right-Command", "spacebar", "1", "f1", "escape",
                           "return", ",", "ab", "right", "left", "right  super", "right-super", "meta", "\u00e4"}) {
    // The quotes in the message make the empty and blank names visible.
    EXPECT_FALSE(parse_key_name(name)) << '"' << name << '"';
  }
}

TEST(KeyParser, FullUnicodeLowerCasing) {
  // U+212A KELVIN SIGN lower-cases to "k": a Unicode-aware lower-casing accepts it.
  auto parsed = parse_key_name("\u212a");
  ASSERT_TRUE(parsed);
  // The input is three UTF-8 bytes, so lower-casing ASCII alone would leave it unchanged and it
  // would not count as one letter.
  EXPECT_EQ(*parsed, KeyCode::letter('k'));
}

TEST(KeyCodeDebug, Forms) {
  EXPECT_EQ(host::to_debug_string(KeyCode::named(N::RightCommand)), "RightCommand");
  EXPECT_EQ(host::to_debug_string(KeyCode::named(N::RightShift)), "RightShift");
  EXPECT_EQ(host::to_debug_string(KeyCode::letter('q')), "KeyQ");
  EXPECT_EQ(host::to_debug_string(KeyCode::unknown(135)), "Unknown(135)");
  // Unknown keys compare by their number, so two unnamed keys are not taken for the same one.
  EXPECT_NE(KeyCode::unknown(1), KeyCode::unknown(2));
}

}  // namespace
