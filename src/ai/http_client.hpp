#pragma once
// A small blocking HTTP client over libcurl for the loopback language-model server. One
// client is shared by every copy of the processor: requests from any thread draw on one
// connection cache, so a run's many requests reuse their connection.
#include <chrono>
#include <expected>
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
};
using HttpResult = std::expected<HttpResponse, HttpFailure>;

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Fails (with libcurl's description) only when no reply head arrived. A zero timeout means
  // no limit on the whole exchange.
  HttpResult get(const std::string& url,
                                   std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  HttpResult post_json(const std::string& url, std::string_view body,
                                         std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

 private:
  struct Shared;
  void open_once(const common::CurlLibrary& curl);
  HttpResult perform(const std::string& url, const std::string_view* post_body,
                                       std::chrono::milliseconds timeout);
  std::unique_ptr<Shared> shared_;
};

// "503 Service Unavailable": the code and its standard reason phrase (the code alone when
// the code has none).
std::string status_line(long status);

}  // namespace ai
