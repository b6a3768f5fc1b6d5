/*
 * Runs key lists through sway_combination and compares the result with either the bindsym text or
 * the refusal. The accepted cases hold modifiers followed by one normal key; modifiers alone, two
 * normal keys and a key with no known name are refused.
 */
#include <gtest/gtest.h>

#include "host/sway/sway_binding_route.hpp"

namespace {

using host::KeyCode;
using N = KeyCode::Name;

TEST(SwayCombination, HotkeysBecomeBindsymCombinations) {
  struct Case {
    std::vector<KeyCode> keys;
    std::string combination;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {{KeyCode::named(N::LeftCommand), KeyCode::named(N::Option), KeyCode::named(N::Space)}, "Mod4+Mod1+space", ""},
      // sway's modifiers do not tell left from right: both Super keys are Mod4.
      {{KeyCode::named(N::RightCommand), KeyCode::named(N::LeftCommand), KeyCode::letter('d')}, "Mod4+d", ""},
      {{KeyCode::named(N::RightControl), KeyCode::named(N::LeftShift), KeyCode::letter('z')}, "Ctrl+Shift+z", ""},
      {{KeyCode::named(N::RightCommand), KeyCode::named(N::Option)}, "",
       "sway cannot bind modifiers alone: add a normal key (such as Super + Alt + Space)"},
      {{KeyCode::letter('a'), KeyCode::letter('b')}, "", "sway binds one normal key with its modifiers, not two"},
      {{KeyCode::named(N::Option), KeyCode::unknown(191)}, "", "sway cannot bind the key Unknown(191)"},
  };
  for (const auto& c : cases) {
    auto combination = host::sway::sway_combination(c.keys);
    // The ASSERT must come first in both branches: error() on a success or a dereference on a
    // failure is undefined for std::expected. The streamed operand is evaluated only when the
    // ASSERT fails, and by then the side it reads is the one that exists.
    if (c.combination.empty()) {
      ASSERT_FALSE(combination) << *combination;
      EXPECT_EQ(combination.error(), c.error);
    } else {
      ASSERT_TRUE(combination) << combination.error();
      EXPECT_EQ(*combination, c.combination);
    }
  }
}

}  // namespace
