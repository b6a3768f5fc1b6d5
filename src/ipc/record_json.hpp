#pragma once
// Reading a record from JSON in either of the two forms callers send: an object keyed by
// field name (unknown keys ignored, optional fields may be missing or null), or an array
// holding exactly all fields in declared order. Errors use the JSON reader's wording, and
// the one reported is the first a reader walking the input in order would meet.
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/json_read.hpp"

namespace ipc {

class RecordJson {
 public:
  RecordJson(const ipc::Json& value, std::string_view struct_name, size_t field_count);

  // Field `index` (declared order) named `key`; on failure records the error and returns T{}.
  template <class T>
  T field(size_t index, std::string_view key) {
    if (shape_error_) return T{};
    if (value_.is_array()) {
      if (index >= value_.size()) return T{};  // the length error is already recorded
      return keep(ipc::read_json<T>(value_[index]), index);
    }
    auto it = value_.find(std::string(key));
    if (it == value_.end()) {
      if constexpr (is_optional<T>::value) return T{};
      return keep<T>(std::unexpected("missing field `" + std::string(key) + "`"), value_.size() + index);
    }
    return keep(ipc::read_json<T>(*it), static_cast<size_t>(std::distance(value_.begin(), it)));
  }

  // The error to report once every field was read, if any.
  std::optional<std::string> error() const { return shape_error_ ? shape_error_ : field_error_; }

 private:
  template <class U>
  struct is_optional : std::false_type {};
  template <class U>
  struct is_optional<std::optional<U>> : std::true_type {};

  template <class T>
  T keep(std::expected<T, std::string> result, size_t position) {
    if (result) return std::move(*result);
    if (position < error_position_) {
      error_position_ = position;
      field_error_ = std::move(result.error());
    }
    return T{};
  }

  const ipc::Json& value_;
  std::optional<std::string> shape_error_;
  std::optional<std::string> field_error_;
  size_t error_position_ = std::numeric_limits<size_t>::max();
};

// An optional text as JSON: the string, or null when absent.
inline ipc::Json optional_json(const std::optional<std::string>& value) {
  return value ? ipc::Json(*value) : ipc::Json(nullptr);
}

}  // namespace ipc
