#pragma once
// A small blocking HTTP client over libcurl for the loopback language-model server. One
// client is shared by every copy of the processor: requests from any thread draw on one
// connection cache, so a run's many requests reuse their connection.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace common {
struct CurlLibrary;
}

namespace ai {

struct HttpResponse {
  long status = 0;
  std::string body;
  std::optional<std::string> body_error;  // the head arrived but the body could not be read
};

struct HttpFailure {
  std::string description;  // libcurl's, with the address
  bool timed_out = false;   // the time allowed ran out (the server took the connection)
  bool refused_peer = false;  // the PeerPolicy refused the program at the address: nothing was sent
};
using HttpResult = std::expected<HttpResponse, HttpFailure>;

// What a reply may cost once its head begins to arrive. A completion is computed before any byte
// is sent, so silence before the head is the server working; after it, the body comes at loopback
// speed, and a drip or an endless body is a broken or hostile server.
struct ReplyLimits {
  size_t max_body_bytes = 16 << 20;
  std::chrono::milliseconds body_time{10000};  // from the first header line to the body's end
};

// Who may receive a request and how it proves it is ours. The refusal is asked on the open
// connection, before a byte of the request is sent, for every request (a reused connection too).
struct PeerPolicy {
  std::string bearer_token;  // sent as "Authorization: Bearer <token>" when not empty; never logged
  // Why the program listening at the address must not receive the request; nullopt: it may.
  std::function<std::optional<std::string>()> refusal;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Fails (with libcurl's description) only when no reply head arrived. A zero timeout means
  // no limit on the whole exchange.
  // A reply past `limits` ends the exchange: its head is kept, the body reported as unread.
  HttpResult get(const std::string& url, std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                 const ReplyLimits& limits = {}, const PeerPolicy* peer = nullptr);
  HttpResult post_json(const std::string& url, std::string_view body,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                       const ReplyLimits& limits = {}, const PeerPolicy* peer = nullptr);

 private:
  struct Shared;
  void open_once(const common::CurlLibrary& curl);
  HttpResult perform(const std::string& url, const std::string_view* post_body, std::chrono::milliseconds timeout,
                     const ReplyLimits& limits, const PeerPolicy* peer);
  std::unique_ptr<Shared> shared_;
};

// "503 Service Unavailable": the code and its standard reason phrase (the code alone when
// the code has none).
std::string status_line(long status);

}  // namespace ai
