#pragma once
// Results carry the user-facing error message as a string.
#include <expected>
#include <string>

namespace common {
template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}
}  // namespace common

#define SCRIV_CONCAT_INNER(a, b) a##b
#define SCRIV_CONCAT(a, b) SCRIV_CONCAT_INNER(a, b)

// SCRIV_TRY(auto x, expr): unwraps an expected or returns its error from the enclosing
// function (which must return some std::expected<_, std::string>).
#define SCRIV_TRY(decl, expr)                                                   \
  auto SCRIV_CONCAT(scriv_try_, __LINE__) = (expr);                             \
  if (!SCRIV_CONCAT(scriv_try_, __LINE__))                                      \
    return std::unexpected(std::move(SCRIV_CONCAT(scriv_try_, __LINE__).error())); \
  decl = std::move(*SCRIV_CONCAT(scriv_try_, __LINE__))

// SCRIV_TRY_VOID(expr): for expected<void, string>.
#define SCRIV_TRY_VOID(expr)                                                    \
  do {                                                                          \
    auto scriv_try_v = (expr);                                                  \
    if (!scriv_try_v) return std::unexpected(std::move(scriv_try_v.error()));   \
  } while (0)
