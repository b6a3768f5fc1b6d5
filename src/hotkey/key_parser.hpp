#pragma once
// Key names as a page sends them ("Right Super", " alt ", "Right Command", "a") turned into
// physical keys. Both the Linux names and the Mac ones are accepted.
#include <optional>
#include <string_view>

#include "host/key_listener.hpp"

namespace hotkey {

using KeyCode = host::KeyCode;

namespace key_parser {
// Trims Unicode white space, lower-cases fully and looks the result up among the accepted
// spellings. Every Option spelling (left or right) yields KeyCode Option: a configured Option
// is satisfied by either Option key. nullopt for anything else, the empty text included.
std::optional<KeyCode> parse_key_name(std::string_view name);
}  // namespace key_parser

}  // namespace hotkey
