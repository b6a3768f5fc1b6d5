/*
 * Frames messages on a Unix stream socket to sway and builds a few helpers on top of that. A
 * connection is opened once, then used either with send() and read() apart, as for events, or
 * through request(), which the helpers call and which takes the next message as its reply. Replies
 * are parsed with nlohmann's exceptions off, so text that is not JSON turns into an error value.
 * The connection owns its descriptor; a move hands it over and leaves -1 behind.
 */
#include "host/sway/sway_ipc.hpp"

#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace host::sway {

namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
// The 6 magic characters, stored without a terminating NUL, plus two 4-byte numbers: 14 bytes.
constexpr size_t kHeaderSize = sizeof(kMagic) + 8;
constexpr uint32_t kMaxPayload = 64u << 20;  // a tree of many windows is large; anything above is no sway

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A stream socket may hand over a message in pieces, so this reads on until `size` bytes are in.
// End of stream and errors both give false, perhaps with part of the data stored; size 0 succeeds
// without reading.
bool read_exact(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<IpcConnection, std::string> IpcConnection::open(std::string socket_path) {
  if (socket_path.empty()) {
    const char* env = std::getenv("SWAYSOCK");
    if (!env || !*env) return std::unexpected(std::string("SWAYSOCK is not set"));
    socket_path = env;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `>=` keeps a byte for the NUL copied below: with Linux's 108-byte sun_path the longest path is
  // 107 characters.
  if (socket_path.size() >= sizeof(address.sun_path)) return std::unexpected(std::string("the sway socket path is too long"));
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("socket"));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // Built before close(), which may overwrite errno.
    std::string why = errno_text(("cannot connect to " + socket_path).c_str());
    ::close(fd);
    return std::unexpected(why);
  }
  return IpcConnection(fd);
}

IpcConnection::IpcConnection(IpcConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

IpcConnection& IpcConnection::operator=(IpcConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

IpcConnection::~IpcConnection() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> IpcConnection::send(IpcType type, std::string_view payload) {
  std::string message(kMagic, sizeof(kMagic));
  const uint32_t header[2] = {static_cast<uint32_t>(payload.size()), static_cast<uint32_t>(type)};
  message.append(reinterpret_cast<const char*>(header), sizeof(header));
  message.append(payload);
  // The kernel may take only part of the message; the loop goes on from there. MSG_NOSIGNAL makes
  // a vanished peer an EPIPE error instead of a SIGPIPE, which by default ends the process.
  size_t sent = 0;
  while (sent < message.size()) {
    ssize_t n = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text("sway IPC write"));
    sent += static_cast<size_t>(n);
  }
  return {};
}

// A failure leaves the stream inside a message or at its end, so the connection is of no use for
// another read().
std::expected<IpcMessage, std::string> IpcConnection::read() {
  char header[kHeaderSize];
  if (!read_exact(fd_, header, sizeof(header))) return std::unexpected(std::string("the sway IPC connection ended"));
  if (std::memcmp(header, kMagic, sizeof(kMagic)) != 0) return std::unexpected(std::string("not a sway IPC message"));
  uint32_t length = 0;
  IpcMessage message;
  std::memcpy(&length, header + sizeof(kMagic), 4);
  std::memcpy(&message.type, header + sizeof(kMagic) + 4, 4);
  // Checked before the resize, so that a bogus length cannot ask for gigabytes.
  if (length > kMaxPayload) return std::unexpected(std::string("sway IPC message too large"));
  message.payload.resize(length);
  if (!read_exact(fd_, message.payload.data(), length)) return std::unexpected(std::string("the sway IPC connection ended"));
  return message;
}

std::expected<std::string, std::string> IpcConnection::request(IpcType type, std::string_view payload) {
  if (auto sent = send(type, payload); !sent) return std::unexpected(sent.error());
  auto reply = read();
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->payload);
}

void IpcConnection::shutdown() {
  // The descriptor stays open until the destructor, so its number cannot be reused while another
  // thread is still blocked on it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::expected<void, std::string> run_commands(IpcConnection& connection, std::string_view commands) {
  auto reply = connection.request(IpcType::run_command, commands);
  if (!reply) return std::unexpected(reply.error());
  auto results = nlohmann::json::parse(*reply, nullptr, false);
  // Text that failed to parse is a discarded value, not an array, and ends here too.
  if (!results.is_array()) return std::unexpected("unexpected reply from sway: " + *reply);
  for (const auto& result : results) {
    if (result.value("success", false)) continue;
    return std::unexpected("sway refused " + std::string(commands) + ": " + result.value("error", std::string("no reason given")));
  }
  return {};
}

std::expected<void, std::string> keep_unfocused(IpcConnection& connection, std::string_view title) {
  // The anchors make the title match whole: "Panel" does not catch "Panel 2".
  return run_commands(connection, "no_focus [window_type=\"utility\" title=\"^" + std::string(title) + "$\"]");
}

}  // namespace host::sway

namespace host::sway {

namespace {
// Depth first, tiled children before floating ones. The result points into the caller's tree and
// lives no longer than that.
const nlohmann::json* find_focused(const nlohmann::json& node) {
  if (node.value("focused", false)) return &node;
  for (const char* children : {"nodes", "floating_nodes"}) {
    if (!node.contains(children)) continue;
    for (const auto& child : node[children])
      if (const auto* found = find_focused(child)) return found;
  }
  return nullptr;
}
}  // namespace

std::expected<std::string, std::string> focused_application(IpcConnection& connection) {
  auto reply = connection.request(IpcType::get_tree, "");
  if (!reply) return std::unexpected(reply.error());
  auto tree = nlohmann::json::parse(*reply, nullptr, false);
  if (tree.is_discarded()) return std::unexpected(std::string("unexpected tree from sway"));
  const auto* focused = find_focused(tree);
  if (!focused) return std::string();
  // An app_id that is null, as for X11 windows, is no string and falls through to the class.
  if (focused->contains("app_id") && (*focused)["app_id"].is_string()) return (*focused)["app_id"].get<std::string>();
  if (focused->contains("window_properties")) return (*focused)["window_properties"].value("class", std::string());
  return std::string();
}

}  // namespace host::sway
