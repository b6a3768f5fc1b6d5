/*
 * Unpacks archives built by make_zip and checks the files that appear and the kind of failure
 * reported. The fixture's unpack writes the archive, makes the target folder and runs extract_zip;
 * it does not clear the folder, so tests that unpack repeatedly remove it themselves when they
 * need a clean start. Tests that damage or shorten an archive write it and call extract_zip
 * directly. The full disk test extracts in a child process, whose exit code carries the result
 * back.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "models/zip_extract.hpp"
#include "tests/support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Each line takes 10 or 11 bytes, so the text has between 200,000 and 220,000: over the 100,000
// cap and under the 1,000,000 cap used below, and too big for a 64 KiB disk. The repetition makes
// it compress well.
std::string large_text() {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "weights " + std::to_string(i % 97) + "\n";
  return text;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  // The mask drops the file type but keeps setuid, setgid and sticky, so such a bit carried over
  // from the archive would show.
  return st.st_mode & 07777;
}

class ZipExtractTest : public ::testing::Test {
 protected:
  // Writes the archive beside an empty target folder and unpacks it there.
  std::expected<void, models::ZipFailure> unpack(const std::vector<test_zip::Entry>& entries,
                                                 uint64_t cap = models::kMaxUnpackedBytes) {
    write_file(archive, test_zip::make_zip(entries));
    fs::create_directories(into);
    return models::extract_zip(archive, into, cap);
  }
  TempDir dir;
  fs::path archive = dir / "enc.zip.tmp";
  fs::path into = dir / "staging";
};

TEST_F(ZipExtractTest, ReadsEveryCompressionMethod) {
  const std::string body = large_text();
  for (auto method : {test_zip::stored, test_zip::deflate, test_zip::bzip2, test_zip::zstd}) {
    SCOPED_TRACE(method);
    fs::remove_all(into);
    auto done = unpack({test_zip::folder("enc.mlmodelc/"),
                        {"enc.mlmodelc/weights/weight.bin", body, method},
                        {"enc.mlmodelc/model.mil", "program", method, 0100755}});
    ASSERT_TRUE(done) << done.error().cause;
    EXPECT_EQ(read_file(into / "enc.mlmodelc/weights/weight.bin"), body);
    EXPECT_EQ(read_file(into / "enc.mlmodelc/model.mil"), "program");
    EXPECT_EQ(mode_of(into / "enc.mlmodelc/model.mil"), 0755u);
  }
}

TEST_F(ZipExtractTest, MasksPermissionBits) {
  // Mode 04777 loses setuid and the write bits of group and others and becomes 0755; 0666 becomes
  // 0644. Folder mode 0500 gains owner write and ends as 0700, and the file listed after it must
  // still arrive inside.
  auto done = unpack({{"a/setuid", "x", test_zip::stored, 0104777},
                      {"a/world-writable", "x", test_zip::stored, 0100666},
                      {"locked/", "", test_zip::stored, 040500},
                      {"locked/inside", "x", test_zip::stored, 0100644}});
  ASSERT_TRUE(done) << done.error().cause;
  EXPECT_EQ(mode_of(into / "a/setuid"), 0755u);
  EXPECT_EQ(mode_of(into / "a/world-writable"), 0644u);
  // The owner keeps write access to folders, so the encoder can be moved and deleted.
  EXPECT_EQ(mode_of(into / "locked"), 0700u);
  EXPECT_EQ(read_file(into / "locked/inside"), "x");
}

TEST_F(ZipExtractTest, RefusesEntriesThatLeaveTheFolder) {
  struct Case {
    const char* what;
    std::vector<test_zip::Entry> entries;
  };
  // Outside the staging folder but inside the test's own folder, so an escaped file would be
  // noticed and still removed afterwards.
  const std::string outside = (dir / "escaped").string();
  const Case cases[] = {
      {"absolute name", {{outside, "x"}}},
      {"parent component", {{"../escaped", "x"}}},
      {"parent inside the name", {{"enc/../../escaped", "x"}}},
      {"symbolic link", {test_zip::link("enc/link", outside)}},
      {"link then write through it", {test_zip::link("enc", dir.path().string()), {"enc/escaped", "x"}}},
      {"encrypted entry", {{"enc/secret", "x", test_zip::stored, 0100644, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(into);
    auto done = unpack(c.entries);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, models::ZipError::extract) << done.error().cause;
    // A plain exists follows links and would miss one whose target is absent; symlink_status sees
    // the link itself.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "escaped")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(into / "enc/link")));
  }
}

TEST_F(ZipExtractTest, CapsTheUnpackedSize) {
  // 400 KB of text compresses to a few KB: the cap counts what is unpacked, not the archive.
  auto done = unpack({{"enc/a", large_text()}}, 100'000);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, models::ZipError::extract);
  EXPECT_TRUE(unpack({{"enc/a", large_text()}}, 1'000'000));
}

TEST_F(ZipExtractTest, CapsTheNumberOfEntries) {
  std::vector<test_zip::Entry> entries = {test_zip::folder("enc/")};
  // With the folder this makes 5000 entries.
  for (size_t i = 1; i < 5000; ++i) entries.push_back({"enc/e" + std::to_string(i), ""});
  auto done = unpack(entries);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, models::ZipError::extract);
  EXPECT_EQ(done.error().cause, "archive holds more than 1000 entries");
  // The refused archive may not leave more than 1000 files behind either.
  EXPECT_LE(std::distance(fs::directory_iterator(into / "enc"), {}), 1000);

  // The folder and 999 files are exactly 1000 entries, which is still allowed.
  entries.resize(1000);
  fs::remove_all(into);
  EXPECT_TRUE(unpack(entries));
}

TEST_F(ZipExtractTest, ReportsWhatCouldNotBeRead) {
  EXPECT_EQ(models::extract_zip(dir / "missing.zip", into).error().kind, models::ZipError::open);
  // This file can be opened but has no archive structure, which must be told apart from a file
  // that cannot be opened.
  write_file(archive, "this is not a zip archive at all");
  EXPECT_EQ(models::extract_zip(archive, into).error().kind, models::ZipError::read_archive);
  // A body cut short keeps its local headers but loses the central directory.
  write_file(archive, test_zip::make_zip({{"enc/a", large_text()}}).substr(0, 300));
  EXPECT_FALSE(models::extract_zip(archive, into));
}

TEST_F(ZipExtractTest, AFullDiskFailsTheExtraction) {
  // Unpacked onto a 64 KiB tmpfs in a private mount namespace of a child process: writes
  // fail with ENOSPC while the file can still be stretched to its size with zeros.
  write_file(archive, test_zip::make_zip({{"enc/small", "fits"}, {"enc/weights", large_text()}}));
  fs::create_directories(into);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A mount namespace alone needs privileges, so the fallback adds a user namespace. Making the
    // mounts private keeps the tmpfs out of the parent's view.
    bool mounted = (unshare(CLONE_NEWNS) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount("tmpfs", into.c_str(), "tmpfs", 0, "size=64k") == 0;
    // _exit skips destructors and the test framework's cleanup, which do not belong in the child.
    // Code 2 means that no tmpfs could be mounted and the test is skipped; 0 is the expected
    // extraction failure, and 1 is any other outcome.
    if (!mounted) _exit(2);
    auto done = models::extract_zip(archive, into);
    _exit(!done && done.error().kind == models::ZipError::extract ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private tmpfs can be mounted here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the extraction onto a full disk was reported as a success";
}

TEST_F(ZipExtractTest, RefusesADamagedEntry) {
  std::string zip = test_zip::make_zip({{"enc/a", "the stored bytes", test_zip::stored}});
  // The entry is not compressed, so its text stands in the archive as it is and one byte can be
  // changed in place.
  zip[zip.find("stored")] = 'S';  // the checksum no longer matches
  write_file(archive, zip);
  fs::create_directories(into);
  auto done = models::extract_zip(archive, into);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, models::ZipError::extract);
}

}  // namespace
