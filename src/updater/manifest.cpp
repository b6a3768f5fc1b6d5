/*
 * Turns the release manifest's JSON into a Manifest, and reads the version out of a signature's
 * trusted comment. parse_manifest() handles the syntax and then read_manifest() checks the fields,
 * stopping at the first problem; its short messages get their common prefix in parse_manifest().
 * signed_version() works on its own text and yields the same SemVer type, so the two versions can
 * be compared.
 */
#include "updater/manifest.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/json_parse.hpp"

namespace updater {

namespace {

using Json = nlohmann::json;

// An absent key and a JSON null both give an empty optional, while a value of another type is an
// error rather than being ignored.
common::Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return common::fail(fmt::format("\"{}\" is not a text", key));
  return std::optional<std::string>(it->get<std::string>());
}

// A null counts as missing here, but an empty string passes.
common::Result<std::string> required_text(const Json& object, const char* key) {
  SCRIV_TRY(auto text, optional_text(object, key));
  if (!text) return common::fail(fmt::format("\"{}\" is missing", key));
  return *text;
}

common::Result<Manifest> read_manifest(const Json& root) {
  if (!root.is_object()) return common::fail("it is not a JSON object");
  Manifest manifest;
  SCRIV_TRY(auto version, required_text(root, "version"));
  SCRIV_TRY(manifest.version, SemVer::parse(version));
  SCRIV_TRY(manifest.notes, optional_text(root, "notes"));
  SCRIV_TRY(auto date, optional_text(root, "pub_date"));
  if (date) {
    SCRIV_TRY(manifest.pub_date, parse_rfc3339(*date));
  }
  auto platforms = root.find("platforms");
  if (platforms == root.end() || !platforms->is_object()) return common::fail("\"platforms\" is missing");
  // Entries for other targets are checked as well, so one malformed platform rejects the whole
  // manifest.
  for (const auto& [target, entry] : platforms->items()) {
    if (!entry.is_object()) return common::fail(fmt::format("platform \"{}\" is not an object", target));
    PlatformRelease release;
    SCRIV_TRY(release.url, required_text(entry, "url"));
    SCRIV_TRY(release.signature, required_text(entry, "signature"));
    manifest.platforms.emplace(target, std::move(release));
  }
  return manifest;
}

}  // namespace

common::Result<Manifest> parse_manifest(std::string_view json_text) {
  auto root = common::parse_json<Json>(json_text);
  if (!root) return common::fail("the update manifest is not valid JSON");
  auto manifest = read_manifest(*root);
  if (!manifest) return common::fail(fmt::format("invalid update manifest: {}", manifest.error()));
  return manifest;
}

common::Result<SemVer> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kKey = "version:";
  std::optional<std::string_view> named;
  size_t start = 0;
  while (start < trusted_comment.size()) {
    // Cuts at each blank or tab: "timestamp:1 version:1.2.0" gives two tokens, and the second
    // leaves "1.2.0". Doubled separators give empty tokens, which match nothing. The key must
    // begin a token, so "file:version:2" does not count.
    size_t end = trusted_comment.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = trusted_comment.size();
    std::string_view token = trusted_comment.substr(start, end - start);
    if (token.starts_with(kKey)) {
      // A second version token fails even when it repeats the first, so there is no question of
      // which one counts.
      if (named) return common::fail("the update's signature names more than one version");
      named = token.substr(kKey.size());
    }
    start = end + 1;
  }
  if (!named) return common::fail("the update's signature names no version");
  auto version = SemVer::parse(*named);
  if (!version) return common::fail(fmt::format("the update's signature names an invalid version \"{}\"", *named));
  return version;
}

// Fixed when compiling, so it names the processor the program was built for: a 32-bit x86 build
// answers "linux-i686" on a 64-bit machine too.
std::string_view current_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

}  // namespace updater
