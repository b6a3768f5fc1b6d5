#pragma once
#include <string>
#include <string_view>

namespace host::gtk {
// Injected into the top frame of every page before its own scripts: the global
// `window.__SCRIVLET__` with core.invoke, event.listen/emit, drag regions and the
// developer-tools key. Every message it posts carries `token`, which only this script knows:
// the message channel itself is open to every frame of the page, sandboxed ones included.
std::string bridge_script(std::string_view token);
}  // namespace host::gtk
