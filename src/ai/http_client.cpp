/*
 * Performs one blocking libcurl exchange per call: get and post_json both go through perform,
 * which sets up a fresh easy handle and attaches it to the client's share, so that connections and
 * DNS entries outlive the handle. A Receiving object on perform's stack is handed to the
 * callbacks, which collect the body, enforce the reply limits and ask the peer policy before the
 * request goes out. The first request creates the share and later ones reuse it under its mutexes.
 * Once a status has arrived the caller gets a response, with body_error set if the body broke off.
 */
#include "ai/http_client.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <optional>
#include <mutex>

#include "common/curl_library.hpp"

namespace ai {
namespace {

// One exchange's reply as it arrives, held to its ReplyLimits.
struct Receiving {
  // This and body refer to objects of the running perform call, so a Receiving must not outlive
  // it. perform fills the two by position.
  const ReplyLimits& limits;
  std::string& body;
  // While this is empty, progress applies no limit, so a long silence before the head is bounded
  // only by the overall timeout.
  std::optional<std::chrono::steady_clock::time_point> head_started;
  std::optional<std::string> refusal;  // why the reply was cut off
  const PeerPolicy* peer = nullptr;
  std::optional<std::string> peer_refusal;  // why nothing was sent

  // After the connection is made (or reused), before the request goes out.
  static int before_request(void* self, char*, char*, int, int) {
    auto& r = *static_cast<Receiving*>(self);
    if (!r.peer || !r.peer->refusal) return CURL_PREREQFUNC_OK;
    // The reason is kept here because libcurl only learns that it must abort; perform reports it
    // afterwards.
    r.peer_refusal = r.peer->refusal();
    return r.peer_refusal ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
  }

  // Notes when the first header line came and drops the text; later lines do not restart the
  // clock. libcurl takes a returned count other than the full length as an error.
  static size_t header_line(char*, size_t size, size_t count, void* self) {
    auto& r = *static_cast<Receiving*>(self);
    if (!r.head_started) r.head_started = std::chrono::steady_clock::now();
    return size * count;
  }
  static size_t append_body(char* data, size_t size, size_t count, void* self) {
    auto& r = *static_cast<Receiving*>(self);
    // Tested before appending, so body never grows past the limit, while a body of exactly
    // max_body_bytes passes. With the default of 16 << 20, that is 16777216 bytes.
    if (r.body.size() + size * count > r.limits.max_body_bytes) {
      r.refusal = fmt::format("the reply is larger than {} bytes", r.limits.max_body_bytes);
      return 0;  // ends the transfer
    }
    r.body.append(data, size * count);
    return size * count;
  }
  // Called about once a second even while nothing arrives.
  static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& r = *static_cast<Receiving*>(self);
    // With the default body_time of 10000 ms, a body still arriving 10 s after the first header
    // line is cut off at the next call, so the end may come about a second late. A nonzero return
    // aborts the transfer.
    if (!r.head_started || std::chrono::steady_clock::now() - *r.head_started <= r.limits.body_time) return 0;
    r.refusal = fmt::format("the reply did not arrive within {} ms of its head", r.limits.body_time.count());
    return 1;
  }
};

}  // namespace

// The share behind one client and what its lock callbacks need. libcurl gets this object's address
// as user data, so it must stay in place until share_cleanup.
struct HttpClient::Shared {
  std::once_flag opened;
  const common::CurlLibrary* curl = nullptr;  // the library the share was made from
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl_lock_data, so a DNS lookup in the
  // cache does not wait for a thread that is taking a connection.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The access kind is ignored: a shared read takes the exclusive lock too, which is stricter than
  // libcurl asks.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Shared*>(self)->locks[data].unlock(); }
};

HttpClient::HttpClient() : shared_(std::make_unique<Shared>()) {}

void HttpClient::open_once(const common::CurlLibrary& curl) {
  // Concurrent first requests wait here until the share is fully set up. If share_init fails,
  // share stays null and is not tried again; requests then run without the common cache.
  std::call_once(shared_->opened, [&] {
    shared_->curl = &curl;
    shared_->share = curl.share_init();
    if (!shared_->share) return;
    // The locks are set before any data kind is shared and before a handle uses the share, since
    // libcurl refuses changes to a share in use.
    curl.share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl.share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl.share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    curl.share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl.share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  });
}

HttpClient::~HttpClient() {
  // share is set only after curl, so this test also covers a client that never sent anything.
  // Requests must have returned before the client is destroyed.
  if (shared_->share) shared_->curl->share_cleanup(shared_->share);
}

HttpResult HttpClient::get(const std::string& url, std::chrono::milliseconds timeout, const ReplyLimits& limits,
                           const PeerPolicy* peer) {
  // The null body pointer is what makes perform send a GET; an empty body passed by post_json is
  // still a POST.
  return perform(url, nullptr, timeout, limits, peer);
}

HttpResult HttpClient::post_json(const std::string& url, std::string_view body, std::chrono::milliseconds timeout,
                                 const ReplyLimits& limits, const PeerPolicy* peer) {
  return perform(url, &body, timeout, limits, peer);
}

HttpResult HttpClient::perform(const std::string& url, const std::string_view* post_body,
                               std::chrono::milliseconds timeout, const ReplyLimits& limits, const PeerPolicy* peer) {
  auto library = common::curl_library();
  if (!library) return std::unexpected(HttpFailure{library.error()});
  const common::CurlLibrary& curl = **library;
  open_once(curl);
  // Frees the handle on every return below. A connection kept in the share stays open for the next
  // request.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl.easy_init(), curl.easy_cleanup);
  if (!easy) return std::unexpected(HttpFailure{"could not create an HTTP request"});
  CURL* h = easy.get();
  HttpResponse response;
  // libcurl writes its message here during the transfer. Zeroed, so that an empty first character
  // means there is no message.
  std::array<char, CURL_ERROR_SIZE> error{};
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  if (shared_->share) curl.easy_setopt(h, CURLOPT_SHARE, shared_->share);
  // Keeps libcurl from using signals for timeouts, which do not go together with several threads.
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_PROXY, "");  // the server is on this machine: never via a proxy
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
  Receiving receiving{limits, response.body};
  receiving.peer = peer;
  // A policy without a refusal function installs no hook, but its token is still sent below.
  if (peer && peer->refusal) {
    // A libcurl without the hook (before 7.80) could not check the peer: send nothing then.
    if (curl.easy_setopt(h, CURLOPT_PREREQFUNCTION, &Receiving::before_request) != CURLE_OK ||
        curl.easy_setopt(h, CURLOPT_PREREQDATA, static_cast<void*>(&receiving)) != CURLE_OK)
      return std::unexpected(HttpFailure{"this libcurl cannot check who listens at the address", false, true});
  }
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, &Receiving::header_line);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &receiving);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &Receiving::append_body);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &receiving);
  curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Receiving::progress);
  curl.easy_setopt(h, CURLOPT_XFERINFODATA, &receiving);
  // libcurl calls the progress callback only with this off; otherwise body_time would not be
  // enforced.
  curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (timeout.count() > 0) curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl.slist_free_all);
  auto add_header = [&](const std::string& line) {
    if (curl_slist* list = curl.slist_append(headers.get(), line.c_str())) {
      // slist_append returns the head of the list, the same pointer from the second line on.
      // Without the release, reset would free the list it is about to keep.
      headers.release();
      headers.reset(list);
    }
  };
  if (peer && !peer->bearer_token.empty()) add_header("Authorization: Bearer " + peer->bearer_token);
  if (post_body) {
    add_header("Content-Type: application/json");
    add_header("Expect:");  // send the body at once
    // The length is given because a string_view need not end in a null byte. POSTFIELDS stores
    // only the pointer, so the caller's body must live until the transfer ends.
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
  }
  if (headers) curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl.easy_perform(h);
  // Read even after an error: a status other than 0 shows that a head arrived.
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // Tested before rc, because the abort also sets an error code, whose general message would hide
  // the reason.
  if (receiving.peer_refusal)
    return std::unexpected(HttpFailure{std::move(*receiving.peer_refusal), false, true});
  if (rc != CURLE_OK) {
    // The most specific text wins: the limit that was passed, then libcurl's message, then its
    // general text for the code.
    std::string description = receiving.refusal ? *receiving.refusal
                              : error[0]          ? std::string(error.data())
                                                  : curl.easy_strerror(rc);
    description = fmt::format("error sending request for url ({}): {}", url, description);
    // A timeout before any header gives an HttpFailure with timed_out set. A 200 reply that passes
    // max_body_bytes instead returns status 200, the part of the body received so far and
    // body_error.
    if (response.status == 0) return std::unexpected(HttpFailure{std::move(description), rc == CURLE_OPERATION_TIMEDOUT});
    response.body_error = std::move(description);
  }
  return response;
}

std::string status_line(long status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 204: phrase = "No Content"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    default: break;
  }
  // A code not listed above, such as 418, is printed as the bare number.
  return phrase ? fmt::format("{} {}", status, phrase) : fmt::format("{}", status);
}

}  // namespace ai
