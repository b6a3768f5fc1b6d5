/*
 * Turns the JSON text into an AppConfig, or into one message naming the offending place. Reader
 * functions take their keys through Object, which records what was read, and each calls finish()
 * after its last read so that leftover keys are refused. Failures travel as ConfigError up to
 * parse_app_config(), which converts them to an error result, so the first problem found ends the
 * parse.
 */
#include "host/config/app_config_parse.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <fmt/format.h>

#include <set>
#include <stdexcept>

namespace host::config {
namespace {

using Json = nlohmann::json;

// Internal to the readers: parse_app_config() catches this type alone, so an exception of another
// type would pass through it.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One JSON object read strictly: each key must be taken exactly once with the right type, and
// finish() refuses keys that nobody took.
class Object {
 public:
  // Keeps a reference to the JSON value, which must outlive this object. The path is empty for the
  // root and otherwise starts with a dot, as in ".security", to form the prefix of error messages.
  Object(const Json& value, std::string path) : value_(value), path_(std::move(path)) {
    if (!value_.is_object()) throw ConfigError(fmt::format("{}: expected an object", where()));
  }

  // The typed getters go through here, so a key they read counts as taken. Taking a key again is
  // harmless because taken_ is a set; "version" and "window_operations" are read more than once.
  const Json& raw(const std::string& key) {
    auto it = value_.find(key);
    if (it == value_.end()) throw ConfigError(fmt::format("{}: missing key \"{}\"", where(), key));
    taken_.insert(key);
    return *it;
  }

  // Does not mark the key as taken: an optional key that is present must still be read or
  // accepted, or finish() refuses it.
  bool has(const std::string& key) const { return value_.contains(key); }

  std::string text(const std::string& key) {
    const Json& v = raw(key);
    if (!v.is_string()) throw mismatch(key, "a string");
    return v.get<std::string>();
  }

  bool flag(const std::string& key) {
    const Json& v = raw(key);
    if (!v.is_boolean()) throw mismatch(key, "true or false");
    return v.get<bool>();
  }

  // The type test comes first, so a negative number or a fraction such as 800.5 is refused before
  // get() runs. The upper bound also keeps the cast to int lossless.
  int positive(const std::string& key) {
    const Json& v = raw(key);
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() == 0 || v.get<std::uint64_t>() > 100000)
      throw mismatch(key, "a whole number from 1 to 100000");
    return static_cast<int>(v.get<std::uint64_t>());
  }

  std::vector<std::string> texts(const std::string& key) {
    const Json& v = raw(key);
    if (!v.is_array()) throw mismatch(key, "an array of strings");
    std::vector<std::string> out;
    for (const Json& item : v) {
      if (!item.is_string()) throw mismatch(key, "an array of strings");
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  // The child keeps its own record of taken keys. The parent's finish() checks only the child's
  // name, so the child needs a finish() call of its own.
  Object object(const std::string& key) { return Object(raw(key), path_ + "." + key); }

  // Keys of the file format that this program does not act upon: accepted when present, never read.
  void accept_unused(std::initializer_list<const char*> keys) { taken_.insert(keys.begin(), keys.end()); }

  // Call it after the last read or accept_unused(), since a key taken later would be reported as
  // unknown.
  void finish() const {
    for (const auto& [key, _] : value_.items())
      if (!taken_.contains(key)) throw ConfigError(fmt::format("{}: unknown key \"{}\"", where(), key));
  }

 private:
  std::string where() const { return path_.empty() ? "app config" : "app config " + path_; }
  ConfigError mismatch(const std::string& key, std::string_view expected) const {
    return ConfigError(fmt::format("{}.{}: expected {}", where(), key, expected));
  }

  const Json& value_;
  std::string path_;
  std::set<std::string, std::less<>> taken_;
};

// Braced initialisers run in order, so with several bad keys the first in this list is the one
// reported.
WindowConfig read_window(Object o) {
  WindowConfig w{
      .label = o.text("label"),
      .title = o.text("title"),
      .url = o.text("url"),
      .width = o.positive("width"),
      .height = o.positive("height"),
      .min_width = o.positive("min_width"),
      .min_height = o.positive("min_height"),
      .center = o.flag("center"),
      .resizable = o.flag("resizable"),
      .closable = o.flag("closable"),
      .visible = o.flag("visible"),
      .focus = o.flag("focus"),
      .decorations = o.flag("decorations"),
      .transparent = o.flag("transparent"),
      .always_on_top = o.flag("always_on_top"),
  };
  o.accept_unused({"maximizable", "minimizable", "always_on_bottom", "visible_on_all_workspaces", "fullscreen",
                   "maximized", "focusable", "shadow", "title_bar_overlay", "content_protected", "accept_first_mouse",
                   "file_drop", "incognito", "zoom_hotkeys", "browser_extensions", "https_scheme", "javascript",
                   "link_preview"});
  o.finish();
  if (w.label.empty()) throw ConfigError("app config: a window needs a label");
  // Equal sizes pass: a width of 800 with a minimum of 800 is accepted, a minimum of 801 is not.
  if (w.min_width > w.width || w.min_height > w.height)
    throw ConfigError(fmt::format("app config: window \"{}\" is smaller than its minimum size", w.label));
  return w;
}

UpdaterConfig read_updater(Object o) {
  UpdaterConfig u{.endpoint = o.text("endpoint"), .public_key = o.text("public_key")};
  o.accept_unused({"show_dialog"});
  o.finish();
  // The manifest decides what gets installed, so it is only ever fetched over TLS.
  constexpr std::string_view kScheme = "https://", kPath = "/latest.json";
  std::string_view e = u.endpoint;
  if (!e.starts_with(kScheme) || !e.ends_with(kPath) ||
      e.substr(kScheme.size(), e.size() - kScheme.size() - kPath.size()).find('/') != std::string_view::npos ||
      e.size() == kScheme.size() + kPath.size())
    throw ConfigError(fmt::format("app config .updater.endpoint: expected https://<host>/latest.json, got \"{}\"", e));
  if (auto key = check_minisign_public_key(u.public_key); !key)
    throw ConfigError("app config .updater.public_key: " + key.error());
  return u;
}

Capability read_capability(Object o) {
  Capability c{.identifier = o.text("identifier"), .description = o.text("description"), .grants = {}};
  std::vector<std::string> windows = o.texts("windows");
  bool local_only = o.flag("local_origin_only");
  // Adds one grant per operation, each with its own copy of the window patterns and the shared
  // origin flag. Duplicates are tracked per call, so an operation may appear both in the main list
  // and under a window's label, but not twice in one list.
  auto grant = [&](const std::string& where, std::vector<std::string> operations, std::vector<std::string> to) {
    std::set<std::string, std::less<>> seen;
    for (std::string& op : operations) {
      // Both sides of the first colon must be non-empty: "event:listen" passes, while "event",
      // ":listen" and "event:" are refused.
      auto colon = op.find(':');
      if (colon == 0 || colon == std::string::npos || colon + 1 == op.size())
        throw ConfigError(fmt::format("app config {}: \"{}\" is not <service>:<operation>", where, op));
      // The set stores a copy of the name, so this has to come before the move below empties it.
      if (!seen.insert(op).second) throw ConfigError(fmt::format("app config {}: \"{}\" is listed twice", where, op));
      c.grants.push_back({.operation = std::move(op), .windows = to, .local_only = local_only});
    }
  };
  grant(".capability.operations", o.texts("operations"), windows);
  // Other windows of ours (the recording panel) get only what they name here.
  if (o.has("window_operations")) {
    // Here the keys are window labels, not fixed names. The constructor refuses a value that is
    // not an object before the loop walks it, and texts() checks and takes each label. The label
    // becomes the grant's only window pattern.
    Object each(o.raw("window_operations"), ".capability.window_operations");
    for (const auto& [label, operations] : o.raw("window_operations").items()) {
      grant(".capability.window_operations." + label, each.texts(label), {label});
    }
    each.finish();
  }
  o.finish();
  return c;
}

}  // namespace

std::expected<void, std::string> check_minisign_public_key(std::string_view text) {
  // The file: "untrusted comment: ...\n" + base64("Ed" + 8-byte key id + 32-byte key) + "\n".
  std::string file(text.size(), '\0');
  // The output buffer is as long as the input, which is enough because four base64 characters give
  // at most three bytes: 152 characters decode to at most 114.
  std::size_t file_len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), text.data(), text.size(),
                        nullptr, &file_len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::unexpected("not base64");
  file.resize(file_len);
  auto first_break = file.find('\n');
  if (!file.starts_with("untrusted comment:") || first_break == std::string::npos)
    return std::unexpected("not a minisign public-key file");
  // The key line is base64 inside the already decoded file. Its line ends must come off first,
  // because the decoder is given no characters to ignore and no end pointer, and so fails on
  // leftovers.
  std::string key_line = file.substr(first_break + 1);
  while (!key_line.empty() && (key_line.back() == '\n' || key_line.back() == '\r')) key_line.pop_back();
  // The expected 42 bytes are 2 + 8 + 32. The spare room lets a slightly longer key decode and
  // fail the length test; one beyond 64 bytes fails in the decoder.
  unsigned char key[64];
  std::size_t key_len = 0;
  if (sodium_base642bin(key, sizeof key, key_line.data(), key_line.size(), nullptr, &key_len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      key_len != 42 || key[0] != 'E' || key[1] != 'd')
    return std::unexpected("not an Ed25519 minisign public key");
  return {};
}

std::expected<AppConfig, std::string> parse_app_config(std::string_view json_text) {
  // With exceptions off, a syntax error gives a discarded value, which has to be tested before the
  // document is used.
  Json doc = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected("app config: not valid JSON");
  try {
    // The readers below refer into doc, so it must stay alive and unchanged until they are done.
    Object root(doc, "");
    AppConfig c;
    c.package.product_name = root.text("product_name");
    // The version is the build's (host/version.hpp); a file may still name it, but only the same one.
    if (root.has("version") && root.text("version") != c.package.version)
      throw ConfigError(fmt::format("app config .version: \"{}\" is not the build's version {} (set in CMakeLists.txt)",
                                    root.text("version"), c.package.version));
    c.package.identifier = root.text("identifier");
    // The value is dropped, but reading it makes the key required and checks that it is a string,
    // which accept_unused() would not do.
    root.text("frontend_dir");  // read by the build, which embeds that folder
    root.accept_unused({"authors", "private_platform_api"});
    const Json& windows = root.raw("windows");
    if (!windows.is_array()) throw ConfigError("app config .windows: expected an array");
    // The index goes into the path, so a message reads like: app config .windows[1]: missing key
    // "title".
    for (std::size_t i = 0; i < windows.size(); ++i)
      c.windows.push_back(read_window(Object(windows[i], fmt::format(".windows[{}]", i))));

    Object security = root.object("security");
    c.csp = security.text("csp");
    security.accept_unused({"freeze_prototype", "local_file_scheme"});
    security.finish();
    // The page hashes are appended to an existing directive and none is created for them.
    if (c.csp.find("script-src") == std::string::npos)
      throw ConfigError("app config .security.csp: needs a script-src directive for the page hashes");

    Object packaging = root.object("packaging");
    c.icons = packaging.texts("icons");
    packaging.accept_unused({"formats", "external_bin"});
    packaging.finish();
    // The empty test must come first, as front() on an empty vector is undefined.
    if (c.icons.empty() || !c.icons.front().ends_with(".png"))
      throw ConfigError("app config .packaging.icons: the first icon must be a PNG (the default window icon)");

    c.updater = read_updater(root.object("updater"));
    c.capability = read_capability(root.object("capability"));
    // Runs last, once every section has been taken from the root.
    root.finish();
    return c;
  } catch (const ConfigError& e) {
    return std::unexpected(e.what());
  }
}

}  // namespace host::config
