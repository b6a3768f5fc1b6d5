#pragma once
// Opens a path with the desktop's default handler for it, through GIO.
#include "host/opener.hpp"

namespace host::gio {

class GioOpener : public Opener {
 public:
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
};

}  // namespace host::gio
