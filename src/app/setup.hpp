#pragma once
// The program's own start-up: called once by the host on the main thread, after the main
// window exists and before any command is dispatched. Creates and registers every shared
// service in its fixed order.
#include "common/result.hpp"
#include "host/app.hpp"

namespace app {
common::Status setup(host::App& app);
}
