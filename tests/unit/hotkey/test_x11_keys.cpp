/*
 * Two parts of the X11 key handling are covered: the mapping between X keycodes and named keys,
 * checked in both directions, and the filter that turns raw presses and releases into real changes
 * of a key's state.
 */
#include <gtest/gtest.h>

#include <set>

#include "host/x11/key_down_filter.hpp"
#include "host/x11/keymap.hpp"

namespace {

using host::KeyCode;
using host::x11::key_of_x_keycode;
using host::x11::x_keycode_of;
using N = KeyCode::Name;

TEST(X11KeyMap, EveryNamedKeyHasOneDistinctCode) {
  std::set<uint8_t> codes;
  // Unknown serves as the end marker, so a name placed after it in the enum would not be covered
  // by this loop.
  for (int n = 0; n < static_cast<int>(N::Unknown); ++n) {
    const KeyCode key = KeyCode::named(static_cast<N>(n));
    auto code = x_keycode_of(key);
    ASSERT_TRUE(code) << host::to_debug_string(key);
    EXPECT_TRUE(codes.insert(*code).second) << "code used twice: " << int(*code);
    EXPECT_EQ(key_of_x_keycode(*code), key);
  }
}

// An X keycode is the evdev code plus 8: the A key is 30 in evdev and 38 here.
TEST(X11KeyMap, PhysicalPositions) {
  // evdev key codes: the logo keys are Command, Alt is Option; letters by US position.
  EXPECT_EQ(key_of_x_keycode(134), KeyCode::named(N::RightCommand));
  EXPECT_EQ(key_of_x_keycode(133), KeyCode::named(N::LeftCommand));
  EXPECT_EQ(key_of_x_keycode(64), KeyCode::named(N::Option));
  EXPECT_EQ(key_of_x_keycode(108), KeyCode::named(N::RightOption));
  EXPECT_EQ(key_of_x_keycode(38), KeyCode::letter('a'));
  EXPECT_EQ(key_of_x_keycode(24), KeyCode::letter('q'));
  EXPECT_EQ(key_of_x_keycode(65), KeyCode::named(N::Space));
  EXPECT_EQ(key_of_x_keycode(36), KeyCode::unknown(36));  // Return has no name
}

TEST(X11KeyDownFilter, DropsRepeatsAndStrayReleases) {
  host::x11::KeyDownFilter filter;
  struct Step {
    bool press;
    uint32_t code;
    bool reported;
  };
  // Each key is tracked on its own: 64 is released while 134 stays down, its second release is
  // dropped, and a new press of 64 counts again.
  const Step steps[] = {
      {false, 64, false},                     // release of a key that is not down
      {true, 64, true},   {true, 64, false},  // auto-repeat
      {true, 134, true},  {false, 64, true},  {false, 64, false},
      {true, 64, true},   {false, 134, true}, {false, 64, true},
  };
  for (size_t i = 0; i < std::size(steps); ++i)
    EXPECT_EQ(filter.accept(steps[i].press, steps[i].code), steps[i].reported) << "step " << i;
}

}  // namespace
