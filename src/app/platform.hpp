#pragma once
// Registers the desktop implementations of the platform services (tray, paste keys, key
// listener, microphone, folder opener, companion processes) before the setup step runs.
#include "host/app.hpp"

namespace app {
void register_platform_services(host::App& app);
}
