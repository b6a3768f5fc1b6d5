#pragma once
// The dictation hotkey in the shapes desktop shortcuts take. Desktop shortcuts are modifiers
// plus one normal key; a combination without one (Right Super + Alt) cannot be bound, so a
// bindable default is proposed in its place.
#include <string>
#include <vector>

#include "host/key_listener.hpp"

namespace host::portal {

struct Trigger {
  std::string xdg;      // the portal's documented trigger form: "LOGO+ALT+space"
  std::string display;  // for people: "Super+Alt+Space"
  bool proposed = false;  // the keys could not be bound as they are: this is our default instead
};

Trigger trigger_for(const std::vector<KeyCode>& keys);

}  // namespace host::portal
