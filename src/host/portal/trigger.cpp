/*
 * Turns the keys of a hotkey into one desktop shortcut, spelled once for the portal and once for
 * display. trigger_for sorts the keys into modifier flags and keysyms of normal keys, then hands
 * both to compose, which writes the two strings in parallel. A combination that cannot be
 * expressed goes through compose too, with a fixed replacement marked as proposed. The one lasting
 * state is the US keymap, built when the first unnamed key is looked up.
 */
#include "host/portal/trigger.hpp"

#include <xkbcommon/xkbcommon.h>

#include <array>
#include <optional>

namespace host::portal {

namespace {

// The values index both the flag arrays and kModifierNames, so the two lists must keep the same
// order. It is also the order in which modifiers are written, whatever order the keys came in.
enum Modifier { kLogo, kCtrl, kAlt, kShift, kModifierCount };

struct ModifierNames {
  const char* xdg;
  const char* display;
};
constexpr std::array<ModifierNames, kModifierCount> kModifierNames = {{
    {"LOGO", "Super"},
    {"CTRL", "Ctrl"},
    {"ALT", "Alt"},
    {"SHIFT", "Shift"},
}};

std::optional<Modifier> modifier_of(KeyCode key) {
  using N = KeyCode::Name;
  switch (key.name) {
    case N::LeftCommand:
    case N::RightCommand:
      return kLogo;
    case N::Option:
    case N::RightOption:
      return kAlt;
    case N::LeftControl:
    case N::RightControl:
      return kCtrl;
    case N::LeftShift:
    case N::RightShift:
      return kShift;
    default:
      return std::nullopt;
  }
}

// Unnamed keys carry X key codes; their meaning comes from the US layout, as for letters.
xkb_keysym_t keysym_of_x_keycode(uint32_t code) {
  struct Layout {
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;
    Layout() {
      context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
      if (!context) return;
      xkb_rule_names names{nullptr, nullptr, "us", nullptr, nullptr};
      keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
      if (keymap) state = xkb_state_new(keymap);
    }
  };
  static const Layout layout;  // kept for the program's life
  // Stays null when any step of building the keymap failed; NoSymbol then leads trigger_for to the
  // proposal.
  if (!layout.state) return XKB_KEY_NoSymbol;
  // No key press is ever fed into this state, so the answer is the unshifted symbol: code 10 gives
  // 1, not the exclamation mark.
  return xkb_state_key_get_one_sym(layout.state, code);
}

bool is_modifier_keysym(xkb_keysym_t sym) {
  return (sym >= XKB_KEY_Shift_L && sym <= XKB_KEY_Hyper_R) || sym == XKB_KEY_ISO_Level3_Shift ||
         sym == XKB_KEY_Mode_switch || sym == XKB_KEY_Num_Lock;
}

// The names desktops show, where they differ from the keysym's.
std::string display_key_name(const std::string& keysym_name, xkb_keysym_t sym) {
  struct Rename {
    xkb_keysym_t sym;
    const char* shown;
  };
  static constexpr Rename kRenames[] = {
      {XKB_KEY_space, "Space"},   {XKB_KEY_Escape, "Esc"},   {XKB_KEY_BackSpace, "Backspace"},
      {XKB_KEY_Prior, "PgUp"},    {XKB_KEY_Next, "PgDown"},  {XKB_KEY_Delete, "Del"},
      {XKB_KEY_Insert, "Ins"},    {XKB_KEY_Caps_Lock, "CapsLock"}, {XKB_KEY_Scroll_Lock, "ScrollLock"},
  };
  for (const auto& r : kRenames)
    if (r.sym == sym) return r.shown;
  std::string name = keysym_name;
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

Trigger compose(const std::array<bool, kModifierCount>& mods, xkb_keysym_t sym, bool proposed) {
  char name[64] = {};
  xkb_keysym_get_name(sym, name, sizeof name);
  Trigger t;
  t.proposed = proposed;
  for (int m = 0; m < kModifierCount; ++m) {
    if (!mods[m]) continue;
    t.xdg += std::string(kModifierNames[m].xdg) + "+";
    t.display += std::string(kModifierNames[m].display) + "+";
  }
  t.xdg += name;
  t.display += display_key_name(name, sym);
  return t;
}

}  // namespace

Trigger trigger_for(const std::vector<KeyCode>& keys) {
  std::array<bool, kModifierCount> mods{};
  std::vector<xkb_keysym_t> normal;
  bool unusable = false;
  for (KeyCode key : keys) {
    if (auto m = modifier_of(key)) {
      mods[*m] = true;
    } else if (key.name == KeyCode::Name::Space) {
      normal.push_back(XKB_KEY_space);
    } else if (key.name != KeyCode::Name::Unknown) {
      // Relies on the letters being consecutive in KeyCode::Name, starting at A: C is 2 past A and
      // becomes XKB_KEY_a + 2, the keysym c.
      normal.push_back(XKB_KEY_a + (static_cast<int>(key.name) - static_cast<int>(KeyCode::Name::A)));
    } else {
      xkb_keysym_t sym = keysym_of_x_keycode(key.code);
      if (sym == XKB_KEY_NoSymbol || is_modifier_keysym(sym)) {
        // Dropping such a key instead would bind something else: Num Lock + D would become plain
        // D.
        unusable = true;
      } else {
        normal.push_back(sym);
      }
    }
  }
  // One normal key is enough, with or without modifiers: LeftControl + A gives "CTRL+a" and
  // "Ctrl+A". No keys, modifiers alone or two normal keys fall through to the proposal.
  if (normal.size() == 1 && !unusable) return compose(mods, normal.front(), false);
  // Super+Alt+Space: free on the common desktops and bindable on KDE.
  std::array<bool, kModifierCount> proposal{};
  proposal[kLogo] = proposal[kAlt] = true;
  return compose(proposal, XKB_KEY_space, true);
}

}  // namespace host::portal
