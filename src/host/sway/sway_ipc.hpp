#pragma once
// A connection to sway's IPC socket ($SWAYSOCK): messages are "i3-ipc", a payload length and a
// type (native byte order), then the JSON payload.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace host::sway {

enum class IpcType : uint32_t {
  run_command = 0,
  subscribe = 2,
  get_tree = 4,
  binding_event = 0x80000005,
};

struct IpcMessage {
  uint32_t type = 0;
  std::string payload;
};

class IpcConnection {
 public:
  // Connects to `socket_path`, or to $SWAYSOCK when empty.
  static std::expected<IpcConnection, std::string> open(std::string socket_path = {});
  IpcConnection(IpcConnection&& other) noexcept;
  IpcConnection& operator=(IpcConnection&& other) noexcept;
  ~IpcConnection();

  std::expected<void, std::string> send(IpcType type, std::string_view payload);
  // Blocks until a whole message arrives; fails when the connection ends or shutdown() was called.
  std::expected<IpcMessage, std::string> read();
  // send() then the reply, for a connection that is subscribed to nothing.
  std::expected<std::string, std::string> request(IpcType type, std::string_view payload);
  // Makes a blocked read() on another thread return.
  void shutdown();

 private:
  explicit IpcConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Runs sway commands; fails with sway's own error when any of them failed.
std::expected<void, std::string> run_commands(IpcConnection& connection, std::string_view commands);

// sway focuses every window that maps, floating panels included, whatever their X11 hints say:
// this rule keeps X11 utility windows titled `title` from taking the focus when they map. (A
// window role is not known to sway 1.7 yet when the window maps; the title is.) sway keeps the
// rule until it exits: a rule cannot be removed, and adding it again is harmless.
std::expected<void, std::string> keep_unfocused(IpcConnection& connection, std::string_view title);

}  // namespace host::sway

namespace host::sway {
// The focused window's application: its Wayland app_id, or its X11 class; empty when no window
// has the focus.
std::expected<std::string, std::string> focused_application(IpcConnection& connection);
}  // namespace host::sway
