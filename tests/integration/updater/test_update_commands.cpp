// The update commands against a local HTTPS server that serves a release manifest and a signed
// program file; installation goes into a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "host/fake/fake_app.hpp"
#include "ipc/command_table.hpp"
#include "tests/integration/models/https_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/invoke.hpp"
#include "tests/unit/updater/support/minisign_signer.hpp"
#include "updater/commands.hpp"
#include "updater/manifest.hpp"
#include "updater/updater.hpp"

namespace fs = std::filesystem;
using ipc::Json;

namespace {

// Runs the updater's commands by name through a command table and judges them by their replies,
// progress events, log lines and what ends up in the install folder. A test usually publishes a
// release into the folder the local server serves from, may alter the shared settings or overwrite
// the manifest, and then invokes a command. The order matters: a command sees whatever manifest,
// program and settings are in place when it runs. The fixture holds the server, signing key, app
// and command table, so tests differ mainly in the release they publish.
constexpr const char* kProgress = "update-download-progress";
constexpr const char* kTarget = "app_lib::updater::commands";

// restart() is declared noreturn, so this override may not simply return. It records the call and
// throws, which leaves the test process alive to look at the flag. The flag is atomic because the
// restart command is registered as a task, and may set it from a thread other than the test's.
class RestartingApp : public host::fake::FakeApp {
 public:
  [[noreturn]] void restart() override {
    restarted = true;
    throw std::runtime_error("restarted");
  }
  std::atomic<bool> restarted = false;
};

struct Folder {
  Folder() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
    // and not a literal.
    std::string pattern = (fs::temp_directory_path() / "scrivlet-update-XXXXXX").string();
    path = mkdtemp(pattern.data());
    fs::create_directories(path / "served");
    fs::create_directories(path / "install");
  }
  // Takes the served files and the installed program with it, so nothing outlives the fixture.
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

// The stream is a temporary, so it is flushed and closed before the function returns and the
// server can read the whole file at once. An existing file is truncated, which lets a test publish
// repeatedly.
void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
// A file that cannot be opened reads as an empty string, so a missing program shows up as a failed
// comparison and not as an exception.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UpdateCommandsTest : public ::testing::Test {
 protected:
  UpdateCommandsTest() {
    write(installed, "old program");
    // A mode that differs from what a newly created file usually gets, so the install test can
    // tell whether the old program's permissions were carried over to the new one.
    fs::permissions(installed, fs::perms(0750));
    // The manifest is fetched through the "len" path here, whatever mode a release asks for; that
    // mode only goes into the program's address in publish().
    settings->endpoint = server.base("len") + "/latest.json";
    settings->public_key = key.public_key_file();
    settings->ca_file = test_support::HttpsServer::certificate().cert.string();
    settings->install_path = installed;
    app.services().manage(settings);
    updater::register_updater_commands(table);
  }

  // The defaults describe a release that installs: newer than the running 0.8.2 and correctly
  // signed. A test overrides just the field it is about. The program is 100,011 bytes long, a size
  // the download limit test relies on.
  struct Release {
    std::string version = "0.9.0";
    std::string program = std::string(100'000, 'p') + "new program";
    std::string mode = "len";  // how the server delivers the program (see https_server.py)
    std::optional<std::string> signature;  // default: a good signature of `program`
    Json extra = Json::object();           // notes, pub_date
  };
  // Our releases' trusted comment: minisign's default tokens and the version.
  static test_support::MinisignKey::Options signed_as(const std::string& version) {
    return {.trusted_comment = "timestamp:1700000000\tfile:scrivlet\tversion:" + version};
  }
  // Writes the program and a manifest with a single platform entry, the one for the current
  // target. Without an explicit signature it signs the program with the fixture's key and puts the
  // release's own version in the trusted comment, so the signature and the manifest agree.
  void publish(const Release& release) {
    write(folder.path / "served" / "scrivlet-new", release.program);
    Json manifest = {{"version", release.version}};
    manifest.update(release.extra);
    manifest["platforms"][std::string(updater::current_target())] = {
        {"url", server.base(release.mode) + "/scrivlet-new"},
        {"signature", release.signature.value_or(key.sign(release.program, signed_as(release.version)))}};
    write(folder.path / "served" / "latest.json", manifest.dump());
  }

  ipc::Reply invoke(const std::string& name) { return testing_support::invoke(table, app, runtime, name); }

  // Percentages in the order they were emitted. Events accumulate over the whole test, so an empty
  // result means no command so far has reported progress.
  std::vector<uint32_t> progress() const {
    std::vector<uint32_t> out;
    for (const auto& e : app.events())
      if (e.name == kProgress) out.push_back(e.payload.get<uint32_t>());
    return out;
  }
  // Keeps only lines logged under the commands' own target, so the exact list comparisons are not
  // upset by logging from elsewhere.
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& line : logs.lines())
      if (line.target == kTarget) out.push_back(line.text);
    return out;
  }
  // The installed program is untouched and no temporary file is left beside it.
  void expect_nothing_installed() {
    EXPECT_EQ(read(installed), "old program");
    // The one entry allowed is the program itself; a leftover temporary file would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(installed.parent_path()), {}), 1);
  }
  // Tells whether the program was asked for, not whether it arrived: a truncated or redirected
  // download counts as well.
  bool artefact_requested() {
    for (const auto& path : server.requests())
      if (path.ends_with("/scrivlet-new")) return true;
    return false;
  }

  // Declaration order matters from here on. The install path and the server are built from the
  // folder, and the table from the runtime; destruction runs in reverse, so the server is gone
  // before its folder is deleted.
  testing_support::LogCapture logs;
  Folder folder;
  fs::path installed = folder.path / "install" / "scrivlet";
  test_support::HttpsServer server{folder.path / "served"};
  test_support::MinisignKey key;
  // The app manages this same object, so a test can change a field between two commands and the
  // next command works with the new value.
  std::shared_ptr<updater::UpdaterSettings> settings = std::make_shared<updater::UpdaterSettings>();
  RestartingApp app;
  ipc::TaskRuntime runtime;
  ipc::CommandTable table{runtime};
};

TEST_F(UpdateCommandsTest, RunAsTheTableSays) {
  using Kind = ipc::CommandTable::Kind;
  EXPECT_EQ(table.kind_of("get_app_version"), Kind::quick);
  for (const char* name : {"check_for_updates", "download_and_install_update", "restart_application"})
    EXPECT_EQ(table.kind_of(name), Kind::task) << name;
  // One quick command and three tasks make four, so a command added without being listed here
  // fails the test.
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(invoke("get_app_version").value(), "0.8.2");
}

TEST_F(UpdateCommandsTest, UpToDateWhenTheManifestIsNotNewer) {
  // Four ways of not being newer than 0.8.2: the same version, the same with build metadata (which
  // does not count in precedence), an older one with a leading "v", and a pre-release, which sorts
  // before its final version.
  for (const char* version : {"0.8.2", "0.8.2+other.build", "v0.8.1", "0.8.2-rc.1"}) {
    publish({.version = version});
    EXPECT_EQ(invoke("check_for_updates").value(), Json({{"status", "upToDate"}, {"current_version", "0.8.2"}}))
        << version;
  }
  // The manifest still offers 0.8.2-rc.1 from the last round. The download command does its own
  // version check and stops before asking for the program.
  EXPECT_EQ(invoke("download_and_install_update").error(), "No update available");
  EXPECT_FALSE(artefact_requested());
  EXPECT_TRUE(progress().empty());
  expect_nothing_installed();
  EXPECT_TRUE(logs.contains("✅ App is up to date: 0.8.2"));
}

TEST_F(UpdateCommandsTest, AnAvailableUpdateCarriesNotesAndDate) {
  // The leading "v" is dropped in the reply, and the date is reformatted with its own offset kept,
  // not converted to UTC: 17:30:12.25 stays as it is and -05:00 becomes -05:00:00.
  publish({.version = "v0.9.0-beta.2",
           .extra = {{"notes", "Faster start"}, {"pub_date", "2024-01-15T17:30:12.25-05:00"}}});
  auto reply = invoke("check_for_updates");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"status":"available","info":{"version":"0.9.0-beta.2","current_version":"0.8.2",)"
                           R"("body":"Faster start","date":"2024-01-15 17:30:12.25 -05:00:00"}})");
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"🔄 Checking for updates...",
                                                   "✅ Update available: 0.9.0-beta.2 (current: 0.8.2)"}));

  // Without notes and a date, the reply still has both keys, set to null.
  publish({.version = "0.9.0"});
  EXPECT_EQ(invoke("check_for_updates")->dump(), R"({"status":"available","info":{"version":"0.9.0",)"
                                                 R"("current_version":"0.8.2","body":null,"date":null}})");
  EXPECT_FALSE(artefact_requested());
}

TEST_F(UpdateCommandsTest, InstallsAVerifiedUpdateWithProgressEndingAt100) {
  Release release{.mode = "slow"};
  publish(release);
  auto reply = invoke("download_and_install_update");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json(nullptr));
  EXPECT_EQ(read(installed), release.program);
  EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(std::distance(fs::directory_iterator(installed.parent_path()), {}), 1);

  auto percents = progress();
  // At least two events, the first below 100, prove that progress was reported during the transfer
  // and not just once at its end. The sort check lets a percentage repeat but never fall.
  ASSERT_GE(percents.size(), 2u);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_LT(percents.front(), 100u);
  EXPECT_EQ(percents.back(), 100u);
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"⬇️ Starting update download and installation...",
                                                   "📦 Downloading update version: 0.9.0",
                                                   "✅ Download finished, installing...",
                                                   "✅ Update installed successfully"}));
}

TEST_F(UpdateCommandsTest, WithoutAnnouncedLengthInstallsWithoutProgress) {
  Release release{.mode = "nolen"};
  publish(release);
  auto reply = invoke("download_and_install_update");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(read(installed), release.program);
  // With no total there is nothing to take a percentage of, so not even a final 100 is sent.
  EXPECT_TRUE(progress().empty());
}

TEST_F(UpdateCommandsTest, RefusedDownloadsInstallNothing) {
  test_support::MinisignKey stranger;
  // The same bytes publish() will serve by default, so the signatures made in the table fail only
  // for the reason each case names.
  const std::string program = Release{}.program;
  const std::string cause = "Failed to download/install update: ";
  // Errors are compared by their start because some end in text that varies, such as a key or a
  // port. The downloaded flag means the program was requested. It is false only for the foreign
  // key, which is recognised from the signature before any download.
  struct Case {
    const char* what;
    Release release;
    std::string error_start;
    bool downloaded;
  };
  const Case cases[] = {
      {"bad signature", {.signature = key.sign(program + "x", signed_as("0.9.0"))},
       cause + "the update's signature does not match its contents", true},
      {"tampered comment", {.signature = key.sign(program, {.trusted_comment = "version:0.9.0", .tamper_comment = true})},
       cause + "the update signature's trusted comment does not verify", true},
      {"another key", {.signature = stranger.sign(program, signed_as("0.9.0"))},
       cause + "the update was signed with key ", false},
      // A genuine artefact of an older release offered as a newer one.
      {"older release", {.signature = key.sign(program, signed_as("0.8.1"))},
       cause + "the update's signature is for version 0.8.1, not 0.9.0", true},
      {"pre-release", {.signature = key.sign(program, signed_as("0.9.0-rc.1"))},
       cause + "the update's signature is for version 0.9.0-rc.1, not 0.9.0", true},
      {"no version", {.signature = key.sign(program)}, cause + "the update's signature names no version", true},
      {"truncated", {.mode = "abort"}, cause + "request to https://127.0.0.1:", true},
      // The redirect is asked for; its plain-HTTP target is not.
      {"plain HTTP redirect", {.mode = "tohttp"},
       cause + "request to " + server.base("tohttp") + "/scrivlet-new failed: Protocol \"http\" not supported", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the record of requests between rounds; otherwise the foreign key case would find the
    // program requests of the cases before it.
    fs::remove(folder.path / "served" / "requests.log");
    publish(c.release);
    auto reply = invoke("download_and_install_update");
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with(c.error_start)) << reply.error();
    EXPECT_EQ(artefact_requested(), c.downloaded);
    expect_nothing_installed();
  }
  // Only a complete download reaches the signature check.
  EXPECT_EQ(logs.count("✅ Download finished, installing..."), 5u);
  EXPECT_FALSE(logs.contains("✅ Update installed successfully"));
}

// A server that drips the program or never ends it: the download fails soon and bounded, and
// nothing is installed or left beside the program.
TEST_F(UpdateCommandsTest, DripsAndEndlessDownloadsAreCutOff) {
  settings->stall_s = 2;
  settings->max_download_bytes = 1 << 20;
  const std::string cause = "Failed to download/install update: ";
  // Each mode runs into a different limit: the drip into the two-second stall setting, the endless
  // body into the cap of 1 << 20, or 1,048,576 bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"drip", "Operation too slow"},
      {"endless", "the update is larger than 1048576 bytes"},
  };
  for (const auto& [mode, error] : cases) {
    SCOPED_TRACE(mode);
    publish({.mode = mode});
    auto reply = invoke("download_and_install_update");
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with(cause)) << reply.error();
    EXPECT_NE(reply.error().find(error), std::string::npos) << reply.error();
    expect_nothing_installed();
  }
  // An announced length over the cap is refused before anything is written.
  settings->max_download_bytes = 50'000;
  // The default program's 100,011 bytes fit under the earlier cap but not under 50,000.
  publish({});
  EXPECT_EQ(invoke("download_and_install_update").error(), cause + "the update is larger than 50000 bytes");
  expect_nothing_installed();
  EXPECT_EQ(updater::UpdaterSettings{}.max_download_bytes, 512u << 20);
}

TEST_F(UpdateCommandsTest, ServerFailuresAreReportedWithTheirCause) {
  publish({});
  settings->endpoint = server.base("len") + "/missing.json";
  const std::string missing = "the server answered " + settings->endpoint + " with HTTP status 404";
  EXPECT_EQ(invoke("check_for_updates").error(), "Failed to check for updates: " + missing);
  EXPECT_TRUE(logs.contains("❌ Failed to check for updates: " + missing));
  // The download command checks for an update first, so a failure at that stage carries the
  // check's prefix and not the download's.
  EXPECT_EQ(invoke("download_and_install_update").error(), "Failed to check for updates: " + missing);

  settings->endpoint = server.base("tohttp") + "/latest.json";
  auto redirected = invoke("check_for_updates");
  EXPECT_TRUE(redirected.error().starts_with("Failed to check for updates: request to " + settings->endpoint))
      << redirected.error();

  settings->endpoint = server.base("len") + "/latest.json";
  write(folder.path / "served" / "latest.json", "<html>maintenance</html>");
  EXPECT_EQ(invoke("check_for_updates").error(), "Failed to check for updates: the update manifest is not valid JSON");

  // The manifest stays valid and its signature comes from the right key for the right version, so
  // the command gets as far as requesting the program, and the 404 is what ends it.
  fs::remove(folder.path / "served" / "scrivlet-new");
  Json manifest = {{"version", "1.0.0"}, {"platforms", {{std::string(updater::current_target()),
                                                           {{"url", server.base("len") + "/scrivlet-new"},
                                                            {"signature", key.sign("x", signed_as("1.0.0"))}}}}}};
  write(folder.path / "served" / "latest.json", manifest.dump());
  EXPECT_EQ(invoke("download_and_install_update").error(),
            "Failed to download/install update: the server answered " + server.base("len") +
                "/scrivlet-new with HTTP status 404");
  expect_nothing_installed();
  EXPECT_TRUE(progress().empty());
}

TEST_F(UpdateCommandsTest, UnusableReleasesFailTheCheck) {
  Json manifest = {{"version", "1.0.0"}, {"platforms", {{"other-os", {{"url", "https://x"}, {"signature", "c2ln"}}}}}};
  write(folder.path / "served" / "latest.json", manifest.dump());
  EXPECT_EQ(invoke("check_for_updates").error(),
            std::string("Failed to check for updates: the update manifest has no release for platform \"") +
                std::string(updater::current_target()) + "\"");

  // Now the platform is found but its address is plain HTTP. The check itself refuses it, so such
  // a release is never reported as available.
  manifest["platforms"][std::string(updater::current_target())] = {{"url", "http://127.0.0.1:1/scrivlet-new"},
                                                                   {"signature", "c2ln"}};
  write(folder.path / "served" / "latest.json", manifest.dump());
  EXPECT_EQ(invoke("check_for_updates").error(),
            "Failed to check for updates: the update address \"http://127.0.0.1:1/scrivlet-new\" is not an HTTPS address");
}

TEST_F(UpdateCommandsTest, AnUnusableUpdaterIsNotAvailable) {
  settings->endpoint = "http://127.0.0.1:1/latest.json";
  const std::string cause = "the update endpoint \"http://127.0.0.1:1/latest.json\" is not an HTTPS address";
  EXPECT_EQ(invoke("check_for_updates").error(), "Updater not available: " + cause);
  EXPECT_TRUE(logs.contains("❌ Failed to get updater: " + cause));
  // The same cause without the "Updater not available" prefix, which only the check command adds.
  EXPECT_EQ(invoke("download_and_install_update").error(), cause);

  settings->endpoint = server.base("len") + "/latest.json";
  settings->public_key = "not a key";
  EXPECT_EQ(invoke("check_for_updates").error(), "Updater not available: the update public key is not valid base64");

  // An app that was never given updater settings, run through the same table and runtime.
  host::fake::FakeApp unconfigured;
  EXPECT_EQ(testing_support::invoke(table, unconfigured, runtime, "check_for_updates").error(),
            "Updater not available: the updater is not configured");
  EXPECT_EQ(testing_support::invoke(table, unconfigured, runtime, "download_and_install_update").error(),
            "the updater is not configured");
  // Bad settings are noticed before anything is sent; even the unusable key, paired with a working
  // endpoint, causes no request.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateCommandsTest, ChecksInQuickSuccessionAreAnsweredIndependently) {
  publish({.version = "0.9.0"});
  constexpr int kChecks = 4;
  // Sized once and never resized, because the reply callbacks hold references to its elements. A
  // second reply to the same check would make set_value throw.
  std::vector<std::promise<ipc::Reply>> answers(kChecks);
  for (auto& answer : answers)
    ipc::dispatch_or_reject(table, {"check_for_updates", Json::object(), false, "main",
                                    [&answer](ipc::Reply r) { answer.set_value(std::move(r)); }},
                            app);
  for (auto& answer : answers) {
    auto reply = answer.get_future().get();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["info"]["version"], "0.9.0");
  }
  // A reply can arrive before its task has fully finished, so the log lines are counted once the
  // runtime is idle.
  runtime.wait_idle();
  EXPECT_EQ(logs.count("✅ Update available: 0.9.0 (current: 0.8.2)"), size_t(kChecks));
}

TEST_F(UpdateCommandsTest, RestartLogsThenRestartsTheProgram) {
  invoke("restart_application");
  EXPECT_TRUE(app.restarted);
  // The line is there although restart() threw, so it was logged before the restart, and nothing
  // was logged under this target afterwards.
  EXPECT_EQ(log_texts(), std::vector<std::string>{"🔄 Restarting application..."});
}

}  // namespace
