// The languages the multilingual models know, by id (0 = "en" … 99 = "yue"); language id k is
// token sot + 1 + k.
#pragma once

#include <string_view>

namespace whisper {

inline constexpr int kLanguageCount = 100;

int lang_max_id();
const char* lang_str(int id);        // null when out of range
int lang_id(std::string_view code);  // -1 when unknown

}  // namespace whisper
