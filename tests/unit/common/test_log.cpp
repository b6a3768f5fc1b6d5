#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <vector>
#include <fstream>
#include <string>

#include "common/log.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Log, AValueCannotForgeOrFloodLines) {
  testing_support::LogCapture logs;
  auto log = common::logger("app_lib::hotkey");
  log->info("🔵 set_hotkey_config command called: {}", "Alt\n[2026-01-01][00:00:00][app_lib][info] forged");
  log->info("Model: {}", std::string(8 * 1024 * 1024, 'x'));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "🔵 set_hotkey_config command called: Alt\\n[2026-01-01][00:00:00][app_lib][info] forged");
  EXPECT_LT(lines[1].text.size(), 5000u);
  EXPECT_TRUE(lines[1].text.ends_with("… [cut: 8388615 bytes in all]")) << lines[1].text.substr(4000);
}

TEST(Log, TheFileRotatesAndKeepsAFewOldOnes) {
  const fs::path dir = fs::temp_directory_path() / ("log-rotation-" + std::to_string(getpid()));
  fs::remove_all(dir);
  ASSERT_TRUE(common::init_file_logging(dir, "scrivlet.log", {.max_bytes = 64 * 1024, .old_files = 2}));
  auto log = common::logger("app_lib::rotation");
  for (int i = 0; i < 2000; ++i) log->info("line {} {}", i, std::string(200, 'r'));

  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    ++files;
    EXPECT_LE(entry.file_size(), 64u * 1024) << entry.path();
  }
  EXPECT_EQ(files, 3u);  // the current file and two old ones
  EXPECT_TRUE(fs::exists(dir / "scrivlet.1.log"));
  std::ifstream current(dir / "scrivlet.log");
  std::string last, line;
  while (std::getline(current, line)) last = line;
  EXPECT_TRUE(last.find("line 1999 ") != std::string::npos) << last;
  fs::remove_all(dir);
}

// Lines of a log folder's current file.
std::vector<std::string> file_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct LogDir {
  fs::path path = fs::temp_directory_path() / ("log-" + std::to_string(getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  LogDir() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~LogDir() { fs::remove_all(path); }
};

// A FIFO must not stall start-up and a link must not carry our lines elsewhere: either is replaced.
TEST(Log, AFifoOrALinkAtTheFilesNameIsReplacedNotFollowed) {
  LogDir dir;
  const fs::path victim = dir.path / "victim";
  { std::ofstream(victim) << "keep\n"; }
  const std::pair<std::string, std::function<void(const fs::path&)>> cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"link", [&](const fs::path& p) { fs::create_symlink(victim, p); }},
  };
  for (const auto& [kind, plant] : cases) {
    const fs::path logs = dir.path / kind;
    fs::create_directories(logs);
    plant(logs / "scrivlet.log");
    auto opening = std::async(std::launch::async, [&] { return common::init_file_logging(logs, "scrivlet.log"); });
    if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      int unblock = ::open((logs / "scrivlet.log").c_str(), O_RDONLY | O_NONBLOCK);  // let the stuck writer go
      opening.wait();
      ::close(unblock);
      FAIL() << kind << ": opening the log file blocked";
    }
    auto opened = opening.get();
    ASSERT_TRUE(opened) << kind << ": " << opened.error();
    common::logger("app_lib::log_test")->info("after the {}", kind);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(logs / "scrivlet.log"))) << kind;
    const auto lines = file_lines(logs / "scrivlet.log");
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const auto& l) { return l.ends_with("after the " + kind); })) << kind;
  }
  EXPECT_EQ(file_lines(victim), std::vector<std::string>{"keep"});
}

// A flood of one warning keeps the earlier log in the file, and the file keeps the
// documented three old files when it does rotate.
TEST(Log, AFloodOfWarningsIsRateLimitedAndRotationKeepsThreeOldFiles) {
  LogDir dir;
  ASSERT_TRUE(common::init_file_logging(dir.path, "scrivlet.log"));
  auto log = common::logger("app_lib::flood_test");
  log->info("the line before the flood");
  for (int i = 0; i < 60000; ++i) log->warn("Refused a bridge message on window main that did not come from its own page");
  auto lines = file_lines(dir.path / "scrivlet.log");
  EXPECT_TRUE(lines.at(0).ends_with("the line before the flood"));
  EXPECT_LT(lines.size(), 100u);
  EXPECT_TRUE(fs::exists(dir.path / "scrivlet.log")) ;

  const std::string filler(1000, 'f');
  for (int i = 0; i < 25000; ++i) log->info("{} {}", i, filler);  // ~25 MB of distinct lines
  for (const char* old : {"scrivlet.1.log", "scrivlet.2.log", "scrivlet.3.log"})
    EXPECT_TRUE(fs::exists(dir.path / old)) << old;
  EXPECT_FALSE(fs::exists(dir.path / "scrivlet.4.log"));
}

}  // namespace
