/*
 * Builds the configuration from the embedded JSON and icon pixels, and decides whether a window's
 * page may run an operation by searching the parsed grants.
 */
#include "host/config/app_config.hpp"

#include <algorithm>

#include "host/config/app_config_parse.hpp"
#include "host/config/embedded.hpp"

namespace host::config {
namespace {

// Shell-style glob with '*' and '?', as window-label patterns are written.
bool glob_match(std::string_view pattern, std::string_view text) {
  // On a mismatch the last '*' swallows one more character and matching resumes after it. With
  // "ma*n" and "main", 'n' fails against 'i', resume moves from 2 to 3, and 'n' then matches.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p, ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

// One grant must meet the operation, origin and window conditions together; without grants the
// answer is false.
bool Capability::allows(std::string_view operation, std::string_view window_label, bool local_origin) const {
  return std::ranges::any_of(grants, [&](const Grant& g) {
    return g.operation == operation && (local_origin || !g.local_only) &&
           std::ranges::any_of(g.windows, [&](const std::string& w) { return glob_match(w, window_label); });
  });
}

std::expected<AppConfig, std::string> build_app_config() {
  auto config = parse_app_config(embedded::kAppConfigJson);
  if (!config) return config;
  config->default_window_icon_rgba.assign(embedded::kDefaultWindowIcon.begin(), embedded::kDefaultWindowIcon.end());
  return config;
}

}  // namespace host::config
