#include "app/setup.hpp"

#include "common/log.hpp"

namespace app {

common::Status setup(host::App& app) {
  auto log = common::logger("app_lib");
  log->info("🔵 Initializing managed state...");
  log->info("✓ All managed state initialized");
  return {};
}

}  // namespace app
