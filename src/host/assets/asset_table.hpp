#pragma once
// The pages, scripts and styles of the webview, embedded Brotli-compressed at build time
// (tools/embed_assets), with the script hashes that the content security policy allows.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::assets {

struct Served {
  std::string key;   // the table key that answered ("/index.html")
  std::string body;  // decompressed bytes
  std::string mime;  // content type by extension
  std::string csp;   // policy for this entry (base policy with its script hashes)
};

// Request path -> entry with the fallback rules: key, key+".html", key+"/index.html", and, only when
// `fragment_request` is false (a top-level page load, not an htmx fragment request carrying the header
// HX-Request), "/index.html". Empty path means "/index.html". nullopt: answer 404.
std::optional<Served> resolve(std::string_view request_path, bool fragment_request);

// Decompressed bytes of an exact key.
std::optional<std::string> get(std::string_view key);

std::vector<std::string> keys();

// Shared hashes (every .js file) + the page's own (one per script element), each "'sha256-...'".
std::vector<std::string> script_hashes(std::string_view key);

// Base policy with the hashes added to script-src.
std::string content_security_policy(std::string_view key);

}  // namespace host::assets
