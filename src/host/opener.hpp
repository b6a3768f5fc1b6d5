#pragma once
// Opens a folder or file with the desktop's default application. Registered in the service
// registry (host::Opener); the GIO implementation lives in host/gio, tests use a recording one.
#include <expected>
#include <filesystem>
#include <string>

namespace host {

class Opener {
 public:
  virtual ~Opener() = default;
  // Error: the system's message.
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
};

}  // namespace host
