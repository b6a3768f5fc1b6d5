#pragma once
// The wire between a page and the host: what a page posts (a command invocation or a host
// operation) and the one envelope every answer travels in, so that a rejection reaches the
// page as the plain error string. Nothing here touches GTK.
#include <expected>
#include <string>
#include <string_view>

#include "ipc/command_table.hpp"

namespace host::gtk {

struct BridgeRequest {
  enum class Kind { invoke, host_operation };
  Kind kind = Kind::invoke;
  std::string name;  // command name, or "<service>:<operation>"
  ipc::Json args = ipc::Json::object();
  bool bytes_payload = false;  // the page sent raw bytes instead of an argument object
  std::string token;           // proves the message came from our bridge script
};

// Reads one posted message: {"kind":"invoke","cmd":...,"args":{...}} (or "bytes":[...] in place of
// "args") or {"kind":"host","op":...,"args":{...}}, each with its "token".
std::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view message);

// A fresh secret for one window's bridge script (hex, 32 characters).
std::string new_bridge_token();

// Whether a message may be answered: it carries the window's token (so it was posted by our
// script in the top frame) and the window shows one of our own pages.
bool is_trusted_message(const BridgeRequest& request, std::string_view window_token, std::string_view page_uri);

// {"ok":true,"value":...} or {"ok":false,"error":"..."}
std::string reply_envelope(const ipc::Reply& reply);

// The page's origin counts as ours only for pages served by our own scheme and host.
bool is_local_origin(std::string_view uri);

// The refusal a page gets for a host operation its window is not granted.
std::string refusal_message(std::string_view operation, std::string_view window_label);

// Only these addresses may be handed to the desktop's default application.
bool is_openable_address(std::string_view address);

inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kMessageHandlerName = "scrivlet";

}  // namespace host::gtk
