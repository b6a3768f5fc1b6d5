#include "html_scripts.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace embed {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

std::string normalise_newlines(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Elements whose content is raw text up to their own end tag.
bool is_raw_text(std::string_view tag) {
  static constexpr std::array<std::string_view, 8> kRaw = {
      "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"};
  return std::ranges::find(kRaw, tag) != kRaw.end();
}

// Position of the end tag "</name" (any case) that closes a raw-text element, or npos.
std::size_t find_end_tag(std::string_view s, std::size_t from, std::string_view name) {
  for (std::size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 2)) {
    std::size_t j = i + 2;
    if (j + name.size() > s.size()) return std::string_view::npos;
    bool same = true;
    for (std::size_t k = 0; k < name.size(); ++k) same = same && lower(s[j + k]) == name[k];
    if (!same) continue;
    j += name.size();
    if (j == s.size() || is_space(s[j]) || s[j] == '/' || s[j] == '>') return i;
  }
  return std::string_view::npos;
}

// Skips a start tag's attributes; returns the position after its closing '>' (or the end).
// Only a value (after '=') can be quoted, and only a quoted value may contain '>'.
std::size_t skip_attributes(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    char c = s[i++];
    if (c == '>') return i;
    if (c != '=') continue;
    while (i < s.size() && is_space(s[i])) ++i;
    if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
      std::size_t close = s.find(s[i], i + 1);
      if (close == std::string_view::npos) return s.size();
      i = close + 1;
    }
  }
  return s.size();
}

}  // namespace

std::vector<std::string> script_texts(std::string_view raw) {
  const std::string html = normalise_newlines(raw);
  const std::string_view s = html;
  std::vector<std::string> scripts;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= s.size()) break;
    i = lt + 1;
    if (s.compare(lt, 4, "<!--") == 0) {
      // "<!-->" and "<!--->" are complete (empty) comments.
      std::size_t body = lt + 4;
      if (s.compare(body, 1, ">") == 0) { i = body + 1; continue; }
      if (s.compare(body, 2, "->") == 0) { i = body + 2; continue; }
      std::size_t end = s.find("-->", body);
      i = end == std::string_view::npos ? s.size() : end + 3;
      continue;
    }
    char next = s[lt + 1];
    if (next == '!' || next == '?' || next == '/') {
      // Doctype, bogus comment or end tag: nothing of interest up to the next '>'.
      std::size_t gt = s.find('>', lt + 2);
      i = gt == std::string_view::npos ? s.size() : gt + 1;
      continue;
    }
    if (!is_alpha(next)) continue;  // a plain "<" in text

    std::size_t name_end = lt + 1;
    while (name_end < s.size() && !is_space(s[name_end]) && s[name_end] != '/' && s[name_end] != '>')
      ++name_end;
    std::string tag;
    for (std::size_t k = lt + 1; k < name_end; ++k) tag.push_back(lower(s[k]));
    std::size_t content = skip_attributes(s, name_end);

    if (tag == "script" || is_raw_text(tag)) {
      std::size_t end = find_end_tag(s, content, tag);
      std::size_t stop = end == std::string_view::npos ? s.size() : end;
      if (tag == "script") scripts.emplace_back(s.substr(content, stop - content));
      i = stop;
    } else if (tag == "plaintext") {
      break;  // everything after it is text
    } else {
      i = content;
    }
  }
  return scripts;
}

}  // namespace embed
