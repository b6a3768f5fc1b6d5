/*
 * Exercises the file helpers on real temporary folders: checking names, listing, finding a free
 * name, writing under a free name, and turning path bytes into text. Finding a name creates
 * nothing, while write_unique_file() must also cope with names that are taken by links or by other
 * threads. Many cases are file names at the edge of a rule, so the expected names serve as its
 * definition.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "tests/support/temp_dir.hpp"
#include "utils/file_utils.hpp"
#include "utils/path_text.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;
using testing::UnorderedElementsAre;
using utils::FileUtils;

namespace {

TEST(FileUtilsPlainName, AcceptsOnlyNamesThatStayInTheirFolder) {
  for (std::string_view good : {"a.md", ".env", "..x", "a b", "x."}) EXPECT_TRUE(utils::is_plain_file_name(good)) << good;
  using namespace std::string_view_literals;
  // The sv literals keep the full length, so the name with a zero byte arrives whole. As a plain C
  // string it would end after "a" and pass as a good name.
  for (std::string_view bad : {""sv, "."sv, ".."sv, "../x.md"sv, "/etc/passwd"sv, "a/b"sv, "a\0b"sv})
    EXPECT_FALSE(utils::is_plain_file_name(bad)) << bad;
}

TEST(FileUtilsList, MissingFolderListsEmpty) {
  TempDir dir;
  // A folder that doesn't exist is an empty list and not an error.
  auto names = FileUtils::list_files_in_dir(dir / "missing");
  ASSERT_TRUE(names) << names.error();
  EXPECT_TRUE(names->empty());
}

TEST(FileUtilsList, KeepsRegularUtf8FilesMatchingTheSuffixExactly) {
  TempDir dir;
  // The suffix is compared with case and only at the end, so "a.MD" and "a.md.bak" don't match,
  // while ".md" does although nothing precedes it.
  for (auto name : {"a.md", ".md", "a.MD", "a.md.bak", ".hidden", "plain"}) write_file(dir / name, "x");
  // The byte 0xff can't occur in UTF-8, so this name must be missing from both lists. The folder
  // and the link below match the suffix but aren't regular files.
  write_file(dir / "bad\xff.md", "x");
  fs::create_directory(dir / "sub.md");
  fs::create_symlink(dir / "a.md", dir / "link.md");

  auto md = FileUtils::list_files_in_dir(dir.path(), ".md");
  ASSERT_TRUE(md) << md.error();
  EXPECT_THAT(*md, UnorderedElementsAre("a.md", ".md"));

  auto all = FileUtils::list_files_in_dir(dir.path());
  ASSERT_TRUE(all) << all.error();
  EXPECT_THAT(*all, UnorderedElementsAre("a.md", ".md", "a.MD", "a.md.bak", ".hidden", "plain"));
}

TEST(FileUtilsList, UnreadableFolderFailsWithTheSystemText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir dir;
  fs::create_directory(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::none);
  auto names = FileUtils::list_files_in_dir(dir / "locked");
  // Restored before the checks, since a failed ASSERT leaves the test at once and the folder still
  // has to be deleted.
  fs::permissions(dir / "locked", fs::perms::owner_all);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error(), "Permission denied");
}

TEST(FileUtilsUniqueName, CountsUpFromTheWantedNamesStemAndExtension) {
  struct Case {
    std::vector<std::string> existing;
    std::string wanted;
    std::string expected;
  };
  // The number goes before the last dot, so "archive.tar.gz" becomes "archive.tar-1.gz". A dot at
  // the very start doesn't begin an extension: ".env" gives ".env-1". An empty extension loses its
  // dot, as in "memo-1", and "..x" splits into "." and "x". An existing "memo-1.wav" doesn't
  // matter while "memo.wav" is free.
  const Case cases[] = {
      {{}, "memo.wav", "memo.wav"},
      {{"memo.wav"}, "memo.wav", "memo-1.wav"},
      {{"memo.wav", "memo-1.wav"}, "memo.wav", "memo-2.wav"},
      {{"memo-1.wav"}, "memo.wav", "memo.wav"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar-1.gz"},
      {{".env"}, ".env", ".env-1"},
      {{"notes"}, "notes", "notes-1"},
      {{"memo."}, "memo.", "memo-1"},
      {{"..x"}, "..x", ".-1.x"},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps the files of earlier cases from counting as taken.
    TempDir dir;
    for (const auto& name : c.existing) write_file(dir / name, "");
    auto result = FileUtils::generate_unique_filename(dir.path(), c.wanted);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->first, c.expected) << c.wanted;
    EXPECT_EQ(result->second, dir / c.expected);
    EXPECT_FALSE(fs::exists(dir / c.expected)) << "nothing is created";
  }
}

TEST(FileUtilsUniqueName, FolderAndLinkTargetsCountAsTaken) {
  TempDir dir;
  fs::create_directory(dir / "memo.wav");
  write_file(dir / "target", "");
  fs::create_symlink(dir / "target", dir / "memo-1.wav");
  // The folder takes the plain name and the link takes number 1, so 2 is the first free one.
  EXPECT_EQ(FileUtils::generate_unique_filename(dir.path(), "memo.wav")->first, "memo-2.wav");
}

TEST(FileUtilsUniqueName, RefusesNamesThatLeaveTheFolder) {
  TempDir dir;
  for (std::string bad : {"../memo.wav", "/tmp/memo.wav", "..", ".", ""}) {
    auto result = FileUtils::generate_unique_filename(dir.path(), bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), "Invalid file name: " + bad);
  }
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  // Only a view of the characters; the text must live until the write is done.
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(FileUtilsWriteUnique, NeverWritesThroughALink) {
  TempDir dir;
  write_file(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", dir / "memo-1.wav");      // counts as taken
  fs::create_symlink(dir / "nowhere", dir / "memo-2.wav");     // dangling: looks free, is not
  write_file(dir / "memo.wav", "old");

  auto written = FileUtils::write_unique_file(dir.path(), "memo.wav", bytes_of("new"));
  ASSERT_TRUE(written) << written.error();
  // The file and the first link take two names, and creating number 2 must fail on the dangling
  // link instead of following it, which leaves 3.
  EXPECT_EQ(written->first, "memo-3.wav");
  EXPECT_EQ(testing_support::read_file(dir / "memo-3.wav"), "new");
  EXPECT_EQ(testing_support::read_file(dir / "victim"), "keep");
  EXPECT_EQ(testing_support::read_file(dir / "memo.wav"), "old");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(FileUtilsWriteUnique, NewFilesTakeTheProcessMask) {
  TempDir dir;
  // The expected mode is 0666 without the bits of the mask: 022 gives 0644 and 077 gives 0600.
  const std::pair<mode_t, mode_t> cases[] = {{022, 0644}, {077, 0600}, {0, 0666}};
  for (const auto& [mask, mode] : cases) {
    // The mask belongs to the whole process, so the old one is put back right after the write,
    // before a check can leave the test.
    const mode_t previous = ::umask(mask);
    auto written = FileUtils::write_unique_file(dir.path(), "memo.wav", bytes_of("x"));
    ::umask(previous);
    ASSERT_TRUE(written) << written.error();
    struct stat st {};
    ASSERT_EQ(::stat(written->second.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode) << std::oct << mask;
  }
}

TEST(FileUtilsWriteUnique, ConcurrentWritersGetFilesOfTheirOwn) {
  TempDir dir;
  constexpr int kWriters = 8;
  std::vector<std::future<std::string>> writers;
  for (int i = 0; i < kWriters; ++i) {
    // The async policy gives each writer a thread of its own. The number is captured by value
    // because the loop goes on changing `i`.
    writers.push_back(std::async(std::launch::async, [&dir, i] {
      std::string payload = "writer " + std::to_string(i);
      auto written = FileUtils::write_unique_file(dir.path(), "memo.wav", bytes_of(payload));
      // Reading the file back shows whether another writer's bytes ended up in it; a failed write
      // returns its error text instead of a name.
      return written ? testing_support::read_file(written->second) == payload ? written->first : "mixed" : written.error();
    }));
  }
  std::set<std::string> names;
  for (auto& w : writers) names.insert(w.get());
  // A set drops duplicates, so a size of 8 means that no two writers reported the same name.
  EXPECT_EQ(names.size(), size_t{kWriters});
  EXPECT_FALSE(names.contains("mixed"));
}

TEST(FileUtilsWriteUnique, RefusesABadNameBeforeWriting) {
  TempDir dir;
  auto written = FileUtils::write_unique_file(dir.path(), "../escape.wav", bytes_of("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Invalid file name: ../escape.wav");
  // Looks where the name would have led, one level above the folder, to show that nothing was
  // written there.
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.wav"));
}

TEST(FileUtilsPathText, ReplacesEachIllFormedSequenceOnce) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The bytes ef bf bd are the replacement character U+FFFD. A sequence that begins correctly but
  // is cut short gives one mark for all its bytes, whereas in the surrogate no two bytes begin a
  // valid character, so its three bytes give three marks.
  const Case cases[] = {
      {"/home/ana/Documents", "/home/ana/Documents"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xffz", "a\xef\xbf\xbdz"},
      {"a\xe2\x82z", "a\xef\xbf\xbdz"},              // truncated three-byte sequence: one mark
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: each byte
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::path_text(c.bytes), c.text);
}

}  // namespace
