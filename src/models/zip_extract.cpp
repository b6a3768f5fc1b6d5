/*
 * Copies a ZIP archive to disk one entry at a time, from a libarchive read handle to a
 * disk-writing handle. Each header passes the name, encryption, link, type and size checks before
 * its file or folder is created; then its mode and path are rewritten and its data blocks are
 * copied. The entry count and the unpacked total run across the whole archive. The first failure
 * ends the run, and entries already written stay in the folder for the caller to deal with.
 */
#include "models/zip_extract.hpp"

#include <fmt/format.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace models {
namespace {

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::unexpected<ZipFailure> failure(ZipError kind, std::string cause) {
  return std::unexpected(ZipFailure{kind, std::move(cause)});
}

// libarchive may have no message set, and building a std::string from a null pointer is undefined,
// hence the fallback text.
std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

// A relative name whose every component stays below the folder.
bool is_confined(std::string_view name) {
  // "a/../b" splits into "a", ".." and "b" and is refused, while "a..b" is one component and
  // passes.
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  // The <= admits the empty piece after a trailing slash: "dir/" yields "dir", then "" at position
  // 4, then stops.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::expected<void, ZipFailure> extract_zip(const std::filesystem::path& archive_path,
                                            const std::filesystem::path& into, uint64_t max_unpacked_bytes,
                                            uint64_t max_entries) {
  // O_NOFOLLOW makes the open fail when the last path component is a symlink; O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return failure(ZipError::open, std::strerror(errno));
  // Declared before the reader so that it is destroyed after it: libarchive reads through this
  // descriptor but does not close it.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } fd_closer{fd};

  std::unique_ptr<archive, ReadCloser> reader(archive_read_new());
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_fd(reader.get(), fd, 64 * 1024) != ARCHIVE_OK)
    return failure(ZipError::read_archive, archive_text(reader.get()));

  std::unique_ptr<archive, WriteCloser> writer(archive_write_disk_new());
  // PERM applies the mode set below without the umask, and UNLINK removes an existing file before
  // creating the new one. NODOTDOT looks at the joined path, so `into` itself must not contain
  // "..".
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK);

  uint64_t unpacked = 0, entries = 0;
  bool first = true;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN)  // the central directory is read with the first header
      return failure(first ? ZipError::read_archive : ZipError::extract, archive_text(reader.get()));
    first = false;
    // Folders count too. With a limit of 1000, the header of entry 1001 ends the run.
    if (++entries > max_entries)
      return failure(ZipError::extract, fmt::format("archive holds more than {} entries", max_entries));

    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    if (!is_confined(name)) return failure(ZipError::extract, "entry outside the folder: " + name);
    if (archive_entry_is_encrypted(entry)) return failure(ZipError::extract, "encrypted entry: " + name);
    if (archive_entry_hardlink(entry)) return failure(ZipError::extract, "link entry: " + name);
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR) return failure(ZipError::extract, "unsupported entry type: " + name);
    // The subtraction cannot wrap, because the block loop keeps `unpacked` at or below the limit.
    // With a limit of 100 and 70 unpacked, a declared size of 31 is refused before its file
    // exists.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        static_cast<uint64_t>(archive_entry_size(entry)) > max_unpacked_bytes - unpacked)
      return failure(ZipError::extract, "archive unpacks to more than the allowed size");

    // Owner keeps write access to folders so they can be filled, moved and deleted later.
    mode_t mode = archive_entry_perm(entry) & 0755;
    // A folder stored as 0555 becomes 0755; one stored as 0 becomes 0700.
    if (type == AE_IFDIR) mode |= 0700;
    archive_entry_set_perm(entry, mode);
    // Appending works only because the name is relative: joining an absolute path would replace
    // `into` altogether.
    archive_entry_set_pathname(entry, (into / name).c_str());

    // The disk writer reports a failed write (a full disk, a file size limit) as a warning:
    // anything short of ARCHIVE_OK means the entry is not on disk as the archive holds it.
    if (archive_write_header(writer.get(), entry) < ARCHIVE_OK)
      return failure(ZipError::extract, archive_text(writer.get()));
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        int r = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        // A warning here is a damaged entry (a bad checksum): its bytes are not the archive's.
        if (r != ARCHIVE_OK) return failure(ZipError::extract, archive_text(reader.get()));
        // Counts the bytes really produced, whatever the header declared, and does so before the
        // write, so the block that crosses the limit is not written.
        unpacked += size;
        if (unpacked > max_unpacked_bytes)
          return failure(ZipError::extract, "archive unpacks to more than the allowed size");
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_OK)
          return failure(ZipError::extract, archive_text(writer.get()));
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_OK)
      return failure(ZipError::extract, archive_text(writer.get()));
  }
  // libarchive holds some folder attributes back until the close, so this step can still fail
  // after every entry was written.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return failure(ZipError::extract, archive_text(writer.get()));
  return {};
}

}  // namespace models
