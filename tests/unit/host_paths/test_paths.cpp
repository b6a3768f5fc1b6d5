// Where the program finds its resources, by where its executable lies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "host/paths.hpp"

namespace fs = std::filesystem;

namespace {

// Replaces only the executable's directory, so resource_dir() runs its real rules for a program
// that seems to lie elsewhere.
class PathsAt : public host::Paths {
 public:
  explicit PathsAt(fs::path exe_dir) : exe_dir_(std::move(exe_dir)) {}
  std::expected<fs::path, std::string> executable_dir() const override { return exe_dir_; }

 private:
  fs::path exe_dir_;
};

class ResourceDir : public testing::Test {
 protected:
  void SetUp() override {
    // The variable comes before the rules based on the executable's place, so a value from the
    // developer's shell would decide the results of the tests below.
    unsetenv("SCRIVLET_RESOURCE_DIR");
    // The process id keeps test programs running at the same time out of each other's directories.
    // Only bin is created; a test that wants resources adds share itself.
    prefix = fs::temp_directory_path() / ("scrivlet-paths-" + std::to_string(getpid()));
    fs::create_directories(prefix / "bin");
  }
  void TearDown() override { fs::remove_all(prefix); }
  fs::path prefix;
};

TEST_F(ResourceDir, InstalledProgramUsesItsPrefix) {
  fs::create_directories(prefix / "share" / "scrivlet");
  EXPECT_EQ(PathsAt(prefix / "bin").resource_dir(), prefix / "share" / "scrivlet");
}

TEST_F(ResourceDir, InstalledProgramWithoutItsResourcesNeverFallsBackToTheClone) {
  auto got = PathsAt(prefix / "bin").resource_dir();
  // *got is evaluated only when the assertion fails, which is just when a value is there to print.
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_NE(got.error().find((prefix / "share" / "scrivlet").string()), std::string::npos)
      << got.error();
}

TEST_F(ResourceDir, ProgramInTheBuildTreeUsesTheClonesResources) {
  auto got = PathsAt(fs::path(SCRIVLET_BINARY_DIR) / "src" / "program").resource_dir();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, fs::path(SCRIVLET_SOURCE_DIR) / "resources");
}

TEST_F(ResourceDir, OverrideAndEnvironmentComeFirst) {
  setenv("SCRIVLET_RESOURCE_DIR", "/elsewhere", 1);
  EXPECT_EQ(PathsAt(prefix / "bin").resource_dir(), fs::path("/elsewhere"));
  unsetenv("SCRIVLET_RESOURCE_DIR");
  EXPECT_EQ(host::Paths({.resource_dir_override = "/given"}).resource_dir(), fs::path("/given"));
}

}  // namespace
