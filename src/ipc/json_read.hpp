#pragma once
// Strict reading of JSON values into C++ types, with error texts in the JSON reader's usual
// wording ("invalid type: string \"x\", expected u64"). Integers must be integral and in
// range; nothing is converted silently.
#include <nlohmann/json.hpp>

#include "ipc/json_fwd.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ipc {

// How a JSON value is named in a mismatch: `integer \`5\``, `string "x"`, `map`, ...
std::string describe_unexpected(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);

// A float as the JSON number of its shortest single-precision text (0.1f -> 0.1).
Json f32_json(float value);

template <class T>
struct JsonReader;  // specialised below; records provide `static std::expected<T, std::string> from_json(const Json&)`

template <class T>
std::expected<T, std::string> read_json(const Json& value) {
  return JsonReader<T>::read(value);
}

template <>
struct JsonReader<std::string> {
  static std::expected<std::string, std::string> read(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct JsonReader<bool> {
  static std::expected<bool, std::string> read(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <>
struct JsonReader<float> {
  static std::expected<float, std::string> read(const Json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f32"));
    // A double past the float range has no float value (converting it is undefined): the
    // nearest float stands in.
    constexpr double limit = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(v.get<double>(), -limit, limit));
  }
};

template <>
struct JsonReader<double> {
  static std::expected<double, std::string> read(const Json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
  }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct JsonReader<T> {
  static constexpr std::string_view name() {
    if constexpr (std::is_same_v<T, uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, int32_t>) return "i32";
    else return "i64";
  }
  static std::expected<T, std::string> read(const Json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::unexpected(invalid_value(v, name()));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        // Values built in code may hold a non-negative number as signed.
        if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(invalid_value(v, name()));
        return static_cast<T>(i);
      } else {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(invalid_value(v, name()));
        return static_cast<T>(i);
      }
    }
    return std::unexpected(invalid_type(v, name()));
  }
};

template <class T>
struct JsonReader<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = read_json<T>(v);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct JsonReader<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto x = read_json<T>(item);
      if (!x) return std::unexpected(x.error());
      out.push_back(std::move(*x));
    }
    return out;
  }
};

template <class T>
  requires requires(const Json& j) {
    { T::from_json(j) } -> std::same_as<std::expected<T, std::string>>;
  }
struct JsonReader<T> {
  static std::expected<T, std::string> read(const Json& v) { return T::from_json(v); }
};

// Reads the fields of one JSON object into a record. A missing field is an error unless its
// type is optional; unknown fields are ignored.
class RecordReader {
 public:
  RecordReader(const Json& value, std::string_view struct_name);

  // The object itself is not a JSON object: the error to return.
  std::optional<std::string> kind_error() const { return kind_error_; }

  template <class T>
  std::expected<T, std::string> field(std::string_view key) const {
    auto it = value_.find(std::string(key));
    if (it == value_.end()) {
      if constexpr (is_optional<T>::value) return T{};
      return std::unexpected("missing field `" + std::string(key) + "`");
    }
    return read_json<T>(*it);
  }

 private:
  template <class U>
  struct is_optional : std::false_type {};
  template <class U>
  struct is_optional<std::optional<U>> : std::true_type {};

  const Json& value_;
  std::optional<std::string> kind_error_;
};

}  // namespace ipc
