/*
 * Runs one blocking GET per call through the libcurl function table that curl_library() hands out.
 * get() sets up a handle, and curl then calls Transfer::write for each piece, which passes the
 * bytes on to the caller's on_piece. An error from on_piece takes a detour through
 * Transfer::stopped and is picked up again after the transfer ends. get_text() is built on get()
 * and gathers the pieces into a string with a size limit.
 */
#include "updater/http.hpp"

#include <fmt/format.h>

#include <memory>

#include "common/curl_library.hpp"

namespace updater::http {

namespace {

// Lives on get()'s stack and holds references, so it is valid only while that call runs.
struct Transfer {
  const common::CurlLibrary& lib;
  CURL* curl;
  const OnPiece& on_piece;
  std::optional<std::string> stopped;  // the callback's error, when it stopped the transfer

  static size_t write(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    // curl reports -1 for an unknown length; starting from the same value covers a failed query
    // too.
    curl_off_t total = -1;
    self.lib.easy_getinfo(self.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    auto status = self.on_piece({reinterpret_cast<const uint8_t*>(data), length},
                                total >= 0 ? std::optional<uint64_t>(uint64_t(total)) : std::nullopt);
    // curl carries nothing but an error code out of a callback, so the text is put aside for get()
    // before the transfer is aborted.
    if (!status) {
      self.stopped = std::move(status.error());
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  }
};

}  // namespace

common::Status get(const std::string& url, const Options& options, const OnPiece& on_piece) {
  auto library = common::curl_library();
  if (!library) return common::fail("the HTTP client could not be initialised: " + library.error());
  const common::CurlLibrary& lib = **library;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(lib.easy_init(), lib.easy_cleanup);
  if (!curl) return common::fail("the HTTP client could not be initialised");
  CURL* c = curl.get();
  Transfer transfer{lib, c, on_piece, std::nullopt};
  char error[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, lib.slist_free_all);
  if (!options.accept.empty())
    headers.reset(lib.slist_append(nullptr, ("Accept: " + options.accept).c_str()));

  lib.easy_setopt(c, CURLOPT_URL, url.c_str());
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // The setter is variadic and reads numeric options as long, hence the L suffixes here and the
  // long fields in Options.
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  lib.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Turns a status of 400 or above into CURLE_HTTP_RETURNED_ERROR, so an error page is not taken
  // for the requested file.
  lib.easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Keeps curl from using signals for its timeouts, which does not work well with several threads.
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
  lib.easy_setopt(c, CURLOPT_TIMEOUT, options.total_timeout_s);
  // Works as a pair with the next option: by default, under 1 byte a second for 60 seconds fails
  // the request, even though the total time has no limit.
  lib.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.stall_floor);
  lib.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_s);
  lib.easy_setopt(c, CURLOPT_USERAGENT, "scrivlet-updater");
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  if (headers) lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!options.ca_file.empty()) lib.easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::write);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const CURLcode rc = lib.easy_perform(c);
  // Comes before the look at rc: a stopped transfer also ends with curl's general write error,
  // which would hide the callback's own text.
  if (transfer.stopped) return common::fail(*transfer.stopped);
  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return common::fail(fmt::format("the server answered {} with HTTP status {}", url, status));
  }
  // The buffer can stay empty on a failure; the general text for the code then stands in.
  if (rc != CURLE_OK)
    return common::fail(fmt::format("request to {} failed: {}", url, error[0] ? error : lib.easy_strerror(rc)));
  return {};
}

common::Result<std::string> get_text(const std::string& url, const Options& options, size_t max_bytes) {
  std::string body;
  SCRIV_TRY_VOID(get(url, options, [&](std::span<const uint8_t> piece, std::optional<uint64_t>) -> common::Status {
    // Tested before appending, so the body never grows past the limit: with 8 of 10 bytes held, a
    // piece of 2 fits and a piece of 3 ends the transfer.
    if (body.size() + piece.size() > max_bytes)
      return common::fail(fmt::format("the answer from {} is larger than {} bytes", url, max_bytes));
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  }));
  return body;
}

}  // namespace updater::http
