/*
 * Resolves the /proc/self/exe link and cuts one trailing mark, so "/opt/app (deleted)" gives
 * "/opt/app"; a link that cannot be read returns its error code.
 */
#include "common/executable.hpp"

#include <string>
#include <string_view>

namespace common {

std::expected<std::filesystem::path, std::error_code> running_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string text = exe.string(); text.ends_with(kDeleted)) exe = text.substr(0, text.size() - kDeleted.size());
  return exe;
}

}  // namespace common
