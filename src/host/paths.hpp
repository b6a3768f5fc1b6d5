#pragma once
// The folders the program reads and writes, found the XDG way.
#include <expected>
#include <filesystem>
#include <string>

namespace host {

struct PathsConfig {
  std::string identifier = "com.scrivlet.app";   // names the application data folder
  std::filesystem::path resource_dir_override;   // empty: found from the executable
};

class Paths {
 public:
  explicit Paths(PathsConfig config = {});
  virtual ~Paths() = default;

  // $XDG_CONFIG_HOME or ~/.config
  virtual std::expected<std::filesystem::path, std::string> config_dir() const;
  // $XDG_DATA_HOME/<identifier> or ~/.local/share/<identifier>
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const;
  // <app data>/logs
  virtual std::expected<std::filesystem::path, std::string> app_log_dir() const;
  // XDG documents folder (user-dirs.dirs), else ~/Documents
  virtual std::expected<std::filesystem::path, std::string> documents_dir() const;
  // <prefix>/share/scrivlet when installed; the source tree's resources/ only for a program in the build tree
  virtual std::expected<std::filesystem::path, std::string> resource_dir() const;
  // the folder of the running executable
  virtual std::expected<std::filesystem::path, std::string> executable_dir() const;

 private:
  PathsConfig config_;
};

}  // namespace host
