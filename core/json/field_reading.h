#pragma once

// The one reading of records by their field tables, written as templates over a value view and
// instantiated by the two readers' own sources: JsonView (record_fields.cc) and the fast
// reader's view of its parser's values (json_fast.cc). Only those two files include this one.
//
// A view V offers: is_null/is_array/is_object; string(), flag(), number(), integer(); array_size
// and for_each_element(visit); for_each_member(visit(key, value, key_place)); to_generic(),
// to_raw() and compact_text(); and the failures invalid_type, invalid_value, invalid_length,
// error and V::duplicate_field, of type V::Failure, which is contextually true when reading
// failed. The fast view's failures carry no text: its caller falls back to the general reader,
// which meets the same failure and words it.

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/json/json_reader.h"
#include "core/json/raw_json.h"
#include "core/json/record_budget.h"
#include "core/json/record_fields.h"

namespace tidedesk::field_reading {

template <class V>
using FailureOf = typename V::Failure;

template <class T>
T& member_at(void* record, const FieldSpec& field) {
  return *reinterpret_cast<T*>(static_cast<unsigned char*>(record) + field.offset);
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

template <class V>
FailureOf<V> read_record(const V& value, const RecordSchema& schema, void* record);

// The failure of a list or map that would take more records than the open budget has left.
template <class V>
FailureOf<V> over_budget(const V& value) {
  return value.error(fmt::format("more than {} records in all", record_budget_limit()));
}

// What a list must be: an array ("a sequence") of at most kMaxListRecords elements, taken from
// the open record budget.
template <class V>
FailureOf<V> check_list(const V& value) {
  if (!value.is_array())
    return value.invalid_type("a sequence");
  if (value.array_size() > kMaxListRecords)
    return value.invalid_length(value.array_size(), "at most 100000 records");
  if (!take_records(value.array_size()))
    return over_budget(value);
  return {};
}

template <class V>
FailureOf<V> read_list(const V& value, const RecordSchema& schema, const RecordOps& ops,
                       void* list) {
  if (auto failure = check_list(value))
    return failure;
  ops.reserve(list, value.array_size());
  return value.for_each_element(
      [&](const V& element) { return read_record(element, schema, ops.append(list)); });
}

// An integer within the range of Int: one beyond it is an invalid value, any other number or type
// an invalid type, both expecting `expected`.
template <class Int, class V>
FailureOf<V> read_integer(const V& value, std::optional<Int>& out, std::string_view expected) {
  constexpr auto kLow = std::numeric_limits<Int>::min();
  constexpr auto kHigh = std::numeric_limits<Int>::max();
  const JsonInteger integer = value.integer();
  switch (integer.kind) {
    case JsonInteger::Kind::Signed:
      if (integer.signed_value < kLow || integer.signed_value > kHigh)
        return value.invalid_value(expected);
      out = static_cast<Int>(integer.signed_value);
      return {};
    case JsonInteger::Kind::Unsigned:
      if (integer.unsigned_value > static_cast<std::uint64_t>(kHigh))
        return value.invalid_value(expected);
      out = static_cast<Int>(integer.unsigned_value);
      return {};
    case JsonInteger::Kind::None:
      break;
  }
  return value.invalid_type(expected);
}

template <class V>
FailureOf<V> read_text_map(const V& value,
                           std::optional<std::unordered_map<std::string, std::string>>& out) {
  if (!value.is_object())
    return value.invalid_type("a map");
  std::unordered_map<std::string, std::string> map;
  auto failure = value.for_each_member(
      [&](std::string_view key, const V& member, typename V::KeyPlace) -> FailureOf<V> {
        const std::optional<std::string_view> text = member.string();
        if (!text)
          return member.invalid_type("a string");
        if (!take_records(1))
          return over_budget(value);
        map.insert_or_assign(std::string(key), std::string(*text));
        return {};
      });
  if (failure)
    return failure;
  out = std::move(map);
  return {};
}

template <class V>
FailureOf<V> read_text_list(const V& value, std::optional<std::vector<std::string>>& out) {
  if (auto failure = check_list(value))
    return failure;
  std::vector<std::string>& texts = out.emplace();
  texts.reserve(value.array_size());
  return value.for_each_element([&](const V& element) -> FailureOf<V> {
    const std::optional<std::string_view> text = element.string();
    if (!text)
      return element.invalid_type("a string");
    texts.emplace_back(*text);
    return {};
  });
}

// What a value of the wrong type gives: nothing for null (the field stays absent) unless the
// field refuses null, otherwise the invalid-type failure.
template <class V>
FailureOf<V> absent_if_null(const V& value, const FieldSpec& field, std::string_view expected) {
  if (value.is_null() && !(field.rules & kFieldNotNull))
    return {};
  return value.invalid_type(expected);
}

// The kinds that hold containers or whole values (see read_field), which take null before
// anything else. Kept out of the record loop so that the loop stays small enough for the compiler
// to inline the scalar reads into it.
template <class V>
[[gnu::noinline]] FailureOf<V> read_other_field(const FieldSpec& field, const V& value,
                                                void* record) {
  if (field.kind == FieldKind::AnyValue) {
    member_at<nlohmann::json>(record, field) = value.to_generic();
    return {};
  }
  if (field.kind == FieldKind::IdText) {
    if (!value.is_null()) {
      member_at<std::optional<std::string>>(record, field) = value.compact_text();
      return {};
    }
    return absent_if_null(value, field, "a string");
  }
  if (value.is_null() && !(field.rules & kFieldNotNull))
    return {};
  switch (field.kind) {
    case FieldKind::RawValue:
      member_at<std::optional<nlohmann::json>>(record, field) = value.to_generic();
      return {};
    case FieldKind::RawText:
      member_at<std::optional<RawJson>>(record, field).emplace(value.to_raw());
      return {};
    case FieldKind::TextMap:
      return read_text_map(
          value,
          member_at<std::optional<std::unordered_map<std::string, std::string>>>(record, field));
    case FieldKind::TextList:
      return read_text_list(value,
                            member_at<std::optional<std::vector<std::string>>>(record, field));
    case FieldKind::Record: {
      void* nested = field.ops->emplace(&member_at<unsigned char>(record, field));
      return read_record(value, field.nested(), nested);
    }
    case FieldKind::List: {
      void* list = field.ops->emplace_list(&member_at<unsigned char>(record, field));
      return read_list(value, field.nested(), *field.ops, list);
    }
    default:
      return value.invalid_type("a known kind");
  }
}

// Reads one value into the member that `field` names in `record`. Each scalar kind looks for its
// own type first and only then for null, and is inlined into the record loop: this runs for
// every field of every record of the push stream.
template <class V>
[[gnu::always_inline]] inline FailureOf<V> read_field(const FieldSpec& field, const V& value,
                                                      void* record) {
  switch (field.kind) {
    case FieldKind::Text:
      if (const std::optional<std::string_view> text = value.string()) {
        member_at<std::optional<std::string>>(record, field).emplace(*text);
        return {};
      }
      return absent_if_null(value, field, "a string");
    case FieldKind::LenientText:
      if (const std::optional<std::string_view> text = value.string())
        member_at<std::optional<std::string>>(record, field).emplace(*text);
      return {};
    case FieldKind::IdText:
      if (const std::optional<std::string_view> text = value.string()) {
        member_at<std::optional<std::string>>(record, field).emplace(*text);
        return {};
      }
      return read_other_field(field, value, record);
    case FieldKind::LenientNumber:
      if (const std::optional<double> number = value.number())
        member_at<std::optional<double>>(record, field) = *number;
      return {};
    case FieldKind::Number:
      if (const std::optional<double> number = value.number()) {
        member_at<std::optional<double>>(record, field) = *number;
        return {};
      }
      return absent_if_null(value, field, "f64");
    case FieldKind::Int64:
      if (value.is_null())
        return absent_if_null(value, field, "i64");
      return read_integer(value, member_at<std::optional<std::int64_t>>(record, field), "i64");
    case FieldKind::Int32:
      if (value.is_null())
        return absent_if_null(value, field, "i32");
      return read_integer(value, member_at<std::optional<std::int32_t>>(record, field), "i32");
    case FieldKind::Flag:
      if (const std::optional<bool> flag = value.flag()) {
        member_at<std::optional<bool>>(record, field) = *flag;
        return {};
      }
      return absent_if_null(value, field, "a boolean");
    default:
      return read_other_field(field, value, record);
  }
}

// Reads an object or array into `record` (which starts with every field absent) by the schema.
// Keys that are none of the record's are skipped whatever they hold; a known key given twice is
// refused (only text meets one, as a generic value holds each key once, and the fast reader
// leaves it to the fallback).
template <class V>
[[gnu::flatten]] FailureOf<V> read_record(const V& value, const RecordSchema& schema,
                                          void* record) {
  const std::span<const FieldSpec> fields = schema.fields();
  std::uint64_t seen = 0;
  if (value.is_array()) {
    const std::size_t size = value.array_size();
    if (size > fields.size())
      return value.invalid_length(size, "fewer elements in array");
    if (size == 0 && schema.refuse_empty_array()) {
      return value.invalid_length(
          0, fmt::format("{} with {} elements", schema.expected(), fields.size()));
    }
    std::size_t i = 0;
    if (auto failure = value.for_each_element(
            [&](const V& element) { return read_field(fields[i++], element, record); })) {
      return failure;
    }
    seen = size == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << size) - 1;
  } else if (!value.is_object()) {
    return value.invalid_type(schema.expected());
  } else {
    std::size_t next = 0;
    auto failure = value.for_each_member(
        [&](std::string_view key, const V& member, typename V::KeyPlace where) -> FailureOf<V> {
          const std::size_t i = field_index(fields, next, key);
          if (i == fields.size())
            return {};  // Not one of the record's keys: skipped whatever it holds.
          const std::uint64_t bit = std::uint64_t{1} << i;
          if (seen & bit)
            return V::duplicate_field(key, where);
          seen |= bit;
          next = i + 1;
          return read_field(fields[i], member, record);
        });
    if (failure)
      return failure;
  }
  if (const std::uint64_t missing = schema.required() & ~seen) {
    const auto first = static_cast<std::size_t>(__builtin_ctzll(missing));
    return value.error(fmt::format("missing field `{}`", fields[first].key));
  }
  return {};
}

}  // namespace tidedesk::field_reading
