/*
 * Lists folders, clears leftovers and finds or claims free file names. Both naming functions first
 * refuse anything but a plain file name, then walk the same sequence of candidates until one is
 * free. generate_unique_filename only looks, while write_unique_file lets an exclusive open settle
 * who owns the name, so two writers cannot end up with the same file.
 */
#include "utils/file_utils.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "common/text.hpp"
#include "utils/posix_io.hpp"

namespace utils {
namespace fs = std::filesystem;

namespace {

// Lets unique_ptr close the folder on every return path of the listing, the error returns
// included.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The wanted name split at its last dot; a leading dot alone does not start an extension.
struct StemAndExtension {
  std::string_view stem;
  std::optional<std::string_view> extension;
};

// "a.tar.gz" splits into "a.tar" and "gz", and ".profile" stays whole. "name." has an extension
// that is present but empty, which candidate_name treats like none.
StemAndExtension split_name(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// Candidate n of the free-name sequence: the wanted name itself for n = 0.
std::string candidate_name(std::string_view wanted, const StemAndExtension& parts, uint64_t n) {
  if (n == 0) return std::string(wanted);
  // The number goes before the last extension: "a.tar.gz" becomes "a.tar-1.gz". With an empty
  // extension the final dot is dropped, so "name." becomes "name-1".
  if (parts.extension && !parts.extension->empty()) return fmt::format("{}-{}.{}", parts.stem, n, *parts.extension);
  return fmt::format("{}-{}", parts.stem, n);
}

common::Status invalid_name_check(std::string_view wanted) {
  if (!is_plain_file_name(wanted)) return common::fail(fmt::format("Invalid file name: {}", wanted));
  return {};
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool is_temp_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

size_t sweep_leftovers(const fs::path& dir, const std::function<bool(std::string_view)>& ours) {
  // Matches are collected first and removed afterwards, so the folder does not change under the
  // iterator. If the walk stops on an error, the matches found so far are still removed.
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (ours(it->path().filename().native())) found.push_back(it->path());
  }
  size_t removed = 0;
  for (const auto& path : found) {
    // remove_all takes a link itself away, not what it points to.
    if (fs::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec) ++removed;
  }
  return removed;
}

common::Result<std::vector<std::string>> FileUtils::list_files_in_dir(const fs::path& dir,
                                                                      std::optional<std::string_view> suffix) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) {
    // A missing folder counts as an empty one; any other failure to open it is reported.
    if (errno == ENOENT) return names;
    return common::fail(system_error_text(errno));
  }
  int dir_fd = ::dirfd(handle.get());
  while (true) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Without this reset, an old errno value could make a complete listing look failed.
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (!entry) {
      if (errno != 0) return common::fail(system_error_text(errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool regular;
    // Some file systems do not fill in the entry type, so those entries need a stat. It does not
    // follow links, which keeps a link to a file out of the list just as DT_LNK does on the other
    // branch.
    if (entry->d_type != DT_UNKNOWN) {
      regular = entry->d_type == DT_REG;
    } else {
      struct stat st {};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return common::fail(system_error_text(errno));
      regular = S_ISREG(st.st_mode);
    }
    if (!regular || !common::is_valid_utf8(name)) continue;
    if (suffix && !name.ends_with(*suffix)) continue;
    names.emplace_back(name);
  }
  return names;
}

common::Result<std::pair<std::string, fs::path>> FileUtils::generate_unique_filename(const fs::path& dir,
                                                                                     std::string_view wanted) {
  SCRIV_TRY_VOID(invalid_name_check(wanted));
  auto parts = split_name(wanted);
  // With "a.txt" and "a-1.txt" present, this stops at n = 2 and returns "a-2.txt".
  for (uint64_t n = 0;; ++n) {
    std::string name = candidate_name(wanted, parts, n);
    fs::path path = dir / name;
    if (!entry_exists(path)) return std::pair{std::move(name), std::move(path)};
  }
}

common::Result<std::pair<std::string, fs::path>> FileUtils::write_unique_file(const fs::path& dir,
                                                                              std::string_view wanted,
                                                                              std::span<const uint8_t> bytes) {
  SCRIV_TRY_VOID(invalid_name_check(wanted));
  auto parts = split_name(wanted);
  for (uint64_t n = 0;; ++n) {
    std::string name = candidate_name(wanted, parts, n);
    fs::path path = dir / name;
    // Only saves a needless open; the exclusive open decides. A dangling link looks free to this
    // test, but the open then fails with EEXIST and the loop moves on to the next number.
    if (entry_exists(path)) continue;
    // O_EXCL refuses any existing entry, a dangling link included; O_NOFOLLOW keeps it so.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // another writer took it first
      return common::fail(system_error_text(errno));
    }
    auto written = write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // Closed whether or not the write succeeded, so the descriptor does not leak. A failing close
    // counts as a failed write, since some file systems report write errors only then, but it does
    // not replace an earlier error.
    int close_result = ::close(fd);
    if (written && close_result != 0) written = common::fail(system_error_text(errno));
    if (!written) {
      ::unlink(path.c_str());
      return std::unexpected(written.error());
    }
    return std::pair{std::move(name), std::move(path)};
  }
}

}  // namespace utils
