/*
 * Works out each folder afresh on every call from environment variables, with HOME as the base of
 * the fallbacks, and creates none of them. The methods build on one another through virtual calls,
 * so a subclass that overrides the data folder moves the log folder too. Failures travel up as
 * text in the expected result. The resource folder is found from the executable's place unless an
 * override names it.
 */
#include "host/paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "common/executable.hpp"

namespace host {
namespace fs = std::filesystem;

namespace {

std::expected<fs::path, std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::unexpected(std::string("Could not find home directory"));
  return fs::path(home);
}

// $VAR when set to an absolute path, else $HOME/fallback.
std::expected<fs::path, std::string> xdg_dir(const char* var, const char* fallback) {
  const char* value = std::getenv(var);
  if (value && *value && fs::path(value).is_absolute()) return fs::path(value);
  auto home = home_dir();
  if (!home) return home;
  return *home / fallback;
}

// XDG_DOCUMENTS_DIR from user-dirs.dirs: a line XDG_DOCUMENTS_DIR="$HOME/Documents".
std::optional<fs::path> user_dirs_documents(const fs::path& config, const fs::path& home) {
  // A file that cannot be opened yields no lines, so the caller falls back just as it does when
  // the entry is absent.
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOCUMENTS_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // For "$HOME/Documents" the rest is "/Documents"; relative_path() drops the leading slash,
    // since joining an absolute path would replace home instead of extending it.
    if (value.rfind("$HOME", 0) == 0) return home / fs::path(value.substr(5)).relative_path();
    if (fs::path(value).is_absolute()) return fs::path(value);
  }
  return std::nullopt;
}

// Compares path text without touching the disk: /b/build/src against /b/build gives "src"
// (inside), /b/other gives "../other" (outside), and equal paths give "." (inside). Paths that
// cannot be related give an empty result, which counts as outside.
bool within(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

Paths::Paths(PathsConfig config) : config_(std::move(config)) {}

std::expected<fs::path, std::string> Paths::config_dir() const { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::expected<fs::path, std::string> Paths::app_data_dir() const {
  auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / config_.identifier;
}

std::expected<fs::path, std::string> Paths::app_log_dir() const {
  auto data = app_data_dir();
  if (!data) return data;
  return *data / "logs";
}

std::expected<fs::path, std::string> Paths::documents_dir() const {
  auto home = home_dir();
  // HOME is required even when XDG_DOCUMENTS_DIR alone would give the answer.
  if (!home) return std::unexpected(home.error());
  if (const char* env = std::getenv("XDG_DOCUMENTS_DIR"); env && *env && fs::path(env).is_absolute())
    return fs::path(env);
  if (auto config = config_dir()) {
    if (auto docs = user_dirs_documents(*config, *home)) return *docs;
  }
  return *home / "Documents";
}

std::expected<fs::path, std::string> Paths::executable_dir() const {
  auto exe = common::running_executable();
  if (!exe) return std::unexpected(exe.error().message());
  return exe->parent_path();
}

std::expected<fs::path, std::string> Paths::resource_dir() const {
  // The override and the environment variable are returned as given, without a check that the
  // folder exists.
  if (!config_.resource_dir_override.empty()) return config_.resource_dir_override;
  if (const char* env = std::getenv("SCRIVLET_RESOURCE_DIR"); env && *env) return fs::path(env);
  auto exe = executable_dir();
  if (!exe) return exe;
  // Installed: <prefix>/bin/scrivlet -> <prefix>/share/scrivlet
  fs::path installed = exe->parent_path() / "share" / "scrivlet";
  // With an error code, a missing or unreadable folder reads as false here instead of throwing.
  std::error_code ec;
  if (fs::is_directory(installed, ec)) return installed;
  // Only a program run from its build tree uses the clone's resources: an installed one that lost
  // its own says so rather than quietly running on files that may have changed or gone.
  if (within(*exe, fs::weakly_canonical(SCRIVLET_BUILD_TREE, ec))) return fs::path(SCRIVLET_SOURCE_RESOURCES);
  return std::unexpected("no resource folder at " + installed.string());
}

}  // namespace host
