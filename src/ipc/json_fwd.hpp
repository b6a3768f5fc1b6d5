#pragma once
// The JSON value type by name only, for headers that take or return it without reading it: the
// full JSON header costs seconds of compile time in every file that includes it.
#include <nlohmann/json_fwd.hpp>

namespace ipc {

using Json = nlohmann::ordered_json;

}  // namespace ipc
