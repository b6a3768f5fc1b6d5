/*
 * Finds the server executable, prepares the environment it starts with, and works out which
 * sockets answer on its loopback port. Ownership of the port is settled by inode number:
 * loopback_listeners takes the listening inodes from the kernel's TCP tables, socket_inodes_of
 * takes the ones a process holds from its /proc entry, and a caller compares the two sets. No
 * state is kept between calls, so each answer describes the machine at the moment of the call.
 * Failures come back as nullopt, false or an empty value.
 */
#include "llama_launch/server_setup.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

namespace llama_launch {

namespace fs = std::filesystem;

namespace {

// Both tests follow symbolic links, so a link to a server binary passes. The regular-file test is
// needed because a directory can carry the execute bit too; the error_code form turns a missing
// path into false instead of an exception.
bool executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<ServerLocation> find_llama_server(const fs::path& beside) {
  if (executable_file(beside)) return ServerLocation{beside, "beside the program"};
  // Joining leaves ".." in the path, and lexically_normal folds it by text alone:
  // /usr/bin/../libexec/scrivlet/llama-server becomes /usr/libexec/scrivlet/llama-server.
  const fs::path installed = (beside.parent_path() / SCRIVLET_LLAMA_SERVER_INSTALL_DIR / "llama-server").lexically_normal();
  if (executable_file(installed)) return ServerLocation{installed, "installed with the program"};
  const char* path_var = std::getenv("PATH");
  std::string_view dirs = path_var ? path_var : "";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // Without a colon the rest is the last folder, and emptying `dirs` ends the loop. "/a::/b"
    // yields "/a", an empty name and "/b".
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty()) continue;  // the current folder: never searched
    const fs::path candidate = fs::path(dir) / "llama-server";
    if (executable_file(candidate)) return ServerLocation{candidate, "on PATH"};
  }
  return std::nullopt;
}

unsigned llama_server_threads(unsigned logical_cores) {
  // Half the logical cores, held between 1 and 4: 2 gives 1, 6 gives 3, 16 gives 4. A count of 0,
  // which the standard library reports when it cannot tell, still gives 1.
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
  // Only EADDRINUSE means the port is taken; another bind error reports it as free. errno is read
  // here, before close can change it.
  const bool in_use = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return in_use;
}

std::string new_api_key() {
  std::array<unsigned char, 32> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so each round
    // asks only for what is still missing, placed after what has arrived.
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    filled += static_cast<size_t>(got);
  }
  std::string key;
  // The padding keeps two digits for small bytes: 5 becomes "05". Without it the key's length
  // would vary.
  for (unsigned char byte : bytes) key += fmt::format("{:02x}", byte);
  return key;
}

std::vector<std::pair<std::string, std::string>> llama_server_access_environment(const std::string& api_key) {
  // The server's default echoes any Origin with credentials allowed; its own address is an origin
  // no web page the user visits has.
  return {{"LLAMA_API_KEY", api_key},
          {"LLAMA_ARG_CORS_ORIGINS", "http://127.0.0.1:8080"},
          {"LLAMA_ARG_CORS_CREDENTIALS", "false"}};
}

namespace {

std::optional<uint64_t> parse_hex(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // from_chars stops at the first character that is not a hex digit, so the end is checked to
  // refuse trailing text. Empty text fails as well.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether a listener's address (the kernel's hex form: 32-bit words in the machine's order) takes
// connections to 127.0.0.1.
bool reaches_loopback(std::string_view hex, bool ipv6) {
  if (hex.size() != (ipv6 ? 32u : 8u)) return false;
  std::array<unsigned char, 16> bytes{};
  for (size_t word = 0; word < hex.size() / 8; ++word) {
    auto value = parse_hex(hex.substr(word * 8, 8));
    if (!value) return false;
    const uint32_t raw = static_cast<uint32_t>(*value);
    std::memcpy(bytes.data() + word * 4, &raw, 4);
  }
  auto ipv4_reaches = [](const unsigned char* a) {
    return a[0] == 127 || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
  };
  if (!ipv6) return ipv4_reaches(bytes.data());
  static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const bool any = std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
  return any || (std::equal(kMapped.begin(), kMapped.end(), bytes.begin()) && ipv4_reaches(bytes.data() + 12));
}

// Reads to the end of the stream without asking for a size, since files under /proc report 0. A
// file that cannot be opened gives empty text, hence no listeners.
std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::set<uint64_t> loopback_listeners(std::string_view proc_net_tcp, bool ipv6, uint16_t port) {
  std::set<uint64_t> inodes;
  std::istringstream lines{std::string(proc_net_tcp)};
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (state != "0A") continue;  // TCP_LISTEN
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    // The port is hexadecimal too: 8080 is listed as "1F90". The inode further down is decimal.
    auto local_port = parse_hex(std::string_view(local).substr(colon + 1));
    if (!local_port || *local_port != port) continue;
    if (!reaches_loopback(std::string_view(local).substr(0, colon), ipv6)) continue;
    uint64_t number = 0;
    auto [end, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), number);
    if (ec == std::errc() && end == inode.data() + inode.size()) inodes.insert(number);
  }
  return inodes;
}

std::set<uint64_t> loopback_listeners(uint16_t port) {
  std::set<uint64_t> inodes = loopback_listeners(read_file("/proc/net/tcp"), false, port);
  // Both tables are needed, because an IPv6 socket can accept IPv4 connections and is listed only
  // in tcp6.
  inodes.merge(loopback_listeners(read_file("/proc/net/tcp6"), true, port));
  return inodes;
}

std::set<uint64_t> socket_inodes_of(int pid) {
  std::set<uint64_t> inodes;
  std::error_code ec;
  // The process may end during the walk. The error_code forms then stop the loop without throwing,
  // and the inodes found so far are returned.
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (link_ec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    // The prefix "socket:[" is 8 characters and the closing bracket 1, hence 9: "socket:[12345]"
    // has 14 characters and leaves the 5 digits.
    const std::string_view digits = std::string_view(target).substr(8, target.size() - 9);
    uint64_t number = 0;
    auto [p, parse_ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (parse_ec == std::errc() && p == digits.data() + digits.size()) inodes.insert(number);
  }
  return inodes;
}

}  // namespace llama_launch
