/*
 * Loads libcurl at run time and hands out a table of its functions. The first call to curl_library
 * opens the library, binds each symbol and runs the global set-up; the outcome, success or error,
 * is kept for all later calls.
 */
#include "common/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>

#include "common/log.hpp"

namespace common {
namespace {
constexpr const char* kSoname = "libcurl.so.4";

// Stores the symbol's address with the type of the target pointer, and reports false when the
// library lacks it.
template <class Fn>
bool bind(void* handle, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(handle, name));
  return fn != nullptr;
}

Result<CurlLibrary> open_library() {
  // Kept for the life of the process: handles and shares made from it may outlive any caller.
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(std::string("Failed to load libcurl: ") + dlerror());
  CurlLibrary lib{};
  // Needed only for the set-up below, so it stays out of the table handed to callers.
  decltype(&curl_global_init) global_init = nullptr;
  const bool bound = bind(handle, "curl_global_init", global_init) && bind(handle, "curl_easy_init", lib.easy_init) &&
                     bind(handle, "curl_easy_cleanup", lib.easy_cleanup) &&
                     bind(handle, "curl_easy_perform", lib.easy_perform) &&
                     bind(handle, "curl_easy_getinfo", lib.easy_getinfo) &&
                     bind(handle, "curl_easy_strerror", lib.easy_strerror) &&
                     bind(handle, "curl_slist_append", lib.slist_append) &&
                     bind(handle, "curl_slist_free_all", lib.slist_free_all) &&
                     bind(handle, "curl_share_init", lib.share_init) &&
                     bind(handle, "curl_share_setopt", lib.share_setopt) &&
                     bind(handle, "curl_share_cleanup", lib.share_cleanup) &&
                     bind(handle, "curl_easy_setopt", lib.easy_setopt_any);
  // The && chain stops at the first missing symbol, so dlerror still describes that one.
  if (!bound) return fail(std::string("Failed to load libcurl: ") + dlerror());
  // Initialises the TLS library, which is why it waits for the first request too.
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("Failed to load libcurl: its set-up failed");
  return lib;
}
}  // namespace

Result<const CurlLibrary*> curl_library() {
  static std::once_flag once;
  // Holds a placeholder error until call_once replaces it. Concurrent first callers wait there, a
  // failed load is not tried again, and the static storage keeps the returned pointer valid.
  static Result<CurlLibrary> library = fail("");
  std::call_once(once, [] {
    library = open_library();
    if (!library) logger("app_lib::http")->error("{}", library.error());
  });
  if (!library) return fail(library.error());
  return &*library;
}

}  // namespace common
