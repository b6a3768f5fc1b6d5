#pragma once
// A small blocking HTTP client over libcurl for the loopback language-model server. One
// client is shared by every copy of the processor: requests from any thread draw on one
// connection cache, so a run's many requests reuse their connection.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ai {

struct HttpResponse {
  long status = 0;
  std::string content_type;             // as the server sent it, "" when absent
  std::string body;
  std::optional<std::string> body_error;  // the head arrived but the body could not be read
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Fails (with libcurl's description) only when no reply head arrived. A zero timeout means
  // no limit on the whole exchange.
  common::Result<HttpResponse> get(const std::string& url,
                                   std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  common::Result<HttpResponse> post_json(const std::string& url, std::string_view body,
                                         std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

 private:
  struct Shared;
  common::Result<HttpResponse> perform(const std::string& url, const std::string_view* post_body,
                                       std::chrono::milliseconds timeout);
  std::unique_ptr<Shared> shared_;
};

// "503 Service Unavailable": the code and its standard reason phrase (the code alone when
// the code has none).
std::string status_line(long status);

// The body as UTF-8, decoded from the charset that `content_type` names (UTF-8 when none);
// bytes that do not decode become U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type);

}  // namespace ai
