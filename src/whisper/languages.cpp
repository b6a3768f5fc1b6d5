/*
 * Translates between language ids and short language codes using one fixed table, where the
 * position of a code is its id.
 */
#include "whisper/languages.hpp"

#include <array>

namespace whisper {
namespace {
// Reordering entries changes their ids and therefore their tokens. A missing entry would become a
// null pointer, which lang_id must not compare.
constexpr std::array<const char*, kLanguageCount> kLanguages = {
    "en", "zh", "de", "es",  "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv",
    "it", "id", "hi", "fi",  "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",
    "th", "ur", "hr", "bg",  "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
    "az", "sl", "kn", "et",  "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
    "gl", "mr", "pa", "si",  "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu",
    "am", "yi", "lo", "uz",  "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
    "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
}  // namespace

int lang_max_id() { return kLanguageCount - 1; }

const char* lang_str(int id) { return id >= 0 && id < kLanguageCount ? kLanguages[id] : nullptr; }

int lang_id(std::string_view code) {
  // Matches the whole code exactly, including case, so "EN" gives -1.
  for (int i = 0; i < kLanguageCount; ++i)
    if (code == kLanguages[i]) return i;
  return -1;
}

}  // namespace whisper
