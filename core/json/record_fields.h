#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/result.h"
#include "core/json/json_reader.h"
#include "core/json/raw_json.h"

namespace tidedesk {

// The field tables of JSON-shaped records. A record's fields are written once, as a table of
// entries field<kind, &Record::member>("key") in declaration order, and both readers read the
// record through that table: the general one from a generic value or text (JsonView,
// core/json/json_reader.h) and the fast one from a fast document (core/json/json_fast.h). The
// reading rules are those of json_reader.h: an object gives the record by its keys (unknown keys
// skipped, missing keys absent), an array gives the fields by position (at most one element per
// field); any other value is an invalid-type error expecting the record's text.
//
// A table is data, not code: an entry names its kind and where its member lies in the record, so
// that the fast reader's code, which alone sees the JSON parser, reads every record by the same
// loop.

// How a field's value is read, and so which member type it fills. Null gives absent for every
// kind but AnyValue (unless the field refuses null).
enum class FieldKind : std::uint8_t {
  Text,           // std::optional<std::string>: a string; expecting "a string"
  LenientText,    // std::optional<std::string>: a string; any other type gives absent
  IdText,         // std::optional<std::string>: a string unchanged, any other type its JSON text
  LenientNumber,  // std::optional<double>: a number; any other type gives absent
  Number,         // std::optional<double>: a number; expecting "f64"
  Int64,          // std::optional<std::int64_t>: an integer in range; expecting "i64"
  Int32,          // std::optional<std::int32_t>: an integer in range; expecting "i32"
  Flag,           // std::optional<bool>: true or false; expecting "a boolean"
  RawValue,       // std::optional<nlohmann::json>: any value, kept whole
  RawText,        // std::optional<RawJson>: any value, kept unread
  AnyValue,       // nlohmann::json: any value, null included
  TextMap,        // std::optional<std::unordered_map<std::string, std::string>>: an object of
                  // strings; expecting "a map", and "a string" for each value (last key wins)
  TextList,       // std::optional<std::vector<std::string>>: an array of strings; expecting
                  // "a sequence", and "a string" for each element
  Record,         // std::optional<R>: a nested record
  List,           // std::optional<std::vector<R>>: an array whose every element is a record R;
                  // expecting "a sequence"
};

// Rules of one field beyond its kind.
enum FieldRule : std::uint8_t {
  kFieldRequired = 1,  // Left out, the record is the error "missing field `{key}`".
  kFieldNotNull = 2,   // Null is read as any other value of the wrong type, so it fails.
};

class RecordSchema;

// What the readers do with a nested record type without knowing it.
struct RecordOps {
  void* (*emplace)(void* optional_record);     // std::optional<R>: holds a fresh R, returned
  void* (*emplace_list)(void* optional_list);  // std::optional<std::vector<R>>: an empty list
  void (*reserve)(void* list, std::size_t more);
  void* (*append)(void* list);  // std::vector<R>: a fresh R at its end, returned
};

// One entry of a field table.
struct FieldSpec {
  std::string_view key;
  FieldKind kind = FieldKind::Text;
  std::uint8_t rules = 0;                     // FieldRule bits.
  std::uint32_t offset = 0;                   // Of the member within the record.
  const RecordSchema& (*nested)() = nullptr;  // Record and List: the nested record's schema.
  const RecordOps* ops = nullptr;             // Record and List: the nested record's operations.
};

// A record's reading rules: its expectation text ("struct Order") and its field table.
class RecordSchema {
 public:
  // `refuse_empty_array`: an empty array is the error "invalid length 0, expected {expected} with
  // {field count} elements" rather than a record with every field absent.
  template <std::size_t N>
  RecordSchema(std::string_view expected, const std::array<FieldSpec, N>& fields,
               bool refuse_empty_array = false)
      : expected_(expected), fields_(fields), refuse_empty_array_(refuse_empty_array) {
    static_assert(N <= 64, "a record's fields are tracked in one 64-bit set");
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].rules & kFieldRequired)
        required_ |= std::uint64_t{1} << i;
    }
  }

  std::string_view expected() const { return expected_; }
  std::span<const FieldSpec> fields() const { return fields_; }
  bool refuse_empty_array() const { return refuse_empty_array_; }
  std::uint64_t required() const { return required_; }  // Bit i: fields()[i] is required.

 private:
  std::string_view expected_;
  std::span<const FieldSpec> fields_;
  bool refuse_empty_array_ = false;
  std::uint64_t required_ = 0;
};

// The schema of record R. Specialise it where R's table is (declaration in a header when other
// files read R, definition next to the table).
template <class R>
const RecordSchema& record_schema();

// The readers by schema. `record` points to an R whose every field is absent; `list` to a
// std::vector<R>, which an array's records are appended to (a non-array fails, expecting "a
// sequence"; an array of more than kMaxListRecords records, "at most 100000 records").
ReadFailure read_record_fields(const JsonView& value, const RecordSchema& schema, void* record);
ReadFailure read_record_list(const JsonView& value, const RecordSchema& schema,
                             const RecordOps& ops, void* list);
// One value by a field's rules into the member at `member` (the entry's offset is not used).
ReadFailure read_field_value(const JsonView& value, const FieldSpec& field, void* member);

// The kinds, as table entries name them: field<kinds::Text, &Order::account>("account").
namespace kinds {
template <FieldKind K, class M>
struct Kind {
  static constexpr FieldKind kind = K;
  using Member = M;
};
using Text = Kind<FieldKind::Text, std::optional<std::string>>;
using LenientText = Kind<FieldKind::LenientText, std::optional<std::string>>;
using IdText = Kind<FieldKind::IdText, std::optional<std::string>>;
using LenientNumber = Kind<FieldKind::LenientNumber, std::optional<double>>;
using Number = Kind<FieldKind::Number, std::optional<double>>;
using Int64 = Kind<FieldKind::Int64, std::optional<std::int64_t>>;
using Int32 = Kind<FieldKind::Int32, std::optional<std::int32_t>>;
using Flag = Kind<FieldKind::Flag, std::optional<bool>>;
using AnyValue = Kind<FieldKind::AnyValue, nlohmann::json>;
using TextMap =
    Kind<FieldKind::TextMap, std::optional<std::unordered_map<std::string, std::string>>>;
using TextList = Kind<FieldKind::TextList, std::optional<std::vector<std::string>>>;
// Any value kept whole: as a generic value or as a RawJson, by the member's type.
struct Raw {};
template <class R>
struct Record : Kind<FieldKind::Record, std::optional<R>> {
  using Nested = R;
};
template <class R>
struct List : Kind<FieldKind::List, std::optional<std::vector<R>>> {
  using Nested = R;
};
}  // namespace kinds

namespace detail {

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Record = C;
  using Type = T;
};

template <class R>
const RecordOps kRecordOps{
    [](void* optional_record) -> void* {
      return &static_cast<std::optional<R>*>(optional_record)->emplace();
    },
    [](void* optional_list) -> void* {
      return &static_cast<std::optional<std::vector<R>>*>(optional_list)->emplace();
    },
    [](void* list, std::size_t more) {
      auto* records = static_cast<std::vector<R>*>(list);
      records->reserve(records->size() + more);
    },
    [](void* list) -> void* { return &static_cast<std::vector<R>*>(list)->emplace_back(); },
};

// Where Member lies within its record, measured on one record made for the purpose.
template <auto Member>
std::uint32_t member_offset() {
  using R = typename MemberOf<decltype(Member)>::Record;
  static const R probe{};
  const auto* base = reinterpret_cast<const unsigned char*>(std::addressof(probe));
  const auto* member = reinterpret_cast<const unsigned char*>(std::addressof(probe.*Member));
  return static_cast<std::uint32_t>(member - base);
}

template <class Kind, class M>
FieldSpec field_spec(std::string_view key, std::uint32_t offset, std::uint8_t rules) {
  FieldSpec spec{key, FieldKind::Text, rules, offset};
  if constexpr (std::is_same_v<Kind, kinds::Raw>) {
    static_assert(std::is_same_v<M, std::optional<nlohmann::json>> ||
                      std::is_same_v<M, std::optional<RawJson>>,
                  "kinds::Raw fills std::optional<nlohmann::json> or std::optional<RawJson>");
    spec.kind =
        std::is_same_v<M, std::optional<RawJson>> ? FieldKind::RawText : FieldKind::RawValue;
  } else {
    static_assert(std::is_same_v<M, typename Kind::Member>, "the member's type is not the kind's");
    spec.kind = Kind::kind;
  }
  if constexpr (requires { typename Kind::Nested; }) {
    spec.nested = &record_schema<typename Kind::Nested>;
    spec.ops = &kRecordOps<typename Kind::Nested>;
  }
  return spec;
}

}  // namespace detail

// A field table entry: field<kinds::Text, &Order::account>("account"), with FieldRule bits.
template <class Kind, auto Member>
FieldSpec field(std::string_view key, std::uint8_t rules = 0) {
  using M = typename detail::MemberOf<decltype(Member)>::Type;
  return detail::field_spec<Kind, M>(key, detail::member_offset<Member>(), rules);
}

// Reads a record of type R from an object or array (anything else fails).
template <class R>
ReadFailure read_record_view(const JsonView& value, R& out) {
  return read_record_fields(value, record_schema<R>(), &out);
}

// Appends the records of an array (see read_record_list).
template <class R>
ReadFailure read_records(const JsonView& value, std::vector<R>& out) {
  return read_record_list(value, record_schema<R>(), detail::kRecordOps<R>, &out);
}

// One value read by a kind, outside any record: read_value<kinds::IdText>(view, text).
template <class Kind>
ReadFailure read_value(const JsonView& value, typename Kind::Member& out) {
  return read_field_value(value, detail::field_spec<Kind, typename Kind::Member>("", 0, 0), &out);
}

// Reads a record R from a generic value (object or array form).
template <class R>
Result<R> read_record(const nlohmann::json& value) {
  R record;
  if (auto failure = read_record_view(JsonView(value), record))
    return json_read_error(std::move(*failure));
  return record;
}

// Reads a record R straight from JSON text (a parse failure gives the JSON library's error).
template <class R>
Result<R> read_record_text(std::string_view text) {
  Result<TextNode> node = parse_text_node(text);
  if (!node.ok())
    return std::move(node).error();
  R record;
  if (auto failure = read_record_view(JsonView(node.value()), record))
    return json_read_error(std::move(*failure));
  return record;
}

}  // namespace tidedesk
