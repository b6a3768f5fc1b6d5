/*
 * Runs a transcript store against real files in a temporary directory and checks the bytes, file
 * names and error texts it leaves. The fixture opens a fresh store per test; tests plant files in
 * its folders, call the store, then read the folder back. They cover folder creation and the
 * start-up sweep, markdown saves, metadata and paged listing, guarded reads, cleaned saves with
 * their backups, and JSON conversion of the records. Failures are provoked with blocked paths,
 * links, a FIFO, huge files and a lowered file size limit, followed by a look at what stayed on
 * disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <fmt/format.h>

#include "../../support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "ipc/json_read.hpp"
#include "storage/storage.hpp"

namespace fs = std::filesystem;
using ipc::Json;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

namespace {

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = storage::StorageManager::create_in(docs.path());
    // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences a null
    // store.
    ASSERT_TRUE(created) << created.error();
    store = *created;
  }
  fs::path transcripts() const { return store->transcripts_dir(); }
  // Directory iteration has no fixed order, so callers that expect several names compare them with
  // UnorderedElementsAre. Links are listed under their own name, not their target's.
  std::vector<std::string> transcript_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(transcripts())) names.push_back(entry.path().filename());
    return names;
  }
  // Sets a file's modification time to `seconds` after the epoch.
  void set_mtime(const std::string& name, int64_t seconds) {
    // file_clock may count from another epoch than the system clock, so the Unix seconds go
    // through from_sys instead of being used as a raw count.
    fs::last_write_time(transcripts() / name,
                        fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
  }

  // Declared before store, so it is destroyed after it: members go in reverse order.
  TempDir docs;
  std::shared_ptr<storage::StorageManager> store;
};

// Fills the record by position, so the order of values must follow the struct: id, title, date,
// audio file name, transcript, items. The date and audio name turn up again in the expected
// markdown.
storage::TranscriptData sample(std::string title, std::vector<storage::ActionItem> items = {}) {
  return {"id-1", std::move(title), "March 14, 2025", "memo.wav", "Hello there.", std::move(items)};
}

// Each of the nine characters becomes one dash, and white space goes at the two ends only: "Why? "
// gives "Why-.md", while the tab inside "tab\tinside" stays. An empty or blank title is not
// refused; it yields the bare name ".md".
TEST(TranscriptFileName, ReplacesNineCharactersThenTrims) {
  const std::pair<std::string, std::string> cases[] = {
      {"Weekly sync", "Weekly sync.md"},
      {"", ".md"},
      {" \t ", ".md"},
      {"  Plan  ", "Plan.md"},
      {"a\"b*c/d:e<f>g?h\\i|j", "a-b-c-d-e-f-g-h-i-j.md"},
      {"Why? ", "Why-.md"},
      {"\xc2\xa0" "Caf\xc3\xa9\xe3\x80\x80", "Caf\xc3\xa9.md"},  // Unicode white space trimmed, letters kept
      {"tab\tinside", "tab\tinside.md"},
  };
  for (const auto& [title, name] : cases) EXPECT_EQ(storage::transcript_file_name(title), name) << title;
}

TEST(StorageCreate, MakesTheThreeFoldersAndLogsThem) {
  TempDir docs;
  testing_support::LogCapture log;
  // Neither "nested" nor "Documents" exists yet, so this also shows that missing parents are
  // created.
  auto store = storage::StorageManager::create_in(docs / "nested" / "Documents");
  ASSERT_TRUE(store) << store.error();
  const fs::path base = docs / "nested" / "Documents" / "Scrivlet";
  EXPECT_EQ((*store)->base_dir(), base);
  EXPECT_EQ((*store)->audio_dir(), base / "audio");
  EXPECT_EQ((*store)->transcripts_dir(), base / "transcripts");
  EXPECT_TRUE(fs::is_directory(base / "audio") && fs::is_directory(base / "transcripts"));
  EXPECT_TRUE(log.contains("Initialized storage directories:"));
  EXPECT_TRUE(log.contains("  Transcripts: \"" + (base / "transcripts").native() + "\""));
  // A second start on the same place must succeed, since the folders exist on each start after the
  // first.
  EXPECT_TRUE(storage::StorageManager::create_in(docs / "nested" / "Documents")) << "existing folders are fine";
}

TEST(StorageCreate, FailuresNameTheFolder) {
  TempDir docs;
  // A regular file stands where the parent folder should be, so nothing can be created below it.
  write_file(docs / "file", "");
  auto blocked = storage::StorageManager::create_in(docs / "file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Failed to create Scrivlet directory");

  fs::create_directories(docs / "d" / "Scrivlet");
  // Here only the last step is blocked: the base folder exists, but a file holds the name
  // "transcripts".
  write_file(docs / "d" / "Scrivlet" / "transcripts", "");
  auto partial = storage::StorageManager::create_in(docs / "d");
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), "Failed to create transcripts directory");
  // The audio folder is made before the transcripts folder and is not rolled back when the later
  // step fails.
  EXPECT_TRUE(fs::is_directory(docs / "d" / "Scrivlet" / "audio"));

  const char* home = std::getenv("HOME");
  // Copied, because the pointer from getenv may no longer be valid once the variable is unset.
  std::string saved = home ? home : "";
  ::unsetenv("HOME");
  auto no_home = storage::StorageManager::create(host::Paths());
  // Restored before the assertion, which returns from the test on failure and would otherwise
  // leave later tests without HOME.
  if (home) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(), "Failed to get documents directory");
}

// The file name is cleaned and trimmed, but the heading keeps the title as given, outer spaces
// included. Detail lines hold just the fields that are set: "Book room" has only a priority, which
// is not printed, so it gets no second line. An empty assignee still counts as set, so "Ask"
// prints "Assigned to: " with nothing after it.
TEST_F(StorageTest, SavedTranscriptIsTheMarkdownDocument) {
  auto path = store->save_transcript(sample("  Weekly: sync  ", {
      {"Send notes", "Ana", "Friday", "budget", "High"},
      {"Book room", std::nullopt, std::nullopt, std::nullopt, "Low"},
      {"Ask", "", std::nullopt, std::nullopt, std::nullopt},
      {"Review", std::nullopt, "Monday", "slides", std::nullopt},
  }));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, transcripts() / "Weekly- sync.md");
  EXPECT_EQ(read_file(*path),
            "#   Weekly: sync  \n\n"
            "**Date:** March 14, 2025\n\n"
            "**Audio File:** `memo.wav`\n\n"
            "## Transcript\n\n"
            "Hello there.\n\n"
            "## Action Items\n\n"
            "- **Send notes**\n  Assigned to: Ana | Due: Friday | Context: budget\n"
            "- **Book room**\n"
            "- **Ask**\n  Assigned to: \n"
            "- **Review**\n  Due: Monday | Context: slides\n"
            "\n"
            "---\n"
            "*Generated by Scrivlet on March 14, 2025*\n");
  EXPECT_THAT(transcript_files(), ElementsAre("Weekly- sync.md")) << "no temporary file stays behind";
}

// "Plan?" and "Plan*" both map to "Plan-.md", so the second save overwrites the first without an
// error. With no items, the Action Items heading is left out as well.
TEST_F(StorageTest, SavingTheSameFileNameAgainReplacesIt) {
  ASSERT_TRUE(store->save_transcript(sample("Plan?")));
  auto second = sample("Plan*");
  second.transcript = "Second take.";
  auto path = store->save_transcript(second);
  ASSERT_TRUE(path);
  EXPECT_EQ(read_file(*path),
            "# Plan*\n\n**Date:** March 14, 2025\n\n**Audio File:** `memo.wav`\n\n## Transcript\n\n"
            "Second take.\n\n---\n*Generated by Scrivlet on March 14, 2025*\n");
  EXPECT_THAT(transcript_files(), ElementsAre("Plan-.md"));
}

TEST_F(StorageTest, UnwritableSavesFailWithTheirMessage) {
  // The explicit length 3 keeps the NUL inside the title. As a C string the path would end at "a",
  // so the save has to fail instead of creating a file with a shortened name.
  auto nul = store->save_transcript(sample(std::string("a\0b", 3)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "Failed to write transcript file");
  EXPECT_TRUE(transcript_files().empty());

  // A save does not recreate the folder once the store is open; it reports the same error.
  fs::remove_all(transcripts());
  auto gone = store->save_transcript(sample("Plan"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Failed to write transcript file");
}

TEST_F(StorageTest, MetadataComesFromTheFirstTitleAndDateLines) {
  struct Case {
    std::string name, text, id, title, date;
  };
  // The first "# " line wins over later ones, and its text is trimmed, including the carriage
  // return. "#" alone and "#Title" lack the space and do not count, so b.md falls back to its id.
  // "# " does count and gives an empty title. The id drops each ".md" in the name, not just the
  // ending: "a.md.md" becomes "a" and "x.mdy.md" becomes "xy".
  const Case cases[] = {
      {"a.md", "# Standup \r\n**Date:**  May 2 \r\n# Later\n", "a", "Standup", "May 2"},
      {"b.md", "#\n## Transcript\n#Title\nplain\n", "b", "b", "Unknown date"},
      {"c.md", "intro\n# \n**Date:** x\n", "c", "", "x"},
      {"a.md.md", "no heading", "a", "a", "Unknown date"},
      {"x.mdy.md", "", "xy", "xy", "Unknown date"},
  };
  for (const auto& c : cases) {
    write_file(transcripts() / c.name, c.text);
    // A fixed time makes the whole JSON text predictable, with modified_time as whole seconds
    // since the epoch.
    set_mtime(c.name, 1700000000);
    auto meta = store->get_transcript_metadata(c.name);
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->to_json().dump(), Json({{"id", c.id},
                                            {"title", c.title},
                                            {"date", c.date},
                                            {"filename", c.name},
                                            {"modified_time", 1700000000}})
                                          .dump())
        << c.name;
  }
  auto missing = store->get_transcript_metadata("none.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Transcript file not found: none.md");
}

TEST_F(StorageTest, ListingSortsNewestFirstAndPages) {
  // Created out of time order, so the expected listing can't come from creation order. Backups
  // such as mid_raw.md are listed like other transcripts.
  const std::pair<const char*, int64_t> files[] = {
      {"old.md", 1000}, {"mid.md", 2000}, {"new.md", 3000}, {"mid_raw.md", 1500}};
  for (auto [name, time] : files) {
    write_file(transcripts() / name, "# x\n");
    set_mtime(name, time);
  }
  // None of these three may be listed: the extension is wrong, the case differs (matching is
  // case-sensitive), or the entry is a directory despite its name.
  write_file(transcripts() / "draft.tmp", "");
  write_file(transcripts() / "SHOUT.MD", "");
  fs::create_directory(transcripts() / "folder.md");

  // Returns the file names of one page. A failed call is recorded by EXPECT and then treated as an
  // empty page, so the test can go on.
  auto names = [&](uint64_t offset, uint64_t limit) {
    std::vector<std::string> out;
    auto page = store->list_transcripts_with_metadata(offset, limit);
    EXPECT_TRUE(page) << page.error();
    for (const auto& meta : page.value_or(std::vector<storage::TranscriptMetadata>{})) out.push_back(meta.filename);
    return out;
  };
  EXPECT_THAT(names(0, 10), ElementsAre("new.md", "mid.md", "mid_raw.md", "old.md"));
  EXPECT_THAT(names(1, 2), ElementsAre("mid.md", "mid_raw.md"));
  // offset + limit wraps here: 3 + UINT64_MAX is 2, which lies before the offset. The page must
  // still run to the end of the list.
  EXPECT_THAT(names(3, UINT64_MAX), ElementsAre("old.md"));
  EXPECT_TRUE(names(4, 10).empty());
  EXPECT_TRUE(names(UINT64_MAX, UINT64_MAX).empty());
  EXPECT_TRUE(names(0, 0).empty());

  fs::remove_all(transcripts());
  // A missing folder counts as an empty list, not as an error; the EXPECT inside names checks that
  // the call succeeded.
  EXPECT_TRUE(names(0, 10).empty());
}

TEST_F(StorageTest, AnUnreadableFileIsLeftOutWithAWarning) {
  write_file(transcripts() / "good.md", "# Good\n");
  write_file(transcripts() / "bad.md", "# Bad \xff\n");
  set_mtime("good.md", 1000);
  // The bad file is the newer one, so it sorts first and is reached before the good one. The page
  // must carry on past it.
  set_mtime("bad.md", 2000);
  testing_support::LogCapture log;
  auto page = store->list_transcripts_with_metadata(0, 2);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].title, "Good");
  EXPECT_TRUE(log.contains("Failed to get metadata for bad.md: stream did not contain valid UTF-8"));
}

TEST_F(StorageTest, LoadReadsPlainNamesOnly) {
  write_file(transcripts() / "a.md", "text\n");
  // This file really exists, so "../secret.md" below is refused for its name and not because
  // nothing was found.
  write_file(docs / "Scrivlet" / "secret.md", "outside");
  EXPECT_EQ(store->load_transcript_content("a.md").value_or(""), "text\n");

  // The name is checked before the disk is touched: the first three get the "Invalid" message, and
  // just the well-formed "none.md" gets as far as "not found".
  const std::pair<std::string, std::string> refused[] = {
      {"../secret.md", "Invalid transcript file name: ../secret.md"},
      {"..", "Invalid transcript file name: .."},
      {"", "Invalid transcript file name: "},
      {"none.md", "Transcript file not found: none.md"},
  };
  for (const auto& [name, error] : refused) {
    auto content = store->load_transcript_content(name);
    ASSERT_FALSE(content) << name;
    EXPECT_EQ(content.error(), error);
  }
  write_file(transcripts() / "bin.md", "\xff");
  EXPECT_EQ(store->load_transcript_content("bin.md").error(), "stream did not contain valid UTF-8");
}

// "<!-- Cleaned at 2025-03-14 09:30:05 using prompt v1.0 -->\n\n" + text
void expect_cleaned_file(const fs::path& path, const std::string& text) {
  std::string content = read_file(path);
  // In the raw string, \n reaches the regex engine as an escape and matches a real newline. The
  // time varies from run to run, so only its shape is checked. Static, so the pattern is compiled
  // once.
  static const std::regex header(R"(<!-- Cleaned at \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} using prompt v1\.0 -->\n\n)");
  std::smatch match;
  // match_continuous pins the match to the first character, so nothing may come before the header.
  // The match points into content, which therefore has to be a named string that outlives it.
  ASSERT_TRUE(std::regex_search(content, match, header, std::regex_constants::match_continuous)) << content;
  EXPECT_EQ(match.suffix().str(), text);
}

// The first cleaned save keeps the original as notes_raw.md. That name is then taken for good, so
// later saves put the content they replace into a timestamped backup, and v0 must survive
// unchanged.
TEST_F(StorageTest, CleanedSavesKeepEveryEarlierContent) {
  write_file(transcripts() / "notes.md", "v0");
  ASSERT_TRUE(store->save_cleaned_transcript("notes.md", "v1"));
  EXPECT_EQ(read_file(transcripts() / "notes_raw.md"), "v0");
  expect_cleaned_file(transcripts() / "notes.md", "v1");

  // Two more within the same second: each earlier content gets a backup of its own.
  ASSERT_TRUE(store->save_cleaned_transcript("notes.md", "v2"));
  ASSERT_TRUE(store->save_cleaned_transcript("notes.md", "v3"));
  expect_cleaned_file(transcripts() / "notes.md", "v3");
  EXPECT_EQ(read_file(transcripts() / "notes_raw.md"), "v0");
  std::vector<std::string> backups;
  for (const auto& name : transcript_files()) {
    // The optional "-1" style suffix separates backups whose timestamps fall in the same second.
    if (std::regex_match(name, std::regex(R"(notes_raw_\d{8}_\d{6}(-\d+)?\.md)"))) backups.push_back(name);
  }
  ASSERT_EQ(backups.size(), 2u);
  std::vector<std::string> contents;
  for (const auto& name : backups) contents.push_back(read_file(transcripts() / name));
  // The backups are earlier cleaned files, so they carry the header. The sample texts have no
  // newline, so the part after the last one is the text alone.
  for (auto& c : contents) c = c.substr(c.rfind('\n') + 1);  // the text after the header
  EXPECT_THAT(contents, UnorderedElementsAre("v1", "v2"));
  EXPECT_THAT(transcript_files(), testing::Not(testing::Contains("notes.tmp")));
}

// Just a ".md" ending is cut off to form the stem, so "notes.txt" is backed up as
// "notes.txt_raw.md" and not as "notes_raw.md".
TEST_F(StorageTest, CleanedSaveOfANameWithoutMdUsesTheWholeNameAsStem) {
  write_file(transcripts() / "notes.txt", "v0");
  ASSERT_TRUE(store->save_cleaned_transcript("notes.txt", "v1"));
  EXPECT_THAT(transcript_files(), UnorderedElementsAre("notes.txt", "notes.txt_raw.md"));
}

TEST_F(StorageTest, CleanedSaveRefusalsTouchNothing) {
  write_file(docs / "Scrivlet" / "x.md", "outside");
  // The first two are rejected by name. "none.md" passes that check and fails when the absent
  // original is to be kept as its raw copy.
  const std::pair<std::string, std::string> cases[] = {
      {"../x.md", "Invalid transcript file name: ../x.md"},
      {"a/b.md", "Invalid transcript file name: a/b.md"},
      {"none.md", "Failed to rename original to raw"},
  };
  for (const auto& [name, error] : cases) {
    auto saved = store->save_cleaned_transcript(name, "clean");
    ASSERT_FALSE(saved) << name;
    EXPECT_EQ(saved.error(), error);
  }
  EXPECT_TRUE(transcript_files().empty());
  EXPECT_EQ(read_file(docs / "Scrivlet" / "x.md"), "outside");

  // With the raw name already taken, the save goes the timestamped way, so the same absent file
  // now gives another message. The existing raw copy must stay.
  write_file(transcripts() / "gone_raw.md", "kept");
  auto no_file = store->save_cleaned_transcript("gone.md", "clean");
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error(), "Failed to create timestamped backup");
  EXPECT_THAT(transcript_files(), ElementsAre("gone_raw.md"));
}

TEST_F(StorageTest, CleanedSaveNeverWritesThroughALinkNamedLikeATemporary) {
  write_file(docs / "victim", "keep");
  write_file(transcripts() / "notes.md", "v0");
  // A save that wrote to a fixed "notes.tmp" would follow this link and overwrite the victim
  // outside the folder.
  fs::create_symlink(docs / "victim", transcripts() / "notes.tmp");
  ASSERT_TRUE(store->save_cleaned_transcript("notes.md", "clean"));
  EXPECT_EQ(read_file(docs / "victim"), "keep");
  EXPECT_EQ(read_file(transcripts() / "notes_raw.md"), "v0");
  expect_cleaned_file(transcripts() / "notes.md", "clean");
  EXPECT_THAT(transcript_files(), UnorderedElementsAre("notes.md", "notes_raw.md", "notes.tmp"));
}

// A write that fails half-way (here: past the file size limit, as on a full disk).
class FileSizeLimit {
 public:
  // The limit holds for the whole process, so keep the object's scope down to the call under test.
  // Writes that would grow a file beyond the given size then fail.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process. While it is ignored, the write returns an error that
    // the store can report.
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    // Just the soft limit is lowered. An unprivileged process can't raise its hard limit again, so
    // changing that would make the restore fail.
    rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_{};
};

TEST_F(StorageTest, AFailedCleanedSaveLeavesTheTranscriptAndNoBackup) {
  write_file(transcripts() / "notes.md", "v0");
  {
    // 4096 bytes can't fit under 100, so the write fails part-way. The inner block ends the limit
    // before the checks below.
    FileSizeLimit limit(100);
    auto saved = store->save_cleaned_transcript("notes.md", std::string(4096, 'x'));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Failed to write cleaned content");
  }
  // The new content has to be written in full before the original is touched, or this failure
  // would cost the transcript or leave a stray backup.
  EXPECT_EQ(read_file(transcripts() / "notes.md"), "v0");
  EXPECT_THAT(transcript_files(), ElementsAre("notes.md"));

}

// A file named like the old fixed temporary (notes.tmp) is a user's file or a transcript itself.
TEST_F(StorageTest, CleanedSavesNeverUseAFileOfTheUsersAsTheirTemporary) {
  write_file(transcripts() / "notes.md", "v0");
  write_file(transcripts() / "notes.tmp", "the user's own");
  ASSERT_TRUE(store->save_cleaned_transcript("notes.md", "clean"));
  EXPECT_EQ(read_file(transcripts() / "notes.tmp"), "the user's own");

  // The transcript notes.tmp on a full disk: it keeps its content, and no half-written file stays.
  {
    FileSizeLimit limit(100);
    // Now notes.tmp is itself the transcript being cleaned, so a temporary of that name would
    // collide with the file it is to replace.
    auto saved = store->save_cleaned_transcript("notes.tmp", std::string(4096, 'x'));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Failed to write cleaned content");
  }
  EXPECT_EQ(read_file(transcripts() / "notes.tmp"), "the user's own");
  EXPECT_THAT(transcript_files(), UnorderedElementsAre("notes.md", "notes_raw.md", "notes.tmp"));
  // The same save succeeds once the limit is gone, and the user's text moves to the backup named
  // after the whole file name.
  ASSERT_TRUE(store->save_cleaned_transcript("notes.tmp", "clean"));
  EXPECT_EQ(read_file(transcripts() / "notes.tmp_raw.md"), "the user's own");
  expect_cleaned_file(transcripts() / "notes.tmp", "clean");
}

// Saves racing on one file: each one that answers success left its content in the file or in a
// backup taken by a later save; nothing is lost.
TEST_F(StorageTest, ConcurrentCleanedSavesOfOneFileLoseNothing) {
  write_file(transcripts() / "c.md", "v0");
  for (int round = 0; round < 12; ++round) {
    const std::string a = fmt::format("a{}", round), b = fmt::format("b{}", round);
    common::Status saved_a, saved_b;
    // The thread writes saved_b by reference, so it may be read only after the join. Joining
    // before the assertions matters too: an early return with a joinable thread would terminate
    // the program.
    std::thread other([&] { saved_b = store->save_cleaned_transcript("c.md", b); });
    saved_a = store->save_cleaned_transcript("c.md", a);
    other.join();
    ASSERT_TRUE(saved_a) << saved_a.error();
    ASSERT_TRUE(saved_b) << saved_b.error();
  }
  std::set<std::string> kept;
  for (const auto& name : transcript_files()) {
    const std::string content = read_file(transcripts() / name);
    // For the file holding plain "v0", rfind returns npos, and npos + 1 wraps to 0, so the whole
    // content is kept.
    kept.insert(content.substr(content.rfind('\n') + 1));
  }
  // 12 rounds of two saves plus the original make 25 texts, and each must turn up in some file.
  // Which save of a pair came last doesn't matter.
  for (int round = 0; round < 12; ++round) {
    EXPECT_TRUE(kept.contains(fmt::format("a{}", round))) << round;
    EXPECT_TRUE(kept.contains(fmt::format("b{}", round))) << round;
  }
  EXPECT_TRUE(kept.contains("v0"));
}

// Temporaries a kill left behind go at the next start; files of the user's that look alike stay.
TEST(StorageCreate, SweepsOnlyItsOwnLeftoverTemporaries) {
  TempDir docs;
  const fs::path dir = docs / "Scrivlet" / "transcripts";
  fs::create_directories(dir);
  // A leftover is ".transcript-" followed by exactly six letters or digits, so the first two names
  // go. "abc" is too short and "abcdefg" too long, and "transcript-abcdef" lacks the dot. "abc.md"
  // does have six characters, but one of them is a dot, so it stays.
  for (const char* name : {".transcript-a1B2c3", ".transcript-XXXXXX", ".transcript-abc", ".transcript-abcdefg",
                           "transcript-abcdef", "notes.md", ".transcript-abc.md"})
    write_file(dir / name, "text");
  // The sweep is part of opening the store, so no separate call is needed.
  ASSERT_TRUE(storage::StorageManager::create_in(docs.path()));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{".transcript-abc", ".transcript-abcdefg", "transcript-abcdef", "notes.md",
                                         ".transcript-abc.md"}));
}

TEST_F(StorageTest, TheTranscriptKeepsItsNameWhileACleanedSaveRuns) {
  write_file(transcripts() / "notes.md", "v0");
  // Both variables are shared with the watcher thread, so they are atomic; a plain bool would be a
  // data race.
  std::atomic<bool> done = false;
  std::atomic<int> missing = 0;
  std::thread watcher([&] {
    while (!done) {
      // Polls for a moment when the name is absent. Renaming the original away before the new file
      // is in place would open such a gap.
      if (::access((transcripts() / "notes.md").c_str(), F_OK) != 0) ++missing;
    }
  });
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(store->save_cleaned_transcript("notes.md", "v" + std::to_string(i + 1)));
  done = true;
  watcher.join();
  EXPECT_EQ(missing, 0);
  expect_cleaned_file(transcripts() / "notes.md", "v50");
}

TEST_F(StorageTest, ListingReadsOnlyTheHeadOfAHugeFile) {
  // The title and date lines come first; a 64 MiB tail of junk (not even UTF-8) is never read.
  {
    std::ofstream out(transcripts() / "huge.md", std::ios::binary);
    out << "# Huge\n\n**Date:** today\n\n";
    // One MiB of a byte that is never valid in UTF-8, written 64 times. If the listing decoded it,
    // the file would be dropped with a warning and the page would be empty.
    const std::string junk(1 << 20, '\xff');
    for (int i = 0; i < 64; ++i) out << junk;
  }
  auto page = store->list_transcripts_with_metadata(0, 10);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].title, "Huge");
  EXPECT_EQ((*page)[0].date, "today");
}

TEST_F(StorageTest, LoadRefusesAHugeFileWithoutReadingItWhole) {
  {
    std::ofstream out(transcripts() / "sparse.md", std::ios::binary);
    out << "# Sparse\n";
  }
  // Growing the file adds a hole and not stored data, so the test needs little disk space. The ull
  // suffix matters, as 50 << 30 overflows an int.
  fs::resize_file(transcripts() / "sparse.md", 50ull << 30);  // 50 GB, sparse
  auto loaded = store->load_transcript_content("sparse.md");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Transcript file is too large to open: sparse.md (more than 32 MB)");

  // 32 << 20 is 33554432 bytes, exactly the bound; a file is refused only above it.
  write_file(transcripts() / "big.md", std::string(32 << 20, 'a'));  // at the bound: still opens
  auto big = store->load_transcript_content("big.md");
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->size(), 32u << 20);
}

TEST_F(StorageTest, ReadsRefuseLinksAndSpecialFiles) {
  write_file(docs / "secret.md", "outside");
  // The target exists and holds valid text, so following the link would succeed. The refusal must
  // come from the link itself.
  fs::create_symlink(docs / "secret.md", transcripts() / "linked.md");
  auto linked = store->load_transcript_content("linked.md");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "Transcript file is a link, not a file: linked.md");
  EXPECT_FALSE(store->get_transcript_metadata("linked.md"));

  // A FIFO would block a reader for good.
  ASSERT_EQ(::mkfifo((transcripts() / "pipe.md").c_str(), 0644), 0);
  auto pipe = store->load_transcript_content("pipe.md");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), "not a regular file");
}

TEST(TranscriptDataJson, ReadsTheRecordAndItsItems) {
  // Records are accepted as objects with named keys or as arrays in field order, and the two items
  // use one form each. The unknown key "extra" is ignored, and absent optional fields read as
  // null.
  auto data = storage::TranscriptData::from_json(Json::parse(R"({
      "id":"1","title":"T","date":"D","audio_filename":"a.wav","transcript":"x","extra":true,
      "action_items":[{"text":"one","assignee":null},["two","Ana",null,"ctx","High"]]})"));
  ASSERT_TRUE(data) << data.error();
  ASSERT_EQ(data->action_items.size(), 2u);
  EXPECT_EQ(data->action_items[0].to_json().dump(),
            R"({"text":"one","assignee":null,"deadline":null,"context":null,"priority":null})");
  EXPECT_EQ(data->action_items[1].to_json().dump(),
            R"({"text":"two","assignee":"Ana","deadline":null,"context":"ctx","priority":"High"})");

  // Errors from a nested item come back unchanged, without saying which item failed. An array that
  // is too short and one that is too long get different messages.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"title":"T","date":"D","audio_filename":"a","transcript":"x","action_items":[]})", "missing field `id`"},
      {R"(["1","T","D","a","x"])", "invalid length 5, expected struct TranscriptData with 6 elements"},
      {R"(["1","T","D","a","x",[],7])", "invalid length 7, expected fewer elements in array"},
      {R"(["1","T","D","a","x",[["t"]]])", "invalid length 1, expected struct ActionItem with 5 elements"},
      {R"(["1","T","D","a","x",[{"assignee":"A"}]])", "missing field `text`"},
      {R"(["1","T","D","a","x",[5]])", "invalid type: integer `5`, expected struct ActionItem"},
      {R"(null)", "invalid type: null, expected struct TranscriptData"},
  };
  for (const auto& [json, error] : refused) {
    auto read = storage::TranscriptData::from_json(Json::parse(json));
    ASSERT_FALSE(read) << json;
    EXPECT_EQ(read.error(), error) << json;
  }
}

TEST(ExtractedItemsJson, WritesItemsWithAllKeysThenTheSummary) {
  storage::ExtractedItems items{{{"Call Ana", std::nullopt, "Friday", "ctx", "High"}}, "Short meeting"};
  // Compares the serialized text, so key order counts, and an unset field must appear as null
  // instead of being left out.
  EXPECT_EQ(items.to_json().dump(),
            R"({"action_items":[{"text":"Call Ana","assignee":null,"deadline":"Friday","context":"ctx",)"
            R"("priority":"High"}],"summary":"Short meeting"})");
}

}  // namespace
