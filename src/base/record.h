// Records read from parsed JSON the strict way: undeclared keys are refused,
// required keys must be there, and a record may also come as a JSON array of
// its fields in declaration order. The texts are the usual decoder's:
//   unknown field `x`, expected one of `a`, `b`, `c`
//   missing field `x`
//   invalid length 2, expected struct Name with 5 elements
//   invalid length 6, expected fewer elements in array
//   invalid type: sequence, expected struct Name
// Repeated keys never reach here: the strict JSON reader refuses them.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace desktop::record {

template <class T>
using ValueReader = std::function<Result<T>(const Json&)>;

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" ("" for no names).
std::string one_of(const std::vector<std::string_view>& names);
std::string unknown_field(std::string_view key, const std::vector<std::string_view>& fields);
std::string unknown_variant(std::string_view value, const std::vector<std::string_view>& variants);

// Value readers with the decoder's type and value texts.
Result<std::string> string_value(const Json& v);
Result<bool> bool_value(const Json& v);
Result<std::uint64_t> u64_value(const Json& v);
Result<std::uint32_t> u32_value(const Json& v);
Result<std::uint64_t> usize_value(const Json& v);
Result<std::int64_t> i64_value(const Json& v);
Result<double> f64_value(const Json& v);
Result<std::vector<std::string>> string_list_value(const Json& v);
Result<Json> any_value(const Json& v);

// A unit-only enumeration: a string naming a variant, or a map with that one
// key and a null value. Answers the variant's index in `variants`.
Result<std::size_t> variant_value(const Json& v, const std::vector<std::string_view>& variants);

// Reads one record. Declare the fields in their order, then call `read`.
class Reader {
 public:
  explicit Reader(std::string_view struct_name) : name_(struct_name) {}

  // Must be present (in an array: at its position).
  template <class T>
  Reader& required(std::string_view key, T& out, ValueReader<T> read) {
    add(key, Presence::Required, [&out, read = std::move(read)](const Json& v) -> Status {
      QUILL_TRY(out, read(v));
      return ok_status();
    });
    return *this;
  }

  // Absent or null in an object: nullopt. An array must still hold its
  // element (null for none).
  template <class T>
  Reader& optional(std::string_view key, std::optional<T>& out, ValueReader<T> read) {
    add(key, Presence::Optional, [&out, read = std::move(read)](const Json& v) -> Status {
      if (v.is_null()) {
        out.reset();
        return ok_status();
      }
      QUILL_TRY(out, read(v));
      return ok_status();
    });
    return *this;
  }

  // Absent (also at the end of an array): `out` keeps the value it has.
  template <class T>
  Reader& defaulted(std::string_view key, T& out, ValueReader<T> read) {
    add(key, Presence::Default, [&out, read = std::move(read)](const Json& v) -> Status {
      QUILL_TRY(out, read(v));
      return ok_status();
    });
    return *this;
  }

  // Keys the record does not declare are skipped instead of refused.
  Reader& allow_unknown_keys() {
    allow_unknown_ = true;
    return *this;
  }

  // Object keys are visited in ascending byte order; the first failure ends
  // the read.
  Status read(const Json& v) const;

 private:
  enum class Presence { Required, Optional, Default };
  struct Field {
    std::string_view key;
    Presence presence;
    std::function<Status(const Json&)> read;
  };
  void add(std::string_view key, Presence p, std::function<Status(const Json&)> read) {
    fields_.push_back(Field{key, p, std::move(read)});
  }

  std::string_view name_;
  std::vector<Field> fields_;
  bool allow_unknown_ = false;
};

}  // namespace desktop::record
