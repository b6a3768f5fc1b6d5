#include "ipc/record_json.hpp"

#include <fmt/format.h>

namespace ipc {

RecordJson::RecordJson(const ipc::Json& value, std::string_view struct_name, size_t field_count) : value_(value) {
  if (value.is_array()) {
    // A wrong length shows once the reader runs out of elements (short) or finds one too
    // many (long): after any element error before that point.
    if (value.size() < field_count) {
      error_position_ = value.size();
      field_error_ = fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), struct_name,
                                 field_count);
    } else if (value.size() > field_count) {
      error_position_ = field_count;
      field_error_ = fmt::format("invalid length {}, expected fewer elements in array", value.size());
    }
  } else if (!value.is_object()) {
    shape_error_ = ipc::invalid_type(value, fmt::format("struct {}", struct_name));
  }
}

}  // namespace ipc
