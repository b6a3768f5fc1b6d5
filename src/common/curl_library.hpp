#pragma once
// libcurl, opened on the first request instead of linked: with its TLS, SSH and directory
// libraries it costs about 4 MB in a program that may make no request all day.
#include <curl/curl.h>

#include <type_traits>

#include "common/result.hpp"

namespace common {

struct CurlLibrary {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_share_init) share_init;
  decltype(&curl_share_setopt) share_setopt;
  decltype(&curl_share_cleanup) share_cleanup;
  decltype(&curl_easy_setopt) easy_setopt_any;

  // Options read a long, a curl_off_t or a pointer; anything else (an int, say) would reach libcurl
  // as garbage through the variadic call, so it is refused here.
  template <class T>
  CURLcode easy_setopt(CURL* handle, CURLoption option, T value) const {
    static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T> ||
                      std::is_null_pointer_v<T>,
                  "pass a long, a curl_off_t or a pointer");
    return easy_setopt_any(handle, option, value);
  }
};

// Opens libcurl and runs its global set-up, once per process; later calls answer the same. The
// error ("Failed to load libcurl: …") is logged once.
Result<const CurlLibrary*> curl_library();

}  // namespace common
