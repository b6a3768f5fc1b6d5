/*
 * Checks the text protocol between the page's script and the host: parsing a request, deciding
 * whether to trust it, and wrapping the answer. A message is parsed first, and the token it
 * carried is then compared with the window's own token together with the page address. The last
 * two tests cover the address rules, one for pages that count as local and one for links that may
 * be opened. They share no state, so they can run in any order.
 */
#include "host/gtk/bridge_protocol.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace host::gtk {
namespace {

TEST(BridgeRequest, ReadsInvocationsAndHostOperations) {
  auto invoke = parse_bridge_request(R"({"kind":"invoke","cmd":"download_model","args":{"modelName":"a"}})");
  ASSERT_TRUE(invoke);
  EXPECT_EQ(invoke->kind, BridgeRequest::Kind::invoke);
  EXPECT_EQ(invoke->name, "download_model");
  EXPECT_EQ(invoke->args, ipc::Json({{"modelName", "a"}}));
  EXPECT_FALSE(invoke->bytes_payload);

  // A request may carry bytes in place of args. Only the flag is checked here, and the first
  // request shows that it stays false for args.
  auto bytes = parse_bridge_request(R"({"kind":"invoke","cmd":"x","bytes":[1,2]})");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->bytes_payload);

  // A host operation is named by "op" and an invocation by "cmd", yet both end up in name, so kind
  // must be read to tell them apart.
  auto host = parse_bridge_request(R"({"kind":"host","op":"event:listen","args":{"event":"e"}})");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->kind, BridgeRequest::Kind::host_operation);
  EXPECT_EQ(host->name, "event:listen");

  // Missing args become an empty object, not null, so a command can look up members without a
  // special case.
  auto no_args = parse_bridge_request(R"({"kind":"invoke","cmd":"get_app_version"})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args, ipc::Json::object());
}

TEST(BridgeRequest, RefusesMalformedMessages) {
  for (const char* message : {"", "not json", "[1]", R"({"cmd":"x"})", R"({"kind":"other","cmd":"x"})",
                              R"({"kind":"invoke"})", R"({"kind":"invoke","cmd":5})", R"({"kind":"host","cmd":"x"})"}) {
    auto parsed = parse_bridge_request(message);
    // error() may only be read when parsing failed, hence ASSERT before the text is looked at.
    ASSERT_FALSE(parsed) << message;
    EXPECT_TRUE(parsed.error().starts_with("invalid bridge message")) << message;
  }
}

TEST(BridgeRequest, DeepNestingIsRefusedWithoutHarm) {
  // The brackets balance, so the text is well-formed JSON and only the depth limit can refuse it.
  // A parser that recursed once per level could run out of stack at 200000 levels.
  const std::string deep = R"({"kind":"invoke","cmd":"x","args":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  auto parsed = parse_bridge_request(deep);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "invalid bridge message: JSON nested deeper than 512 levels");
}

TEST(BridgeRequest, OnlyOurScriptOnOurPageIsTrusted) {
  const std::string token = new_bridge_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, new_bridge_token());

  std::string one_off = token;
  // Changes one character but keeps the length and the hex alphabet, so only a full comparison can
  // notice: a leading 7 becomes 0, and a leading 0 becomes 1.
  one_off[0] = one_off[0] == '0' ? '1' : '0';
  auto with_token = [](std::string t) {
    BridgeRequest request;
    request.token = std::move(t);
    return request;
  };
  const std::string page = "app://localhost/index.html";
  EXPECT_TRUE(is_trusted_message(with_token(token), token, page));
  const std::tuple<std::string, std::string, std::string> refused[] = {
      {"", token, page},                         // posted past the bridge script (another frame)
      {token.substr(0, 16), token, page},        // a prefix
      {one_off, token, page},                    // one character off
      {token, token, "about:srcdoc"},            // a page that is not ours
      {token, token, "https://example.com/"},
      {"", "", page},                            // a window without a token trusts nothing
  };
  for (const auto& [sent, own, uri] : refused) EXPECT_FALSE(is_trusted_message(with_token(sent), own, uri)) << sent << " " << uri;
  auto parsed = parse_bridge_request(R"({"token":"abc","kind":"invoke","cmd":"x"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->token, "abc");
}

TEST(ReplyEnvelope, CarriesValueOrPlainError) {
  EXPECT_EQ(reply_envelope(ipc::Json("0.8.2")), R"({"ok":true,"value":"0.8.2"})");
  EXPECT_EQ(reply_envelope(ipc::Json(nullptr)), R"({"ok":true,"value":null})");
  EXPECT_EQ(reply_envelope(std::unexpected(std::string("Command x not found"))),
            R"({"ok":false,"error":"Command x not found"})");
  // Text that is not UTF-8 (a file name) must not break the answer.
  EXPECT_EQ(reply_envelope(std::unexpected(std::string("bad \xff name"))), "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD name\"}");
}

TEST(LocalOrigin, OnlyOurSchemeAndHost) {
  // Scheme and host compare without case, and the host must match as a whole. A plain prefix test
  // would accept localhost.evil, and in localhost@evil the host is evil, with localhost only the
  // user part.
  const std::pair<const char*, bool> cases[] = {
      {"app://localhost/index.html", true}, {"app://localhost", true},        {"APP://LOCALHOST/x", true},
      {"app://localhost.evil/", false},     {"app://localhost@evil/", false}, {"app://other/", false},
      {"https://localhost/", false},        {"about:blank", false},           {"", false},
  };
  for (auto [uri, local] : cases) EXPECT_EQ(is_local_origin(uri), local) << uri;
}

TEST(OpenableAddress, WebAndMailAddressesOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/a", true}, {"HTTP://example.com", true}, {"mailto:a@b.c", true}, {"tel:123", true},
      {"file:///etc/passwd", false},   {"/usr/bin/xterm", false},    {"https://", false},   {"javascript:alert(1)", false},
      {"https://a\nb", false},
  };
  for (auto [address, ok] : cases) EXPECT_EQ(is_openable_address(address), ok) << address;
}

}  // namespace
}  // namespace host::gtk
