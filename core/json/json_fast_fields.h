#pragma once

// The fast reader's side of the field tables (core/json_reader.h), for the files that hold
// tables read on hot paths: fast_field entries read the common kinds inline, and
// read_fields_fast reads a whole record by its table with direct calls, so that a record costs
// no indirect call per field. What they read is what the kinds' read_fast functions read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <simdjson.h>

#include "core/json/json_fast.h"
#include "core/json/json_reader.h"

namespace tidedesk {

// A FastValue holds the parser's own handle to a value, which is a plain pair of document and
// position.
struct FastValueAccess {
  static_assert(sizeof(simdjson::dom::element) == sizeof(FastValue::handle_));
  static_assert(std::is_trivially_copyable_v<simdjson::dom::element>);

  static simdjson::dom::element element(FastValue value) {
    simdjson::dom::element e;
    std::memcpy(static_cast<void*>(&e), value.handle_, sizeof e);
    return e;
  }
  static FastValue value(simdjson::dom::element e) {
    FastValue v;
    std::memcpy(v.handle_, static_cast<const void*>(&e), sizeof e);
    return v;
  }
};

namespace fast_fields {

using simdjson::dom::element_type;

inline simdjson::dom::element el(FastValue value) { return FastValueAccess::element(value); }
inline FastValue wrap(simdjson::dom::element e) { return FastValueAccess::value(e); }

// IdText beyond strings and integers: the compact JSON text of the value.
bool id_text_of_other(FastValue value, std::optional<std::string>& out);

std::string integer_text(std::int64_t i);
std::string unsigned_text(std::uint64_t u);

// How a kind reads a value; kinds without an inline form call their own read_fast.
template <class Kind>
struct Read {
  template <class T>
  static bool read(FastValue value, T& out) {
    return Kind::read_fast(value, out);
  }
};

template <>
struct Read<kinds::Text> {
  static bool read(FastValue value, std::optional<std::string>& out) {
    const simdjson::dom::element e = el(value);
    switch (e.type()) {
      case element_type::STRING:
        out.emplace(e.get_string().value_unsafe());
        return true;
      case element_type::NULL_VALUE:
        return true;
      default:
        return false;
    }
  }
};

template <>
struct Read<kinds::IdText> {
  static bool read(FastValue value, std::optional<std::string>& out) {
    const simdjson::dom::element e = el(value);
    switch (e.type()) {
      case element_type::NULL_VALUE:
        return true;
      case element_type::STRING:
        out.emplace(e.get_string().value_unsafe());
        return true;
      case element_type::INT64:
        out = integer_text(e.get_int64().value_unsafe());
        return true;
      case element_type::UINT64:
        out = unsigned_text(e.get_uint64().value_unsafe());
        return true;
      default:
        return id_text_of_other(value, out);
    }
  }
};

// Integers of either sign are converted; any other type stays absent.
template <>
struct Read<kinds::LenientNumber> {
  static bool read(FastValue value, std::optional<double>& out) {
    double number = 0;
    if (!el(value).get_double().get(number))
      out = number;
    return true;
  }
};

template <>
struct Read<kinds::Number> {
  static bool read(FastValue value, std::optional<double>& out) {
    const simdjson::dom::element e = el(value);
    double number = 0;
    if (!e.get_double().get(number)) {
      out = number;
      return true;
    }
    return e.is_null();
  }
};

template <class Int>
bool read_integer(FastValue value, std::optional<Int>& out) {
  const simdjson::dom::element e = el(value);
  switch (e.type()) {
    case element_type::NULL_VALUE:
      return true;
    case element_type::INT64: {
      const std::int64_t i = e.get_int64().value_unsafe();
      if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max())
        return false;
      out = static_cast<Int>(i);
      return true;
    }
    default:
      // An unsigned value is above the signed range; it and any other type are failures.
      return false;
  }
}

template <>
struct Read<kinds::Int64> {
  static bool read(FastValue value, std::optional<std::int64_t>& out) {
    return read_integer(value, out);
  }
};

template <>
struct Read<kinds::Int32> {
  static bool read(FastValue value, std::optional<std::int32_t>& out) {
    return read_integer(value, out);
  }
};

template <>
struct Read<kinds::Flag> {
  static bool read(FastValue value, std::optional<bool>& out) {
    const simdjson::dom::element e = el(value);
    bool flag = false;
    if (!e.get_bool().get(flag)) {
      out = flag;
      return true;
    }
    return e.is_null();
  }
};

template <class Kind, auto Member>
bool read_member(FastValue value, void* record) {
  using R = typename detail::MemberOf<decltype(Member)>::Record;
  return Read<Kind>::read(value, static_cast<R*>(record)->*Member);
}

// Keys are short: compared inline a word at a time (the first and last words overlap for keys
// that are no whole number of words), they need no call to memcmp.
inline bool same_key(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size())
    return false;
  const char* x = a.data();
  const char* y = b.data();
  auto word = [](const char* p, auto size) {
    decltype(size) w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (word(x + i, std::uint64_t{}) != word(y + i, std::uint64_t{}))
        return false;
    }
    return word(x + n - 8, std::uint64_t{}) == word(y + n - 8, std::uint64_t{});
  }
  if (n >= 4) {
    return word(x, std::uint32_t{}) == word(y, std::uint32_t{}) &&
           word(x + n - 4, std::uint32_t{}) == word(y + n - 4, std::uint32_t{});
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i])
      return false;
  }
  return true;
}

// The field of `key`: members usually come in declaration order with some left out, so the
// search starts at the field after the last one found and wraps around.
inline std::size_t field_index(std::span<const FieldSpec> fields, std::size_t next,
                               std::string_view key) {
  for (std::size_t k = next; k < fields.size(); ++k) {
    if (same_key(fields[k].key, key))
      return k;
  }
  for (std::size_t k = 0; k < next && k < fields.size(); ++k) {
    if (same_key(fields[k].key, key))
      return k;
  }
  return fields.size();
}

// Reads an object or array into a record by its fields, read_field(i, value) reading the value
// of field i. False on any failure and for a known key given twice (the general reader then
// decides, keeping the last one); an empty array only where `empty_array_allowed`.
template <class ReadField>
bool read_record_members(FastValue value, std::span<const FieldSpec> fields,
                         bool empty_array_allowed, ReadField&& read_field) {
  const simdjson::dom::element e = el(value);
  simdjson::dom::array elements;
  if (!e.get_array().get(elements)) {
    if (elements.size() > fields.size() || (elements.size() == 0 && !empty_array_allowed))
      return false;
    std::size_t i = 0;
    for (simdjson::dom::element element : elements) {
      if (!read_field(i++, wrap(element)))
        return false;
    }
    return true;
  }
  simdjson::dom::object members;
  if (e.get_object().get(members))
    return false;
  std::uint64_t seen = 0;
  std::size_t next = 0;
  for (simdjson::dom::key_value_pair member : members) {
    const std::size_t i = field_index(fields, next, member.key);
    if (i == fields.size())
      continue;  // Not one of the record's keys: skipped whatever it holds.
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit)
      return false;
    seen |= bit;
    next = i + 1;
    if (!read_field(i, wrap(member.value)))
      return false;
  }
  return true;
}

// Field i of a table known at compile time, by a direct call.
template <const auto& Fields, std::size_t... I>
[[gnu::always_inline]] inline bool read_field_at(std::size_t i, FastValue value, void* record,
                                                 std::index_sequence<I...>) {
  bool read = false;
  (void)((i == I && ((read = Fields[I].read_fast(value, record)), true)) || ...);
  return read;
}

}  // namespace fast_fields

// A field table entry whose fast reading of the common kinds is inline; otherwise as field<>.
template <class Kind, auto Member>
constexpr FieldSpec fast_field(std::string_view key) {
  FieldSpec spec = field<Kind, Member>(key);
  spec.read_fast = &fast_fields::read_member<Kind, Member>;
  return spec;
}

// The whole-record fast reader of a field table with static storage (RecordSchema::read_fast).
template <const auto& Fields>
bool read_fields_fast(FastValue value, void* record, bool empty_array_allowed) {
  constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(Fields)>>;
  static_assert(kCount <= 64, "a record's fields are tracked in one 64-bit set");
  return fast_fields::read_record_members(
      value, Fields, empty_array_allowed, [&](std::size_t i, FastValue member) {
        return fast_fields::read_field_at<Fields>(i, member, record,
                                                  std::make_index_sequence<kCount>{});
      });
}

}  // namespace tidedesk
