/*
 * Parses the JSON messages a page sends, decides whether they may be acted on, and writes the JSON
 * replies. A request carries the token made for its window, and is_trusted_message requires both
 * that token and a page address under the app's own origin. Parsing checks only the message's
 * shape, so the token check is a separate step for the caller. The helpers keep no state between
 * calls.
 */
#include "host/gtk/bridge_protocol.hpp"

#include <fmt/format.h>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "common/json_parse.hpp"

namespace host::gtk {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
  // 0x7f become where char is signed.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view message) {
  auto parsed = common::parse_json<ipc::Json>(message);
  if (!parsed) return std::unexpected("invalid bridge message: " + parsed.error());
  ipc::Json& json = *parsed;
  if (!json.is_object()) return std::unexpected("invalid bridge message: not a JSON object");

  BridgeRequest request;
  auto kind = json.find("kind");
  if (kind == json.end() || !kind->is_string()) return std::unexpected("invalid bridge message: no kind");
  // The kind decides which key holds the name: "cmd" for an invoke, "op" for a host operation. A
  // message with the other key is refused.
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
  // A missing or non-string token is no parse error; it stays empty, and is_trusted_message then
  // refuses the request.
  if (auto token = json.find("token"); token != json.end() && token->is_string()) request.token = token->get<std::string>();

  // "bytes" wins when both keys are present, and the flag tells the caller how to read args. With
  // neither key, args keeps its default.
  if (auto bytes = json.find("bytes"); bytes != json.end()) {
    request.bytes_payload = true;
    request.args = std::move(*bytes);
  } else if (auto args = json.find("args"); args != json.end()) {
    request.args = std::move(*args);
  }
  return request;
}

std::string new_bridge_token() {
  std::array<unsigned char, 16> bytes{};
  size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until all 16 are filled. Other errors throw, so no partly filled token is returned.
  while (filled < bytes.size()) {
    ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<size_t>(got);
  }
  std::string token;
  // Two digits per byte, zero padded (0x0a gives "0a"), so the token is always 32 characters long.
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

bool is_trusted_message(const BridgeRequest& request, std::string_view window_token, std::string_view page_uri) {
  // An empty window token matches nothing; otherwise a request without a token would equal it. The
  // equal lengths also keep the indexing below in range.
  if (window_token.empty() || request.token.size() != window_token.size()) return false;
  unsigned char diff = 0;  // compared in full, whatever the first difference
  for (size_t i = 0; i < window_token.size(); ++i) diff |= static_cast<unsigned char>(request.token[i] ^ window_token[i]);
  return diff == 0 && is_local_origin(page_uri);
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
