/*
 * Checks the application's configuration from three sides: the values of the finished object, the
 * answers its capability gives to permission questions, and the parser's refusal of bad input. The
 * first two share one object, built on first use by config(). The parser tests start from the
 * embedded JSON, prove that it loads, and then change one thing at a time in a copy, so a refusal
 * can be traced to that change.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "host/config/app_config.hpp"
#include "host/config/app_config_parse.hpp"
#include "host/config/embedded.hpp"

namespace {

using host::config::AppConfig;
using ::testing::HasSubstr;

// Built once per process, so a build error is reported only in the test that calls this first. An
// empty configuration then takes its place, and later tests fail on its values instead of reading
// a result that is not there.
const AppConfig& config() {
  static const AppConfig c = [] {
    auto built = host::config::build_app_config();
    EXPECT_TRUE(built) << built.error();
    return built.value_or(AppConfig{});
  }();
  return c;
}

TEST(AppConfig, IdentityMatchesThePackage) {
  const host::PackageInfo defaults;
  EXPECT_EQ(config().package.product_name, "Scrivlet");
  EXPECT_EQ(config().package.version, "0.8.2");
  EXPECT_EQ(config().package.identifier, "com.scrivlet.app");
  // The same identity is also held in the defaults of PackageInfo, and the two must change
  // together.
  EXPECT_EQ(config().package.version, defaults.version);
  EXPECT_EQ(config().package.identifier, defaults.identifier);
}

TEST(AppConfig, OneCentredMainWindow) {
  // Stops the test on failure, because front() on an empty list is undefined.
  ASSERT_EQ(config().windows.size(), 1u);
  const auto& w = config().windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(1200, 800, 800, 600));
  for (bool on : {w.center, w.resizable, w.closable, w.visible, w.focus, w.decorations, w.transparent})
    EXPECT_TRUE(on);
  EXPECT_FALSE(w.always_on_top);
}

TEST(AppConfig, SecurityPackagingAndUpdater) {
  EXPECT_EQ(config().csp,
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
            "media-src 'self' mediastream:; connect-src 'self'");
  EXPECT_EQ(config().csp.size(), 138u);
  EXPECT_EQ(config().icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                       "icons/icon.icns", "icons/icon.ico"}));
  // Only the scheme and the file name are fixed here, so moving the endpoint to another host does
  // not fail this test.
  EXPECT_TRUE(config().updater.endpoint.starts_with("https://"));
  EXPECT_TRUE(config().updater.endpoint.ends_with("/latest.json"));
  EXPECT_EQ(config().updater.public_key.size(), 152u);
}

TEST(AppConfig, DefaultWindowIconIsDecodedRgba) {
  const auto& rgba = config().default_window_icon_rgba;
  // Four bytes for each of 32 by 32 pixels make 4096. The check has to stop the test on failure,
  // since pixel() indexes the buffer without a bounds check.
  ASSERT_EQ(rgba.size(), 32u * 32u * 4u);
  auto pixel = [&](int x, int y) {
    // Rows follow one another from the top, so pixel (3, 16) starts at (16 * 32 + 3) * 4 = 2060.
    const uint8_t* p = &rgba[(y * 32 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(0, 0)[3], 0);                                  // rounded corner: transparent
  EXPECT_EQ(pixel(3, 16), (std::vector<int>{0, 0x6B, 0x63, 255}));  // the teal tile
}

TEST(AppConfig, IconFilesExist) {
  // The source folder is compiled in, so the test does not depend on the directory it is run from.
  const std::filesystem::path resources = std::filesystem::path(SCRIVLET_SOURCE_DIR) / "resources";
  std::vector<std::string> files = config().icons;
  // The tray icons are not part of the configured list and have to be added by hand to be checked.
  files.insert(files.end(), {"icons/tray-icon.png", "icons/tray-icon-recording.png"});
  for (const std::string& f : files) {
    std::ifstream in(resources / f, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    // A short read sets the stream's fail state as a failed open does, so this catches both a
    // missing file and one of fewer than four bytes.
    EXPECT_TRUE(in) << f;
    if (f.ends_with(".png")) {
      // A PNG file starts with a non-text byte followed by these three letters, hence the offset
      // of one.
      EXPECT_EQ(std::string(magic + 1, 3), "PNG") << f;
    }
  }
}

TEST(Capability, GrantsExactlyTheHostOperationsOfTheMainWindowAndTheLevelEventsToThePanel) {
  const std::set<std::string> expected = {
      "clipboard:clear", "clipboard:read_text", "clipboard:write_text", "dialog:ask", "dialog:confirm",
      "dialog:message", "dialog:open", "dialog:save", "event:emit", "event:listen",
      "global_shortcut:is_registered", "global_shortcut:register", "global_shortcut:register_all",
      "global_shortcut:unregister", "global_shortcut:unregister_all", "shell:open",
      "webview:internal_toggle_devtools", "window:start_dragging", "window:internal_toggle_maximize",
      "window:get_all_windows", "window:scale_factor", "window:inner_position", "window:outer_position",
      "window:inner_size", "window:outer_size", "window:is_fullscreen", "window:is_minimized",
      "window:is_maximized", "window:is_focused", "window:is_decorated", "window:is_resizable",
      "window:is_maximizable", "window:is_minimizable", "window:is_closable", "window:is_visible",
      "window:is_enabled", "window:is_always_on_top", "window:title", "window:current_monitor",
      "window:primary_monitor", "window:monitor_from_point", "window:available_monitors",
      "window:cursor_position", "window:theme"};
  // A set drops repeats, so a name typed twice above would show up here as a smaller count.
  ASSERT_EQ(expected.size(), 44u);
  const auto& cap = config().capability;
  // One more than the list: event:listen is granted twice, once to the main window and once to the
  // recording panel.
  ASSERT_EQ(cap.grants.size(), 45u);
  for (const auto& g : cap.grants) {
    EXPECT_TRUE(expected.contains(g.operation)) << g.operation;
    // The recording panel listens for the microphone's level, and may do nothing else.
    EXPECT_EQ(g.windows, std::vector<std::string>{g.operation == "event:listen" && g.windows[0] != "main"
                                                      ? "recording-overlay"
                                                      : "main"});
    EXPECT_TRUE(g.local_only);
  }
  // The loop above shows that nothing outside the list is granted; this one shows that nothing on
  // it is missing.
  for (const std::string& op : expected) EXPECT_TRUE(cap.allows(op, "main", true)) << op;
}

TEST(Capability, RefusesOtherWindowsOriginsAndOperations) {
  struct Check {
    const char* op;
    const char* window;
    bool local;
    bool allowed;
  };
  // Besides plain refusals, the rows pin down exact matching. "main2" is not covered by "main",
  // "event:emit_to" is not covered by "event:emit", and "Event:Listen" fails on letter case alone.
  // A granted operation is still refused when the page is not local.
  const Check checks[] = {
      {"event:listen", "main", true, true},
      {"event:listen", "recording-overlay", true, true},
      {"event:listen", "recording-overlay", false, false},
      {"event:emit", "recording-overlay", true, false},
      {"clipboard:read_text", "recording-overlay", true, false},
      {"event:listen", "main", false, false},
      {"event:listen", "main2", true, false},
      {"event:listen", "", true, false},
      {"event:unlisten", "main", true, false},
      {"event:emit_to", "main", true, false},
      {"window:hide", "main", true, false},
      {"window:set_size", "main", true, false},
      {"window:close", "main", true, false},
      {"clipboard:read_image", "main", true, false},
      {"shell:execute", "main", true, false},
      {"webview:internal_toggle_devtools", "recording-overlay", true, false},
      {"window:start_dragging", "recording-overlay", true, false},
      {"Event:Listen", "main", true, false},
      {"", "main", true, false},
  };
  for (const Check& c : checks)
    EXPECT_EQ(config().capability.allows(c.op, c.window, c.local), c.allowed) << c.op << " " << c.window;
}

TEST(Capability, WindowPatternsAreGlobs) {
  host::config::Capability cap;
  // The star also matches nothing, so "panel-" passes, while the question mark needs exactly one
  // character, so "settings" fails. A pattern has to cover the whole label, which rules out
  // "xpanel-left". With local_only off, the last argument makes no difference.
  cap.grants.push_back({.operation = "event:listen", .windows = {"panel-*", "settings?"}, .local_only = false});
  EXPECT_TRUE(cap.allows("event:listen", "panel-", false));
  EXPECT_TRUE(cap.allows("event:listen", "panel-left", false));
  EXPECT_TRUE(cap.allows("event:listen", "settings2", true));
  EXPECT_FALSE(cap.allows("event:listen", "settings", true));
  EXPECT_FALSE(cap.allows("event:listen", "xpanel-left", true));
}

// The same reader refuses a bad app-config.json when the build embeds it.
TEST(AppConfigParse, RefusesBadFiles) {
  const nlohmann::json good = nlohmann::json::parse(host::config::embedded::kAppConfigJson);
  struct Bad {
    const char* expect;
    std::function<void(nlohmann::json&)> edit;
  };
  const std::vector<Bad> cases = {
      {"missing key \"identifier\"", [](auto& j) { j.erase("identifier"); }},
      {".version: \"0.0.1\" is not the build's version", [](auto& j) { j["version"] = "0.0.1"; }},
      {"unknown key \"colour\"", [](auto& j) { j["windows"][0]["colour"] = "red"; }},
      {".windows[0].width: expected a whole number", [](auto& j) { j["windows"][0]["width"] = 1200.5; }},
      {".windows[0].center: expected true or false", [](auto& j) { j["windows"][0]["center"] = "yes"; }},
      {"smaller than its minimum size", [](auto& j) { j["windows"][0]["min_width"] = 1300; }},
      {"https://<host>/latest.json", [](auto& j) { j["updater"]["endpoint"] = "http://updates.example/latest.json"; }},
      {"https://<host>/latest.json", [](auto& j) { j["updater"]["endpoint"] = "https://updates.example/v1.json"; }},
      {"https://<host>/latest.json", [](auto& j) { j["updater"]["endpoint"] = "https:///latest.json"; }},
      {".updater.public_key: not base64", [](auto& j) { j["updater"]["public_key"] = "%%%"; }},
      {".updater.public_key: not a minisign", [](auto& j) { j["updater"]["public_key"] = "aGVsbG8="; }},
      {"is listed twice", [](auto& j) { j["capability"]["operations"].push_back("event:listen"); }},
      {"is not <service>:<operation>", [](auto& j) { j["capability"]["operations"].push_back("listen"); }},
      {"is not <service>:<operation>",
       [](auto& j) { j["capability"]["window_operations"]["recording-overlay"].push_back("listen"); }},
      {"expected an array of strings",
       [](auto& j) { j["capability"]["window_operations"]["recording-overlay"] = "event:listen"; }},
      {"needs a script-src", [](auto& j) { j["security"]["csp"] = "default-src 'self'"; }},
      {"must be a PNG", [](auto& j) { j["packaging"]["icons"] = nlohmann::json::array({"icons/icon.ico"}); }},
  };
  // The unedited text has to load first, or the refusals below would prove nothing about the
  // edits.
  ASSERT_TRUE(host::config::parse_app_config(good.dump()));
  nlohmann::json naming_the_version = good;
  // Naming the version is allowed as long as it equals the build's own; the case with 0.0.1 covers
  // a different one.
  naming_the_version["version"] = host::kVersion;
  ASSERT_TRUE(host::config::parse_app_config(naming_the_version.dump()));
  for (const Bad& c : cases) {
    // A fresh copy for each case keeps the edits from adding up.
    nlohmann::json edited = good;
    c.edit(edited);
    auto parsed = host::config::parse_app_config(edited.dump());
    ASSERT_FALSE(parsed) << c.expect;
    EXPECT_THAT(parsed.error(), HasSubstr(c.expect));
  }
  EXPECT_EQ(host::config::parse_app_config("{").error(), "app config: not valid JSON");
}

// Keys the program does not act upon (zoom shortcuts, authors, ...) load whether present or not; any
// other key is still refused.
TEST(AppConfigParse, AcceptsTheFormatsUnusedKeysPresentOrAbsent) {
  nlohmann::json trimmed = nlohmann::json::parse(host::config::embedded::kAppConfigJson);
  // Erasing a key that is absent does nothing and reports nothing, so this makes sure that the
  // first erase below really takes something away.
  ASSERT_TRUE(trimmed["windows"][0].contains("zoom_hotkeys"));
  for (const char* key : {"zoom_hotkeys", "always_on_bottom", "maximizable", "link_preview"})
    trimmed["windows"][0].erase(key);
  trimmed.erase("authors");
  trimmed["security"].erase("freeze_prototype");
  trimmed["packaging"].erase("external_bin");
  trimmed["updater"].erase("show_dialog");
  auto parsed = host::config::parse_app_config(trimmed.dump());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->windows.at(0).label, "main");
  // Two letters away from a key that is accepted, which shows that unused keys are let through by
  // exact name and not because the section is read loosely.
  trimmed["updater"]["show_dialogue"] = false;
  EXPECT_THAT(host::config::parse_app_config(trimmed.dump()).error(), HasSubstr("unknown key \"show_dialogue\""));
}

}  // namespace
