/*
 * Checks that an update is written to a temporary file beside its target and reaches the target
 * only on commit. Each test starts in a new folder with an old "scrivlet" in it. Counting the
 * folder's entries afterwards shows whether a temporary file was left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "updater/install.hpp"

namespace fs = std::filesystem;
using updater::StagedFile;

namespace {

class StagedFileTest : public ::testing::Test {
 protected:
  StagedFileTest() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string and not a
    // constant.
    std::string pattern = (fs::temp_directory_path() / "scrivlet-updater-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    target = dir / "scrivlet";
    std::ofstream(target) << "old program";
    // Differs from the 0755 that a new file gets, so the commit test can tell kept permissions
    // from default ones.
    fs::permissions(target, fs::perms(0750));
  }
  ~StagedFileTest() override { fs::remove_all(dir); }

  std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Counts hidden names too, so a leftover file that starts with a dot is noticed.
  size_t entries() { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {})); }
  // Refers to the characters of `s` without copying them, so they must outlive the span.
  static std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

  fs::path dir;
  fs::path target;
};

TEST_F(StagedFileTest, CommitReplacesTheFileAndKeepsItsPermissions) {
  auto staged = StagedFile::create_beside(target).value();
  EXPECT_EQ(staged.temp_path().parent_path(), dir);
  ASSERT_TRUE(staged.write(bytes("new ")));
  ASSERT_TRUE(staged.write(bytes("program")));
  EXPECT_EQ(contents(target), "old program");  // untouched until the commit
  ASSERT_TRUE(staged.commit());
  EXPECT_EQ(contents(target), "new program");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(StagedFileTest, ANewFileBecomesExecutable) {
  // Nothing exists under this name, so there are no permissions to carry over.
  const fs::path fresh = dir / "fresh";
  auto staged = StagedFile::create_beside(fresh).value();
  ASSERT_TRUE(staged.write(bytes("x")));
  ASSERT_TRUE(staged.commit());
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms(0755));
}

TEST_F(StagedFileTest, DroppedWithoutCommitLeavesNothingBehind) {
  {
    // The inner block ends the object's life before the checks, so its destructor has to do the
    // removal.
    auto staged = StagedFile::create_beside(target).value();
    ASSERT_TRUE(staged.write(bytes("half a progr")));
    EXPECT_TRUE(fs::exists(staged.temp_path()));
  }
  EXPECT_EQ(contents(target), "old program");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(StagedFileTest, StaleUpdateFilesAreRemovedAndNothingElse) {
  const fs::path stale = dir / ".scrivlet.update-a1B2c3";  // as a kill mid-download leaves it
  std::ofstream(stale) << "half a program";
  // Four near misses: an ending of three characters instead of six, another program's name, no
  // leading dot, and an unrelated name. With the target that makes the five entries expected
  // below.
  for (const char* name : {".scrivlet.update-abc", ".other.update-abcdef", "scrivlet.update-abcdef", "notes"})
    std::ofstream(dir / name) << "keep";
  EXPECT_EQ(updater::remove_stale_staged_files(target), 1u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(contents(target), "old program");
  EXPECT_EQ(entries(), 5u);
}

TEST_F(StagedFileTest, AnUnwritableFolderFailsUpFront) {
  // The parent folder doesn't exist, so the failure must come at creation, before anything is
  // written.
  auto staged = StagedFile::create_beside(dir / "missing" / "scrivlet");
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().starts_with("cannot create the update file in ")) << staged.error();
}

}  // namespace
