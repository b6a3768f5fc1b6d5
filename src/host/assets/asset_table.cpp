/*
 * Answers page requests from the compressed table linked into the program. A request path becomes
 * a short list of candidate keys, and the first one found by binary search supplies the
 * decompressed body, the content type and the policy. The embedded table is the only shared state
 * and is read-only. No result is cached, so each lookup decompresses and builds its strings anew.
 */
#include "host/assets/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "host/assets/embedded.hpp"

namespace host::assets {
namespace {

// The search depends on the table being sorted by key. lower_bound stops at the first key not less
// than the wanted one, so the equality test is what tells a hit from a neighbour. The pointer
// refers to the embedded table itself.
const embedded::Entry* find(std::string_view key) {
  auto it = std::ranges::lower_bound(embedded::kEntries, key, {}, &embedded::Entry::key);
  return it != embedded::kEntries.end() && it->key == key ? &*it : nullptr;
}

std::string decompress(const embedded::Entry& e) {
  std::string out(e.size, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written, so a stream
  // longer than e.size fails in the decoder and a shorter one fails the comparison below.
  std::size_t out_size = out.size();
  auto result = BrotliDecoderDecompress(e.brotli.size(), reinterpret_cast<const uint8_t*>(e.brotli.data()),
                                        &out_size, reinterpret_cast<uint8_t*>(out.data()));
  // The stream was written by our own build; anything else means the binary is damaged.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != e.size) std::abort();
  return out;
}

std::string mime_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},   {".htm", "text/html"},       {".css", "text/css"},
      {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".json", "application/json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"},    {".woff", "font/woff"},
      {".ttf", "font/ttf"},     {".txt", "text/plain"},
  }};
  auto dot = key.rfind('.');
  // A dot before the last slash belongs to a folder name: in "/v1.2/readme" the dot is at 3 and
  // the slash at 5, so the file has no extension.
  auto slash = key.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext;
  for (char c : key.substr(dot)) ext.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  for (const auto& [suffix, type] : kTypes)
    if (ext == suffix) return std::string(type);
  return "application/octet-stream";
}

}  // namespace

std::optional<std::string> get(std::string_view key) {
  const embedded::Entry* e = find(key);
  if (!e) return std::nullopt;
  return decompress(*e);
}

std::vector<std::string> keys() {
  std::vector<std::string> out;
  out.reserve(embedded::kEntries.size());
  for (const auto& e : embedded::kEntries) out.emplace_back(e.key);
  return out;
}

std::vector<std::string> script_hashes(std::string_view key) {
  // An unknown key still yields the shared hashes.
  std::vector<std::string> out(embedded::kSharedScriptHashes.begin(), embedded::kSharedScriptHashes.end());
  if (const embedded::Entry* e = find(key)) out.insert(out.end(), e->script_hashes.begin(), e->script_hashes.end());
  return out;
}

std::string content_security_policy(std::string_view key) {
  // The hashes join the script-src directive; the other directives stay as written.
  std::string out;
  for (std::string_view rest = embedded::kBaseContentSecurityPolicy;;) {
    std::size_t semicolon = rest.find(';');
    std::string_view directive = rest.substr(0, semicolon);
    out += directive;
    // Leading spaces are skipped to reach the name. An empty or blank directive gives npos, which
    // min() turns into its size, leaving an empty name instead of an out-of-range substr().
    std::string_view name = directive.substr(std::min(directive.find_first_not_of(' '), directive.size()));
    if (name == "script-src" || name.starts_with("script-src "))
      for (const std::string& hash : script_hashes(key)) out += " " + hash;
    if (semicolon == std::string_view::npos) break;
    out += ';';
    rest.remove_prefix(semicolon + 1);
  }
  return out;
}

std::optional<Served> resolve(std::string_view request_path, bool fragment_request) {
  std::string path(request_path);
  if (path.empty() || path == "/") path = "/index.html";
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  // Drops one trailing slash so that "/docs/" and "/docs" both lead to "/docs/index.html".
  std::string folder = path.ends_with('/') ? path.substr(0, path.size() - 1) : path;

  std::vector<std::string> candidates = {path, path + ".html", folder + "/index.html"};
  // A page load that misses lands on the main page; an htmx fragment that misses is a 404, so
  // htmx never swaps the whole main page into a target element.
  if (!fragment_request) candidates.emplace_back("/index.html");
  for (const std::string& key : candidates) {
    if (const embedded::Entry* e = find(key)) {
      // Type and policy follow the key that answered, not the requested path, so a page reached by
      // fallback carries its own script hashes.
      return Served{.key = std::string(e->key), .body = decompress(*e), .mime = mime_for(e->key),
                    .csp = content_security_policy(e->key)};
    }
  }
  return std::nullopt;
}

}  // namespace host::assets
