// Splitting long texts into overlapping chunks, joining the processed chunks, and the
// word-level change list.
#include <fmt/format.h>

#include <algorithm>

#include "ai/llama.hpp"
#include "common/text.hpp"

namespace ai {
namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// UTF-8 characters are at most four bytes; a longer run of continuation bytes is malformed
// text, whose bytes then count as characters of their own.
constexpr int kMaxContinuation = 3;

// The start of the character that holds byte `pos` (not before `floor`); `pos` itself when
// no lead byte is in reach (malformed text).
size_t floor_boundary(std::string_view text, size_t pos, size_t floor) {
  size_t p = pos;
  for (int steps = 0; p > floor && is_continuation(text[p]) && steps < kMaxContinuation; ++steps) --p;
  return is_continuation(text[p]) ? pos : p;
}

// The end of the character that holds byte `pos`.
size_t ceil_boundary(std::string_view text, size_t pos) {
  size_t p = pos;
  for (int steps = 0; p < text.size() && is_continuation(text[p]) && steps < kMaxContinuation; ++steps) ++p;
  return p;
}

size_t end_of_character_at(std::string_view text, size_t start) { return ceil_boundary(text, start + 1); }

bool has_ascii_punctuation(std::string_view word) {
  return std::any_of(word.begin(), word.end(), [](char c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
  });
}

ChangeType classify(std::string_view original, std::string_view cleaned) {
  if (original.size() != cleaned.size()) return ChangeType::WordCorrection;
  if (has_ascii_punctuation(original) != has_ascii_punctuation(cleaned)) return ChangeType::Punctuation;
  if (common::to_lowercase(original) == common::to_lowercase(cleaned)) return ChangeType::Formatting;
  return ChangeType::Grammar;
}

}  // namespace

common::Result<std::vector<ChunkSpan>> chunk_spans(std::string_view text, uint64_t chunk_size, uint64_t overlap) {
  if (chunk_size == 0) return common::fail("Invalid chunk size 0: a chunk must hold at least one character");
  if (overlap >= chunk_size)
    return common::fail(
        fmt::format("Invalid chunk overlap {}: it must be smaller than the chunk size {}", overlap, chunk_size));
  std::vector<ChunkSpan> spans;
  const size_t len = text.size();
  size_t start = 0;
  while (start < len) {
    if (chunk_size >= len - start) {
      spans.push_back({start, len});
      break;
    }
    size_t end = floor_boundary(text, start + chunk_size, start);
    // A chunk too small for its first character still holds that one character whole.
    if (end == start) end = end_of_character_at(text, start);
    spans.push_back({start, end});
    size_t next = end > overlap ? floor_boundary(text, end - overlap, 0) : 0;
    start = next > start ? next : end_of_character_at(text, start);
  }
  return spans;
}

common::Result<std::vector<std::string>> LlamaProcessor::create_chunks(std::string_view text, uint64_t chunk_size,
                                                                       uint64_t overlap) {
  SCRIV_TRY(auto spans, chunk_spans(text, chunk_size, overlap));
  std::vector<std::string> chunks;
  chunks.reserve(spans.size());
  for (const auto& span : spans) chunks.emplace_back(text.substr(span.start, span.end - span.start));
  return chunks;
}

std::string LlamaProcessor::stitch_chunks(const std::vector<std::string>& processed, uint64_t overlap) {
  std::string joined;
  for (size_t i = 0; i < processed.size(); ++i) {
    std::string_view piece = processed[i];
    if (i == 0) {
      joined.append(piece);
    } else if (overlap < piece.size()) {
      joined.append(piece.substr(ceil_boundary(piece, overlap)));
    }
  }
  return joined;
}

std::vector<TextChange> LlamaProcessor::generate_changes(std::string_view input, std::string_view processed) {
  const auto before = common::split_whitespace(input);
  const auto after = common::split_whitespace(processed);
  std::vector<TextChange> changes;
  for (size_t i = 0; i < std::max(before.size(), after.size()); ++i) {
    std::string_view original = i < before.size() ? before[i] : std::string_view();
    std::string_view cleaned = i < after.size() ? after[i] : std::string_view();
    if (original == cleaned) continue;
    changes.push_back({std::string(original), std::string(cleaned), classify(original, cleaned), i});
  }
  return changes;
}

}  // namespace ai
