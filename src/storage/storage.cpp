#include "storage/storage.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <initializer_list>
#include <functional>
#include <cerrno>
#include <ctime>
#include <fmt/format.h>

#include "common/debug_quote.hpp"
#include "common/log.hpp"
#include "common/regular_file.hpp"
#include "common/text.hpp"
#include "utils/file_utils.hpp"
#include "utils/posix_io.hpp"

namespace storage {
namespace fs = std::filesystem;
using utils::system_error_text;
using utils::write_all;

namespace {

auto log() { return common::logger("app_lib::storage"); }

std::string local_time(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[64];
  size_t n = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, n);
}

// Flushes to disk and closes; the descriptor is gone either way.
common::Status sync_and_close(int fd) {
  bool ok = ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return common::fail(system_error_text(err));
  return {};
}

// Gives the regular file `from` the second name `to`, unless something already exists there;
// returns 0 or the errno. Where the file system has no hard links, `to` becomes a synced copy.
int keep_copy(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return 0;
  if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != ENOTSUP) return errno;
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errno;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return err;
  }
  int err = 0;
  char buffer[64 * 1024];
  while (err == 0) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    if (auto written = write_all(out, std::string_view(buffer, static_cast<size_t>(n))); !written) err = EIO;
  }
  ::close(in);
  if (err != 0) {
    ::close(out);
  } else if (!sync_and_close(out)) {
    err = EIO;
  }
  if (err != 0) ::unlink(to.c_str());
  return err;
}

constexpr std::string_view kTempPrefix = ".transcript-";

// How far a write through a temporary got before it failed: 0 = the temporary was not created,
// i = part i failed (its sync included, for the last one), parts + 1 = the final rename failed.
struct WriteFailure {
  size_t step = 0;
  std::string error;
};

// Writes `parts` to a fresh hidden file beside `target` and renames it over `target`, so a
// reader or a crash never meets a half-written file. The temporary's name is unique and can
// never be a transcript's (nor a user's file) name.
std::expected<void, WriteFailure> write_atomically(const fs::path& target, std::initializer_list<std::string_view> parts) {
  std::string temp = (target.parent_path() / fmt::format("{}XXXXXX", kTempPrefix)).native();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(WriteFailure{0, system_error_text(errno)});
  auto failed = [&](size_t step, std::string error) {
    ::unlink(temp.c_str());
    return std::unexpected(WriteFailure{step, std::move(error)});
  };
  if (::fchmod(fd, 0644) != 0) {
    int err = errno;
    ::close(fd);
    return failed(0, system_error_text(err));
  }
  size_t step = 1;
  for (std::string_view part : parts) {
    if (auto written = write_all(fd, part); !written) {
      ::close(fd);
      return failed(step, written.error());
    }
    ++step;
  }
  if (auto synced = sync_and_close(fd); !synced) return failed(step - 1, synced.error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(step, system_error_text(errno));
  return {};
}

// The length of `text` without a character cut short at its end.
size_t complete_utf8_prefix(std::string_view text) {
  for (size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    return length > back ? text.size() - back : text.size();
  }
  return text.size();
}

// Reads a transcript file's bytes, at most `limit` of them, stopping early once `enough` says so.
// A link is not followed and anything but a regular file is refused (a FIFO would block the
// reader for good).
common::Result<std::string> read_file_bytes(const fs::path& path, size_t limit = SIZE_MAX,
                                            const std::function<bool(std::string_view)>& enough = {}) {
  SCRIV_TRY(const int fd, common::open_regular_file(path, O_RDONLY));
  std::string text;
  char buffer[64 * 1024];
  while (text.size() < limit && !(enough && enough(text))) {
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return common::fail(system_error_text(err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

common::Status require_utf8(std::string_view text) {
  if (!common::is_valid_utf8(text)) return common::fail("stream did not contain valid UTF-8");
  return {};
}

// The title and date lines of a transcript's text, and where the text needed for them ends.
struct Heading {
  std::optional<std::string> title, date;
  size_t end = 0;
};

Heading read_heading(std::string_view text) {
  Heading heading;
  std::string_view rest = text;
  while (!rest.empty() && !(heading.title && heading.date)) {
    size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    heading.end = text.size() - rest.size();
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!heading.title && line.starts_with("# ")) heading.title = std::string(common::trim(line.substr(2)));
    if (!heading.date && line.starts_with("**Date:** ")) heading.date = std::string(common::trim(line.substr(10)));
  }
  return heading;
}

// The file name with every ".md" removed, in one left-to-right pass.
std::string without_md(std::string_view name) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t found = name.find(".md", pos);
    if (found == std::string_view::npos) break;
    out.append(name.substr(pos, found - pos));
    pos = found + 3;
  }
  out.append(name.substr(pos));
  return out;
}

common::Status require_plain_name(std::string_view filename) {
  if (!utils::is_plain_file_name(filename))
    return common::fail(fmt::format("Invalid transcript file name: {}", filename));
  return {};
}

void append_action_items(std::string& out, const std::vector<ActionItem>& items) {
  if (items.empty()) return;
  out += "## Action Items\n\n";
  for (const auto& item : items) {
    out += "- **" + item.text + "**";
    std::string details;
    auto add = [&](const char* label, const std::optional<std::string>& value) {
      if (!value) return;
      if (!details.empty()) details += " | ";
      details += label + *value;
    };
    add("Assigned to: ", item.assignee);
    add("Due: ", item.deadline);
    add("Context: ", item.context);
    if (!details.empty()) out += "\n  " + details;
    out += "\n";
  }
  out += "\n";
}

std::string markdown_of(const TranscriptData& data) {
  std::string out;
  out += "# " + data.title + "\n\n";
  out += "**Date:** " + data.date + "\n\n";
  out += "**Audio File:** `" + data.audio_filename + "`\n\n";
  out += "## Transcript\n\n";
  out += data.transcript;
  out += "\n\n";
  append_action_items(out, data.action_items);
  out += "---\n";
  out += "*Generated by Scrivlet on " + data.date + "*\n";
  return out;
}

// The title and date lines stand at the top of a transcript; a listing reads no further than this,
// so one huge file cannot stall it.
constexpr size_t kMetadataHead = 256 * 1024;

// Days of dictation are a few megabytes; anything past this is not a transcript we could show.
constexpr size_t kMaxTranscriptBytes = 32 << 20;

struct ModifiedTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  auto operator<=>(const ModifiedTime&) const = default;
};

}  // namespace

std::string transcript_file_name(std::string_view title) {
  std::string replaced(title);
  for (char& c : replaced) {
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        c = '-';
        break;
      default:
        break;
    }
  }
  return std::string(common::trim(replaced)) + ".md";
}

StorageManager::StorageManager(fs::path base_dir)
    : base_dir_(std::move(base_dir)), audio_dir_(base_dir_ / "audio"), transcripts_dir_(base_dir_ / "transcripts") {}

common::Result<std::shared_ptr<StorageManager>> StorageManager::create(const host::Paths& paths) {
  auto documents = paths.documents_dir();
  if (!documents) return common::fail("Failed to get documents directory");
  return create_in(*documents);
}

common::Result<std::shared_ptr<StorageManager>> StorageManager::create_in(const fs::path& documents_dir) {
  std::shared_ptr<StorageManager> storage(new StorageManager(documents_dir / "Scrivlet"));
  const std::pair<const fs::path*, const char*> folders[] = {
      {&storage->base_dir_, "Failed to create Scrivlet directory"},
      {&storage->audio_dir_, "Failed to create audio directory"},
      {&storage->transcripts_dir_, "Failed to create transcripts directory"},
  };
  for (const auto& [dir, message] : folders) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return common::fail(message);
  }
  auto logger = log();
  // Temporaries of saves a kill cut short hold whole transcripts: nobody else would ever remove them.
  const size_t swept = utils::sweep_leftovers(
      storage->transcripts_dir_, [](std::string_view name) { return utils::is_temp_name(name, kTempPrefix); });
  if (swept > 0) logger->info("Removed {} unfinished transcript temporaries", swept);
  logger->info("Initialized storage directories:");
  logger->info("  Scrivlet: {}", common::debug_quote(storage->base_dir_));
  logger->info("  Audio: {}", common::debug_quote(storage->audio_dir_));
  logger->info("  Transcripts: {}", common::debug_quote(storage->transcripts_dir_));
  return storage;
}

common::Result<fs::path> StorageManager::save_transcript(const TranscriptData& data) const {
  std::string name = transcript_file_name(data.title);
  // A NUL would cut the name short at the system call; such a title has no file.
  if (name.find('\0') != std::string::npos) return common::fail("Failed to write transcript file");
  fs::path path = transcripts_dir_ / name;
  if (!write_atomically(path, {markdown_of(data)})) return common::fail("Failed to write transcript file");
  log()->info("Saved transcript to: {}", common::debug_quote(path));
  return path;
}

common::Result<TranscriptMetadata> StorageManager::get_transcript_metadata(std::string_view filename) const {
  SCRIV_TRY_VOID(require_plain_name(filename));
  fs::path path = transcripts_dir_ / filename;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return common::fail(fmt::format("Transcript file not found: {}", filename));
    return common::fail(system_error_text(errno));
  }
  if (st.st_mtim.tv_sec < 0) return common::fail("modification time is before the Unix epoch");
  // Only the head that holds the title and date lines is read (and must be UTF-8): one huge file
  // must not stall a listing.
  const auto complete = [](std::string_view text) {
    const Heading heading = read_heading(text.substr(0, text.rfind('\n') + 1));
    return heading.title && heading.date;
  };
  SCRIV_TRY(std::string text, read_file_bytes(path, kMetadataHead, complete));
  Heading heading = read_heading(text);
  std::string_view needed = text;
  if (heading.title && heading.date) {
    needed = needed.substr(0, heading.end);
  } else if (text.size() == kMetadataHead) {
    needed = needed.substr(0, complete_utf8_prefix(needed));
  }
  SCRIV_TRY_VOID(require_utf8(needed));

  TranscriptMetadata meta;
  meta.id = without_md(filename);
  meta.filename = std::string(filename);
  meta.modified_time = static_cast<uint64_t>(st.st_mtim.tv_sec);
  meta.title = heading.title.value_or(meta.id);
  meta.date = heading.date.value_or("Unknown date");
  return meta;
}

common::Result<std::vector<TranscriptMetadata>> StorageManager::list_transcripts_with_metadata(uint64_t offset,
                                                                                               uint64_t limit) const {
  SCRIV_TRY(auto names, utils::FileUtils::list_files_in_dir(transcripts_dir_, ".md"));
  std::vector<std::pair<ModifiedTime, std::string>> files;
  files.reserve(names.size());
  for (auto& name : names) {
    ModifiedTime time;  // unreadable: the epoch, so it sorts last
    struct stat st {};
    if (::stat((transcripts_dir_ / name).c_str(), &st) == 0) time = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    files.emplace_back(time, std::move(name));
  }
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  std::vector<TranscriptMetadata> page;
  if (offset >= files.size()) return page;
  uint64_t end = limit > files.size() - offset ? files.size() : offset + limit;
  for (uint64_t i = offset; i < end; ++i) {
    const std::string& name = files[i].second;
    auto meta = get_transcript_metadata(name);
    if (!meta) {
      log()->warn("Failed to get metadata for {}: {}", name, meta.error());
      continue;
    }
    page.push_back(std::move(*meta));
  }
  return page;
}

common::Result<std::string> StorageManager::load_transcript_content(std::string_view filename) const {
  SCRIV_TRY_VOID(require_plain_name(filename));
  fs::path path = transcripts_dir_ / filename;
  if (!utils::entry_exists(path)) return common::fail(fmt::format("Transcript file not found: {}", filename));
  // The listing shows no links; a link planted in the folder must not read a file elsewhere.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return common::fail(fmt::format("Transcript file is a link, not a file: {}", filename));
  // One past the bound is read, so a file that is (or grows) too large is told apart without reading it whole.
  SCRIV_TRY(std::string text, read_file_bytes(path, kMaxTranscriptBytes + 1));
  if (text.size() > kMaxTranscriptBytes)
    return common::fail(fmt::format("Transcript file is too large to open: {} (more than {} MB)", filename,
                                    kMaxTranscriptBytes >> 20));
  SCRIV_TRY_VOID(require_utf8(text));
  return text;
}

common::Status StorageManager::save_cleaned_transcript(std::string_view filename,
                                                       std::string_view cleaned_content) const {
  SCRIV_TRY_VOID(require_plain_name(filename));
  // One cleaned save at a time: two at once could each back up the same content, and the one
  // renamed first would be lost without a backup.
  std::lock_guard lock(cleaned_save_mutex_);
  const fs::path path = transcripts_dir_ / filename;
  const std::string_view stem = filename.ends_with(".md") ? filename.substr(0, filename.size() - 3) : filename;

  // The original is never moved away: the backup is a second name for it, the cleaned text is
  // written aside and renamed over it. A failure or a crash at any point leaves the transcript
  // under its own name with the old or the new content.
  struct stat original {};
  const bool have_original = ::lstat(path.c_str(), &original) == 0 && S_ISREG(original.st_mode);

  // Keep the content from before the first clean-up for good; later ones get a timestamp.
  // No backup ever replaces an existing file.
  const std::string raw_name = fmt::format("{}_raw.md", stem);
  fs::path backup;
  if (!utils::entry_exists(transcripts_dir_ / raw_name)) {
    if (!have_original || keep_copy(path, transcripts_dir_ / raw_name) != 0)
      return common::fail("Failed to rename original to raw");
    backup = transcripts_dir_ / raw_name;
    log()->info("Renamed original to: {}", raw_name);
  } else {
    if (!have_original) return common::fail("Failed to create timestamped backup");
    const std::string stamp = local_time("%Y%m%d_%H%M%S");
    std::string backup_name;
    for (int n = 0;; ++n) {
      // Two clean-ups within one second: the second backup takes the next free suffix.
      backup_name = n == 0 ? fmt::format("{}_raw_{}.md", stem, stamp) : fmt::format("{}_raw_{}-{}.md", stem, stamp, n);
      int err = keep_copy(path, transcripts_dir_ / backup_name);
      if (err == 0) break;
      if (err != EEXIST || n >= 1000) return common::fail("Failed to create timestamped backup");
    }
    backup = transcripts_dir_ / backup_name;
    log()->info("Created timestamped backup: {}", backup_name);
  }

  const std::string header = fmt::format("<!-- Cleaned at {} using prompt v1.0 -->\n\n", local_time("%Y-%m-%d %H:%M:%S"));
  if (auto written = write_atomically(path, {header, cleaned_content}); !written) {
    ::unlink(backup.c_str());  // the original still holds that content
    static constexpr const char* kMessages[] = {"Failed to create temp file", "Failed to write header",
                                                "Failed to write cleaned content", "Failed to rename temp file to final"};
    return common::fail(kMessages[written.error().step]);
  }
  log()->info("Saved cleaned transcript: {}", filename);
  return {};
}

}  // namespace storage
