#include "llama_launch/server_setup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace llama_launch {

namespace fs = std::filesystem;

namespace {

bool executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<ServerLocation> find_llama_server(const fs::path& beside) {
  if (executable_file(beside)) return ServerLocation{beside, "beside the program"};
  const fs::path installed = (beside.parent_path() / SCRIVLET_LLAMA_SERVER_INSTALL_DIR / "llama-server").lexically_normal();
  if (executable_file(installed)) return ServerLocation{installed, "installed with the program"};
  const char* path_var = std::getenv("PATH");
  std::string_view dirs = path_var ? path_var : "";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty()) continue;  // the current folder: never searched
    const fs::path candidate = fs::path(dir) / "llama-server";
    if (executable_file(candidate)) return ServerLocation{candidate, "on PATH"};
  }
  return std::nullopt;
}

unsigned llama_server_threads(unsigned logical_cores) {
  return std::clamp(logical_cores / 2, 1u, 4u);
}

std::vector<std::pair<std::string, std::string>> llama_server_environment(unsigned logical_cores) {
  return {{"LLAMA_ARG_THREADS", std::to_string(llama_server_threads(logical_cores))},
          {"OMP_WAIT_POLICY", "passive"}};
}

bool loopback_port_in_use(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;  // cannot tell: let the server try
  // As the server binds: a connection of an earlier run still in TIME_WAIT does not count.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool in_use = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return in_use;
}

}  // namespace llama_launch
