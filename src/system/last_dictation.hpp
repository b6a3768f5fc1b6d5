#pragma once
// The last dictated text, kept in memory for the program's life so that a dictation is never lost:
// when its paste could not happen (another copy took the clipboard during the transcription, the
// paste keys were refused), the tray's "Copy Last Dictation" puts it back on the clipboard.
#include <mutex>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "host/app.hpp"

namespace sys {

inline constexpr const char* kCopyLastDictationId = "copy_last_dictation";
inline constexpr const char* kCopyLastDictationText = "Copy Last Dictation";

class LastDictation {
 public:
  void keep(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::optional<std::string> text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

// Puts the last dictation on the clipboard, checked as a dictation's is. Any thread but the main
// one (the clipboard answers there). Error: no dictation yet, or the clipboard's.
common::Status copy_last_dictation(host::App& app);

}  // namespace sys
