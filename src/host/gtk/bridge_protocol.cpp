#include "host/gtk/bridge_protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace host::gtk {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view message) {
  ipc::Json json = ipc::Json::parse(message, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::unexpected("invalid bridge message: not a JSON object");

  BridgeRequest request;
  auto kind = json.find("kind");
  if (kind == json.end() || !kind->is_string()) return std::unexpected("invalid bridge message: no kind");
  const char* name_key = nullptr;
  if (*kind == "invoke") {
    request.kind = BridgeRequest::Kind::invoke;
    name_key = "cmd";
  } else if (*kind == "host") {
    request.kind = BridgeRequest::Kind::host_operation;
    name_key = "op";
  } else {
    return std::unexpected("invalid bridge message: unknown kind");
  }
  auto name = json.find(name_key);
  if (name == json.end() || !name->is_string()) {
    return std::unexpected(fmt::format("invalid bridge message: no {}", name_key));
  }
  request.name = name->get<std::string>();

  if (auto bytes = json.find("bytes"); bytes != json.end()) {
    request.bytes_payload = true;
    request.args = std::move(*bytes);
  } else if (auto args = json.find("args"); args != json.end()) {
    request.args = std::move(*args);
  }
  return request;
}

std::string reply_envelope(const ipc::Reply& reply) {
  ipc::Json envelope = ipc::Json::object();
  if (reply) {
    envelope["ok"] = true;
    envelope["value"] = *reply;
  } else {
    envelope["ok"] = false;
    envelope["error"] = reply.error();
  }
  // Command results may carry text that is not valid UTF-8 (file names); replace rather than throw.
  return envelope.dump(-1, ' ', false, ipc::Json::error_handler_t::replace);
}

bool is_local_origin(std::string_view uri) {
  // app://localhost/... exactly; "app://localhost.evil/" or "app://localhost@x/" are not ours.
  const std::string prefix = fmt::format("{}://{}", kPageScheme, kPageHost);
  if (uri.size() < prefix.size() || lower_ascii(uri.substr(0, prefix.size())) != prefix) return false;
  auto rest = uri.substr(prefix.size());
  return rest.empty() || rest.front() == '/';
}

std::string refusal_message(std::string_view operation, std::string_view window_label) {
  return fmt::format("{} not allowed on window \"{}\"", operation, window_label);
}

bool is_openable_address(std::string_view address) {
  const std::string lower = lower_ascii(address);
  for (std::string_view scheme : {"https://", "http://", "mailto:", "tel:"}) {
    if (lower.starts_with(scheme) && lower.size() > scheme.size()) {
      return std::ranges::none_of(address, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    }
  }
  return false;
}

}  // namespace host::gtk
