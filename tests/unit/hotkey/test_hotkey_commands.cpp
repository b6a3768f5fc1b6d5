/*
 * Checks the hotkey commands as a page would call them: through the command table, with JSON
 * arguments and replies. The fixture registers a hotkey configuration and a settings database as
 * app services, and the commands find both there. A change that is accepted updates the
 * configuration, is stored in the settings and is passed to the running desktop routes; a refused
 * one leaves the configuration as it was. Later tests add a route hub with a scripted route and
 * read back the texts that the settings page shows.
 */
#include <gtest/gtest.h>

#include "common/guarded.hpp"
#include "host/fake/fake_app.hpp"
#include "hotkey/commands.hpp"
#include "hotkey/config.hpp"
#include "host/desktop_routes.hpp"
#include "hotkey/saved.hpp"
#include "hotkey/signals.hpp"
#include "log_texts.hpp"
#include "scripted_route.hpp"
#include "settings/app_settings.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using hotkey::GlobalHotkeyConfig;
using hotkey::KeyCode;
using N = KeyCode::Name;

// Gives each test a fresh app, database and command table. Services must be managed before a
// command is invoked, since commands look them up in the app they are dispatched with.
class HotkeyCommands : public ::testing::Test {
 protected:
  using Settings = common::Guarded<settings::AppSettings>;

  HotkeyCommands() : table_(runtime_) {
    config_ = std::make_shared<GlobalHotkeyConfig>();
    app_.services().manage(config_);
    auto settings = settings::AppSettings::create(dir_ / "scrivlet.db");
    EXPECT_TRUE(settings) << settings.error();
    // The settings are shared by the app and the fixture, and by a second app in the restart
    // tests, hence the guard around them. lock() yields a handle to the AppSettings pointer, which
    // is why callers dereference twice.
    settings_ = std::make_shared<Settings>(std::move(*settings));
    app_.services().manage(settings_);
    hotkey::register_hotkey_commands(table_);
  }
  // Reads the hotkey text straight from the settings, past the commands, so a test sees what was
  // really stored. nullopt means none has been stored yet.
  std::optional<std::string> stored() { return (*settings_->lock())->get_dictation_hotkey().value(); }

  // Sends one command and returns its answer. This works only for commands that respond before
  // dispatch returns; if none came, the test is marked failed and the caller still gets an error
  // reply instead of an empty optional.
  ipc::Reply invoke(const std::string& command, ipc::Json args = ipc::Json::object()) {
    std::optional<ipc::Reply> reply;
    ipc::Invocation inv;
    inv.command = command;
    inv.args = std::move(args);
    // Captures the local reply by reference, so the callback must not outlive this call. A command
    // that answered later would write to a dead variable.
    inv.respond = [&](ipc::Reply r) { reply = r; };
    EXPECT_TRUE(table_.dispatch(std::move(inv), app_));
    EXPECT_TRUE(reply) << command << " is quick and answers before dispatch returns";
    return reply.value_or(std::unexpected(std::string("no answer")));
  }

  // Order matters here. dir_ comes first and so is destroyed last, after the settings that opened
  // a database inside it. runtime_ must precede table_, whose constructor takes it. logs_ is built
  // before the constructor body runs, so it is already in place when the commands are registered.
  testing_support::TempDir dir_;
  ipc::TaskRuntime runtime_;
  ipc::CommandTable table_;
  host::fake::FakeApp app_;
  std::shared_ptr<GlobalHotkeyConfig> config_;
  std::shared_ptr<Settings> settings_;
  testing_support::LogCapture logs_;
};

TEST_F(HotkeyCommands, StartsFromTheDefault) {
  // Being quick is what lets invoke() expect an answer before dispatch returns, so the kind is
  // checked along with the defaults.
  for (auto name : {"get_hotkey_config", "get_hotkey_description", "set_hotkey_config"})
    EXPECT_EQ(table_.kind_of(name), ipc::CommandTable::Kind::quick) << name;
  auto config = invoke("get_hotkey_config");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->dump(), R"({"description":"Right Super + Alt","keys":["Right Super","Alt"]})");
  EXPECT_EQ(invoke("get_hotkey_description"), ipc::Json("Right Super + Alt"));
  // The shown name and the key code differ: "Right Super" parses to RightCommand and "Alt" to
  // Option.
  EXPECT_EQ(config_->get().parsed_keys,
            (std::vector{KeyCode::named(N::RightCommand), KeyCode::named(N::Option)}));
  // The exact list also proves that reading the configuration logs one line per call and nothing
  // else at this level.
  EXPECT_EQ(testing_support::texts(logs_, spdlog::level::info, "app_lib::hotkey"),
            (std::vector<std::string>{"🔵 get_hotkey_config command called",
                                      "🔵 get_hotkey_description command called"}));
}

TEST_F(HotkeyCommands, SetKeepsUnknownNamesButParsesOnlyKnownOnes) {
  // One known and one unknown name: the command succeeds because at least one key parses. The
  // spaces around Foo must survive, since names are kept as sent.
  auto reply = invoke("set_hotkey_config", {{"description", "RC + Foo"}, {"keys", {"Right Command", " Foo "}}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(invoke("get_hotkey_config")->dump(), R"({"description":"RC + Foo","keys":["Right Command"," Foo "]})");
  EXPECT_EQ(config_->get().parsed_keys, std::vector{KeyCode::named(N::RightCommand)});
  // The second space after the colon belongs to the name " Foo ", which is logged untrimmed.
  EXPECT_EQ(testing_support::texts(logs_, spdlog::level::warn, "app_lib::hotkey"), std::vector<std::string>{"⚠️ Unknown key name:  Foo "});
  auto info = testing_support::texts(logs_, spdlog::level::info, "app_lib::hotkey");
  ASSERT_GE(info.size(), 2u);
  EXPECT_EQ(info[0], R"(🔵 set_hotkey_config command called: RC + Foo - ["Right Command", " Foo "])");
  // The count is of parsed keys, not of names sent: two names arrived and one was understood.
  EXPECT_EQ(info[1], "✓ Hotkey configuration updated with 1 keys");
}

// "Saved" means stored: a later start finds the hotkey, exactly as it was sent.
TEST_F(HotkeyCommands, TheSavedHotkeyIsStoredAndRestoredAtTheNextStart) {
  EXPECT_EQ(stored(), std::nullopt);
  ASSERT_TRUE(invoke("set_hotkey_config", {{"description", "Left Control + Alt"}, {"keys", {"Left Control", "Alt"}}}));
  EXPECT_EQ(stored(), R"({"description":"Left Control + Alt","keys":["Left Control","Alt"]})");

  // Stands for the next start: a new app with its own default configuration, sharing only the
  // stored settings. Whatever matches afterwards must have come through the database.
  host::fake::FakeApp restarted;
  auto config = std::make_shared<GlobalHotkeyConfig>();
  restarted.services().manage(config);
  restarted.services().manage(settings_);
  hotkey::restore_saved_hotkey(restarted);
  EXPECT_EQ(config->get().to_json(), config_->get().to_json());
  // The parsed keys are compared as well, because to_json() alone would not show that the restored
  // names were parsed again.
  EXPECT_EQ(config->get().parsed_keys, (std::vector{KeyCode::named(N::LeftControl), KeyCode::named(N::Option)}));
}

// A stored hotkey that cannot serve leaves the default in force and says why.
TEST_F(HotkeyCommands, ADamagedSavedHotkeyFallsBackToTheDefault) {
  // The cases go from broken syntax to wrong shape to wrong content. The last is well-formed, but
  // no name in it is a known key, so it fails with the same text as a live change would.
  const std::pair<std::string, std::string> cases[] = {
      {"{not json", "not JSON"},
      {"[]", "not an object"},
      {R"({"keys":["Alt"]})", "no description text"},
      {R"({"description":"X","keys":"Alt"})", "no list of keys"},
      {R"({"description":"X","keys":["Alt",3]})", "a key name is not text"},
      {R"({"description":"Hyper","keys":["Hyper"]})", "No valid keys provided"},
  };
  for (const auto& [text, why] : cases) {
    ASSERT_TRUE((*settings_->lock())->set_dictation_hotkey(text));
    // A new configuration for each case, so one that was wrongly applied cannot carry over into
    // the next.
    auto config = std::make_shared<GlobalHotkeyConfig>();
    host::fake::FakeApp restarted;
    restarted.services().manage(config);
    restarted.services().manage(settings_);
    hotkey::restore_saved_hotkey(restarted);
    EXPECT_EQ(config->get().to_json(), hotkey::HotkeyConfig::default_config().to_json()) << text;
    // The log capture spans the whole loop and the warnings pile up, so only the last one belongs
    // to this case.
    auto warnings = testing_support::texts(logs_, spdlog::level::warn, "app_lib::hotkey");
    ASSERT_FALSE(warnings.empty()) << text;
    EXPECT_TRUE(warnings.back().starts_with("⚠️ Saved hotkey is damaged (" + why)) << warnings.back();
    EXPECT_TRUE(warnings.back().ends_with("), using the default: Right Super + Alt")) << warnings.back();
  }
}

// A hotkey that cannot be stored is refused whole: the page must not say "saved".
TEST_F(HotkeyCommands, AHotkeyThatCannotBeStoredIsNotApplied) {
  // Done after the fixture has opened the database. The expected error shows that storing opens
  // the file again, so a folder in its place is enough to make the write fail.
  std::filesystem::remove(dir_ / "scrivlet.db");
  std::filesystem::create_directories(dir_ / "scrivlet.db");  // a folder where the file belongs
  auto reply = invoke("set_hotkey_config", {{"description", "Alt"}, {"keys", {"Alt"}}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Failed to store the hotkey: Failed to open database");
  // The configuration in memory must still be the default, so it may change only once storing has
  // succeeded.
  EXPECT_EQ(config_->get().to_json(), hotkey::HotkeyConfig::default_config().to_json());
}

TEST_F(HotkeyCommands, LinuxAndMacNamesAreStoredAsSent) {
  // The same keys under both keyboards' names; each name is kept as the caller spelled it.
  ASSERT_TRUE(invoke("set_hotkey_config",
                     {{"description", "Left Super + Option"}, {"keys", {"Left Super", "Option"}}}));
  EXPECT_EQ(invoke("get_hotkey_config")->dump(),
            R"({"description":"Left Super + Option","keys":["Left Super","Option"]})");
  // "Left Super" gives the same key code as "Left Command", and "Option" the same as "Alt"; only
  // the spelling kept for display differs.
  EXPECT_EQ(config_->get().parsed_keys, (std::vector{KeyCode::named(N::LeftCommand), KeyCode::named(N::Option)}));
  ASSERT_TRUE(invoke("set_hotkey_config",
                     {{"description", "Right Command + Alt"}, {"keys", {"Right Command", "Alt"}}}));
  EXPECT_EQ(invoke("get_hotkey_config")->dump(),
            R"({"description":"Right Command + Alt","keys":["Right Command","Alt"]})");
  // "Right Command" + "Alt" equals the default in parsed keys, although the default spells its
  // first key "Right Super".
  EXPECT_EQ(config_->get().parsed_keys, hotkey::HotkeyConfig::default_config().parsed_keys);
}

TEST_F(HotkeyCommands, DuplicatesAndEmptyDescriptionAreKept) {
  // "a" and "A" both parse to the letter a, and the list keeps both entries. An empty description
  // is accepted, while a missing one is refused in the next test.
  ASSERT_TRUE(invoke("set_hotkey_config", {{"description", ""}, {"keys", {"a", "A"}}}));
  EXPECT_EQ(invoke("get_hotkey_description"), ipc::Json(""));
  EXPECT_EQ(config_->get().parsed_keys, (std::vector{KeyCode::letter('a'), KeyCode::letter('a')}));
}

TEST_F(HotkeyCommands, RejectedChangesLeaveTheConfigurationAlone) {
  // Starts from a configuration other than the default, so a refused change that reset it to the
  // default would be noticed too.
  ASSERT_TRUE(invoke("set_hotkey_config", {{"description", "Ctrl+A"}, {"keys", {"ctrl", "a"}}}));
  const auto before = invoke("get_hotkey_config")->dump();

  struct Case {
    ipc::Json args;
    std::string error;
  };
  // The first two reach the key check, with an empty list and a name that does not parse. The
  // others have a missing or wrongly typed argument. An empty error means that only the refusal is
  // checked, not its text.
  const Case cases[] = {
      {{{"description", "none"}, {"keys", ipc::Json::array()}}, "No valid keys provided"},
      {{{"description", "enter"}, {"keys", {"Enter"}}}, "No valid keys provided"},
      {{{"description", "x"}},
       "invalid args `keys` for command `set_hotkey_config`: command set_hotkey_config missing required key keys"},
      {{{"description", "x"}, {"keys", {"a", 1}}}, ""},  // wrong element kind: table rejects
      {{{"keys", {"a"}}}, ""},
  };
  for (const auto& c : cases) {
    auto reply = invoke("set_hotkey_config", c.args);
    ASSERT_FALSE(reply) << c.args.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(reply.error(), c.error);
    }
    EXPECT_EQ(invoke("get_hotkey_config")->dump(), before) << c.args.dump();
  }
}

}  // namespace

namespace {

// The settings page's account of this desktop: each hotkey route with its trigger or why it does
// not work, the paste and the clipboard, what is not offered; a new hotkey reaches the routes.
TEST_F(HotkeyCommands, DesktopRoutesAreShownAndFollowTheHotkey) {
  auto routes = std::make_shared<host::DesktopRoutes>();
  routes->session = {.wayland = true, .desktop = host::DesktopSession::Desktop::sway, .name = "sway"};
  routes->unavailable = {"GlobalShortcuts portal: not offered"};
  routes->clipboard = {"Wayland data control", "", ""};
  app_.services().manage(routes);
  // Registered under the base type, because the service lookup goes by type and the code under
  // test asks for a host::Paster.
  app_.services().manage<host::Paster>(std::make_shared<host::ManualPaster>());
  auto hub = std::make_shared<hotkey::DictationHotkey>(app_);
  app_.services().manage(hub);
  auto route = std::make_shared<testing_support::ScriptedRoute>();
  // The route starts with the default's two keys. The hub must be managed before the next command,
  // which reaches the route through it.
  hub->start_routes({route}, config_->get().parsed_keys);

  ASSERT_TRUE(invoke("set_hotkey_config", {{"description", "Ctrl + A"}, {"keys", {"Ctrl", "a"}}}));
  EXPECT_EQ(route->bound, (std::vector{KeyCode::named(N::LeftControl), KeyCode::letter('a')}));
  // One key is too few for the scripted route, so its rebind fails. The command still succeeds:
  // the hotkey is stored and in force, and the failure appears only in the routes' report.
  ASSERT_TRUE(invoke("set_hotkey_config", {{"description", "A"}, {"keys", {"a"}}}));

  auto shown = invoke("get_dictation_routes");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["session"], "sway (Wayland)");
  // Three entries: the scripted route with its rebind error, the X11 key listener, and the toggle
  // command offered because no desktop route took the new keys.
  ASSERT_EQ((*shown)["hotkey"].size(), 3u);
  EXPECT_EQ((*shown)["hotkey"][0]["name"], "scripted");
  EXPECT_EQ((*shown)["hotkey"][0]["problem"], "a modifier-only combination cannot be bound");
  EXPECT_EQ((*shown)["hotkey"][1]["name"], "X11 key listener");
  // No desktop route works: the page says which command to bind.
  EXPECT_EQ((*shown)["hotkey"][2]["trigger"], "scrivlet --dictation toggle");
  EXPECT_EQ((*shown)["paste"]["name"], "none");
  EXPECT_EQ((*shown)["paste"]["advice"], "The text is left on the clipboard: press Ctrl+V to paste it.");
  EXPECT_EQ((*shown)["clipboard"]["name"], "Wayland data control");
  EXPECT_EQ((*shown)["unavailable"], ipc::Json({"GlobalShortcuts portal: not offered"}));
  // The new keys could not be bound: the page says which keys still work in Wayland windows.
  EXPECT_EQ((*shown)["hotkey_note"]["desktop"],
            "In Wayland windows the scripted Super+Alt+Space is still in force: a modifier-only combination cannot be bound");
  hub->stop_routes();
}

// What the Keyboard Shortcut group says on each desktop: a hold from anywhere where the keys are
// seen or follow the hotkey, the desktop's own shortcut where the desktop keeps it, the toggle
// command where only X11 windows see the keys.
TEST_F(HotkeyCommands, TheHotkeyNoteTellsWhatThisDesktopDoes) {
  struct Case {
    const char* desktop;
    bool wayland;
    // Three states: nullopt starts no route, an empty text starts one that works, and any other
    // text is the error with which the route's start fails.
    std::optional<std::string> failure;  // nullopt: no desktop route at all
    std::string trigger, changed_in;
    std::string use, desktop_note, saved;  // what each text contains
  };
  const std::string anywhere = "start dictation from anywhere. Press and hold";
  const std::string now = "Hotkey saved! Changes take effect immediately.";
  // The texts depend on who owns the keys. With changed_in set the desktop keeps its own shortcut,
  // so "saved" is limited to windows of X11 programs. With a working route and no changed_in, as
  // on sway, the change takes effect at once, as it does on X11.
  const Case cases[] = {
      {"X11", false, std::nullopt, "", "", anywhere, "", now},
      {"sway", true, "", "Mod4+Mod1+space", "", anywhere, "In Wayland windows: scripted Mod4+Mod1+space.", now},
      {"KDE", true, "", "Meta+Alt+Space", "System Settings → Shortcuts", anywhere,
       "shortcut Meta+Alt+Space is in force. The desktop keeps it: change it in System Settings → Shortcuts.",
       "Hotkey saved for windows of X11 programs. In Wayland windows the desktop's shortcut Meta+Alt+Space"},
      {"KDE, no keys assigned", true, "", "", "System Settings → Shortcuts", anywhere,
       "no keys are assigned to it yet: assign them in System Settings → Shortcuts.", "Hotkey saved for windows of X11"},
      {"GNOME 43", true, std::nullopt, "", "", "Press and hold this shortcut in windows of X11 programs",
       "", "In other windows press a keyboard shortcut of the desktop that runs \"scrivlet --dictation toggle\""},
      {"sway, modifiers only", true, "sway cannot bind modifiers alone", "", "",
       "again to stop", "Not working in Wayland windows: sway cannot bind modifiers alone", "works in windows of X11 programs"},
  };
  for (const auto& c : cases) {
    auto routes = std::make_shared<host::DesktopRoutes>();
    routes->session.wayland = c.wayland;
    // One app serves all the cases, so the routes and the hub of the previous case are replaced
    // here, not managed a second time.
    app_.services().replace(routes);
    auto hub = std::make_shared<hotkey::DictationHotkey>(app_);
    app_.services().replace(hub);
    auto route = std::make_shared<testing_support::ScriptedRoute>(c.failure.value_or(""));
    route->trigger = c.trigger;
    route->changed_in = c.changed_in;
    // Without a route the hub is registered but never started, which is the state of a desktop
    // that offers none.
    if (c.failure) hub->start_routes({route}, config_->get().parsed_keys);

    auto shown = invoke("get_dictation_routes");
    ASSERT_TRUE(shown) << shown.error();
    const auto& note = (*shown)["hotkey_note"];
    EXPECT_NE(note["use"].get<std::string>().find(c.use), std::string::npos) << c.desktop << ": " << note["use"];
    // Needs its own branch: a search for an empty text succeeds in any string, so an unwanted note
    // would go unnoticed.
    if (c.desktop_note.empty()) EXPECT_EQ(note["desktop"], "") << c.desktop;
    else EXPECT_NE(note["desktop"].get<std::string>().find(c.desktop_note), std::string::npos) << c.desktop << ": " << note["desktop"];
    EXPECT_NE(note["saved"].get<std::string>().find(c.saved), std::string::npos) << c.desktop << ": " << note["saved"];
    // Stops this case's route before the next turn puts another hub in its place.
    hub->stop_routes();
  }
}

}  // namespace
