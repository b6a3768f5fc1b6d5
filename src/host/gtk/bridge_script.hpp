#pragma once
#include <string_view>

namespace host::gtk {
// Injected into every page before its own scripts: the global `window.__SCRIVLET__` with
// core.invoke, event.listen/emit, drag regions and the developer-tools key.
extern const std::string_view kBridgeScript;
}  // namespace host::gtk
