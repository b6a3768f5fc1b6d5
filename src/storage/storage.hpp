#pragma once
// The program's folders under the user's Documents folder and the Markdown transcript files
// kept there. Shared without a lock: it holds three paths fixed at creation, and cleaned saves
// take turns on a mutex of their own.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "host/paths.hpp"
#include "storage/types.hpp"

namespace storage {

class StorageManager {
 public:
  // Creates Documents/Scrivlet with its `audio` and `transcripts` folders (parents included).
  static common::Result<std::shared_ptr<StorageManager>> create(const host::Paths& paths);
  // The same under a given Documents folder.
  static common::Result<std::shared_ptr<StorageManager>> create_in(const std::filesystem::path& documents_dir);

  const std::filesystem::path& base_dir() const { return base_dir_; }
  const std::filesystem::path& audio_dir() const { return audio_dir_; }
  const std::filesystem::path& transcripts_dir() const { return transcripts_dir_; }

  // Writes the transcript as `<title>.md` (replacing a file of that name); returns its path.
  common::Result<std::filesystem::path> save_transcript(const TranscriptData& data) const;
  common::Result<TranscriptMetadata> get_transcript_metadata(std::string_view filename) const;
  // The ".md" files, newest first, from `offset`, at most `limit` of them.
  common::Result<std::vector<TranscriptMetadata>> list_transcripts_with_metadata(uint64_t offset,
                                                                                 uint64_t limit) const;
  common::Result<std::string> load_transcript_content(std::string_view filename) const;
  // Moves the current content to a raw backup, then writes the cleaned text with its header.
  common::Status save_cleaned_transcript(std::string_view filename, std::string_view cleaned_content) const;

 private:
  explicit StorageManager(std::filesystem::path base_dir);

  std::filesystem::path base_dir_;
  std::filesystem::path audio_dir_;
  std::filesystem::path transcripts_dir_;
  mutable std::mutex cleaned_save_mutex_;
};

// The file name a transcript of this title is saved under.
std::string transcript_file_name(std::string_view title);

}  // namespace storage
