/*
 * Puts one wording on every JSON mismatch: both error builders set describe_unexpected's text
 * before the expectation, and RecordReader stores such a text at construction, for callers to
 * check before reading fields.
 */
#include "ipc/json_read.hpp"

#include <fmt/format.h>

#include <cmath>

namespace ipc {

std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // One decimal keeps whole floats apart from integers: 5.0 reads `5.0`, the integer `5`.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e16) return fmt::format("floating point `{:.1f}`", d);
      return fmt::format("floating point `{}`", d);
    }
    // Dumping the text as JSON again adds the quotes and escapes.
    case Json::value_t::string: return fmt::format("string {}", Json(v.get<std::string>()).dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unexpected value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(value), expected);
}

Json f32_json(float value) {
  // JSON has no number for NaN or infinity.
  if (!std::isfinite(value)) return nullptr;
  // Widening 0.1f directly would give 0.10000000149011612.
  return std::stod(fmt::format("{}", value));
}

// Keeps only a reference: `value` must outlive the reader.
RecordReader::RecordReader(const Json& value, std::string_view struct_name) : value_(value) {
  if (!value.is_object()) kind_error_ = invalid_type(value, fmt::format("struct {}", struct_name));
}

}  // namespace ipc
