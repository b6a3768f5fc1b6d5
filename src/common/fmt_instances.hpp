#pragma once
// spdlog formats every log call through fmt::detail::vformat_to<char>, a template that each file
// would otherwise instantiate and compile in full (float and integer writers, the format-string
// parser: about a quarter of a small file's compile time). The shared fmt library already
// carries that instance; declaring it extern makes every file use the library's copy. fmt 10
// declares it itself.
#include <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                               basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
