#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/result.h"
#include "core/json/json_fast.h"
#include "core/json/raw_json.h"

namespace tidedesk {

// The record reader: turns JSON into plain records by a table of fields per record, so that every
// record follows the same rules. A record is read from
//   - a generic JSON value (push bodies): each key is held once (the last of repeated keys) and
//     members are met in byte-wise key order; or
//   - JSON text (REST answers): members are met in text order, a known key given twice is the
//     error "duplicate field `{}`", and every error carries " at line {} column {}".
// An object gives the record by its keys (unknown keys skipped, missing keys absent); an array
// gives the fields by position in declaration order (at most one element per field).
//
// Error texts follow three templates: "invalid type: {found}, expected {what}",
// "invalid value: {found}, expected {what}" and "invalid length {n}, expected {what}", where a
// found value is named "unit value", "boolean `true`", "integer `7`", "floating point `1.5`",
// "string \"x\"", "sequence" or "map", and the number types are "f64", "i64" and "i32".
// Public readers report failures as CoreError::Json whose message is that text.

// The deepest nesting of arrays and objects that JSON text from outside may have. Deeper text is
// refused, so that nothing recursive (reading, writing or releasing a parsed value) runs on a
// depth that the text decides.
inline constexpr std::size_t kMaxJsonDepth = 512;

// The most records one list may hold. A record takes far more memory than its shortest JSON
// ("{}"), so a long list of empty records from outside would otherwise decide the memory taken.
inline constexpr std::size_t kMaxListRecords = 100'000;

// A place in JSON text: 1-based line and the number of bytes read on that line.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct TextMember;

// One JSON value parsed from text, keeping what a generic value loses: every member of an object
// in text order (repeated keys included) and where each value and key ends.
struct TextNode {
  enum class Shape { Leaf, Object, Array };
  Shape shape = Shape::Leaf;
  nlohmann::json leaf;              // Shape::Leaf: the scalar value.
  std::vector<TextMember> members;  // Shape::Object, in text order.
  std::vector<TextNode> elements;   // Shape::Array.
  TextPosition end;                 // Just after the value's last byte.
};

struct TextMember {
  std::string key;
  TextPosition key_end;  // Just after the key's closing quote.
  TextNode value;
};

// Parses one JSON document (nothing but white space may follow it). Fails with CoreError::Json
// holding the JSON library's parse error text, or the recursion error of parse_json_value.
Result<TextNode> parse_text_node(std::string_view text);

// Parses one JSON document (nothing but white space may follow it) into a generic value. Fails
// with CoreError::Json holding the JSON library's parse error text, or "recursion limit exceeded
// at line {} column {}" for nesting beyond kMaxJsonDepth.
Result<nlohmann::json> parse_json_value(std::string_view text);

// The generic value of a parsed node (the last of repeated keys kept).
nlohmann::json text_node_to_json(const TextNode& node);

// A reading failure; `located` once the text position has been added.
struct JsonReadError {
  std::string message;
  bool located = false;
};
using ReadFailure = std::optional<JsonReadError>;

// A read-only view of either a generic value or a parsed text node. It refers to the value it was
// made from, which must outlive it.
class JsonView {
 public:
  JsonView(const nlohmann::json& value) : json_(&value) {}
  JsonView(const TextNode& node) : node_(&node) {}

  bool is_null() const;
  bool is_object() const;
  bool is_array() const;

  // Arrays only.
  std::size_t array_size() const;
  JsonView element(std::size_t index) const;

  // Objects only: calls visit(key, value, key_end) for each member in reading order (key_end is
  // null for generic values) and stops at the first failure it returns.
  template <class Visit>
  ReadFailure for_each_member(Visit&& visit) const {
    if (json_ != nullptr) {
      for (const auto& [key, value] : json_->items()) {
        if (auto failure = visit(std::string_view(key), JsonView(value), nullptr))
          return failure;
      }
      return std::nullopt;
    }
    for (const TextMember& member : node_->members) {
      if (auto failure =
              visit(std::string_view(member.key), JsonView(member.value), &member.key_end)) {
        return failure;
      }
    }
    return std::nullopt;
  }

  // The generic value: the one viewed, or for a text node its leaf or a value built from it.
  const nlohmann::json* generic_if() const;
  nlohmann::json to_generic() const;

  // How the reader names this value in an error: "unit value", "integer `7`", "map", ...
  std::string describe() const;

  // Where the value ends in text; null for a generic value.
  const TextPosition* end() const { return node_ != nullptr ? &node_->end : nullptr; }

 private:
  const nlohmann::json* json_ = nullptr;
  const TextNode* node_ = nullptr;
};

// An error made at `where`: the message, plus the position when the view has one.
JsonReadError read_error_at(std::string message, const TextPosition* where);
JsonReadError invalid_type(const JsonView& found, std::string_view expected);
JsonReadError invalid_value(const JsonView& found, std::string_view expected);
JsonReadError invalid_length(std::size_t length, std::string_view expected,
                             const TextPosition* where);

// One field of a record: its JSON key and how to read a value into it, from a generic value or
// text node, or from a fast document (core/json_fast.h; false where the general reader decides).
struct FieldSpec {
  std::string_view key;
  ReadFailure (*read)(const JsonView& value, void* record);
  bool (*read_fast)(FastValue value, void* record);
};

// A record's reading rules: its expectation text ("struct Order") and its fields in declaration
// order; optionally a fast reader of the whole record by the same fields (read_fields_fast of
// core/json_fast_fields.h).
struct RecordSchema {
  std::string_view expected;
  std::span<const FieldSpec> fields;
  bool (*read_fast)(FastValue value, void* record, bool empty_array_allowed) = nullptr;
};

// Reads an object or array into `record` (which starts with every field absent) by the schema;
// any other value, null included, is an invalid-type error expecting the record's text.
ReadFailure read_record_fields(const JsonView& value, const RecordSchema& schema, void* record);

// The same from a fast document: false on any failure, and for a known key given twice (the
// general reader then decides, keeping the last). An empty array is taken only where
// `empty_array_allowed`.
bool read_record_fast(FastValue value, const RecordSchema& schema, void* record,
                      bool empty_array_allowed = true);

// Reading kinds. Each reads one JSON value into an optional field; null always gives absent.
namespace kinds {

// A string; anything else fails, expecting "a string".
struct Text {
  static ReadFailure read(const JsonView& value, std::optional<std::string>& out);
  static bool read_fast(FastValue value, std::optional<std::string>& out);
};
// Any JSON type as text: a string unchanged, anything else as its compact JSON text.
struct IdText {
  static ReadFailure read(const JsonView& value, std::optional<std::string>& out);
  static bool read_fast(FastValue value, std::optional<std::string>& out);
};
// A number as a double; any other type gives absent. Never fails.
struct LenientNumber {
  static ReadFailure read(const JsonView& value, std::optional<double>& out);
  static bool read_fast(FastValue value, std::optional<double>& out);
};
// A number as a double; any other type fails, expecting "f64".
struct Number {
  static ReadFailure read(const JsonView& value, std::optional<double>& out);
  static bool read_fast(FastValue value, std::optional<double>& out);
};
// An integer in the signed 64-bit range; expecting "i64".
struct Int64 {
  static ReadFailure read(const JsonView& value, std::optional<std::int64_t>& out);
  static bool read_fast(FastValue value, std::optional<std::int64_t>& out);
};
// An integer in the signed 32-bit range; expecting "i32".
struct Int32 {
  static ReadFailure read(const JsonView& value, std::optional<std::int32_t>& out);
  static bool read_fast(FastValue value, std::optional<std::int32_t>& out);
};
// true or false; expecting "a boolean".
struct Flag {
  static ReadFailure read(const JsonView& value, std::optional<bool>& out);
  static bool read_fast(FastValue value, std::optional<bool>& out);
};
// Any value, kept whole as a generic value or as a RawJson.
struct Raw {
  static ReadFailure read(const JsonView& value, std::optional<nlohmann::json>& out);
  static bool read_fast(FastValue value, std::optional<nlohmann::json>& out);
  static ReadFailure read(const JsonView& value, std::optional<RawJson>& out);
  static bool read_fast(FastValue value, std::optional<RawJson>& out);
};
// An object of strings; expecting "a map", and "a string" for each value. In text, a repeated
// key keeps its last value.
struct TextMap {
  static ReadFailure read(const JsonView& value,
                          std::optional<std::unordered_map<std::string, std::string>>& out);
  static bool read_fast(FastValue value,
                        std::optional<std::unordered_map<std::string, std::string>>& out);
};

}  // namespace kinds

// The schema of record R. Specialise it where R is defined (declaration in a header, definition
// next to the field table).
template <class R>
const RecordSchema& record_schema();

// Reads a record of type R from an object or array (anything else fails).
template <class R>
ReadFailure read_record_view(const JsonView& value, R& out) {
  return read_record_fields(value, record_schema<R>(), &out);
}
template <class R>
bool read_record_fast(FastValue value, R& out) {
  return read_record_fast(value, record_schema<R>(), &out);
}

// Appends the records of an array whose every element is an object or array; false for any
// other value and any element that fails.
template <class R>
bool read_records_fast(FastValue array, std::vector<R>& out) {
  if (fast_array_size(array) > kMaxListRecords)
    return false;
  out.reserve(out.size() + fast_array_size(array));
  return for_each_fast_element(
      array, [&](FastValue element) { return read_record_fast(element, out.emplace_back()); });
}

namespace kinds {

// A nested record: null gives absent, an object or array the record.
template <class R>
struct Record {
  static ReadFailure read(const JsonView& value, std::optional<R>& out) {
    if (value.is_null())
      return std::nullopt;
    R record;
    if (auto failure = read_record_view(value, record))
      return failure;
    out = std::move(record);
    return std::nullopt;
  }
  static bool read_fast(FastValue value, std::optional<R>& out) {
    if (fast_is_null(value))
      return true;
    R record;
    if (!read_record_fast(value, record))
      return false;
    out = std::move(record);
    return true;
  }
};

// A list of records: null gives absent; otherwise an array ("a sequence") whose every element
// is an object or array (an element of any other type, null included, fails).
template <class R>
struct List {
  static ReadFailure read(const JsonView& value, std::optional<std::vector<R>>& out) {
    if (value.is_null())
      return std::nullopt;
    if (!value.is_array())
      return invalid_type(value, "a sequence");
    if (value.array_size() > kMaxListRecords)
      return invalid_length(value.array_size(), "at most 100000 records", value.end());
    std::vector<R> records(value.array_size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (auto failure = read_record_view(value.element(i), records[i]))
        return failure;
    }
    out = std::move(records);
    return std::nullopt;
  }
  static bool read_fast(FastValue value, std::optional<std::vector<R>>& out) {
    if (fast_is_null(value))
      return true;
    std::vector<R> records;
    if (!read_records_fast(value, records))
      return false;
    out = std::move(records);
    return true;
  }
};

}  // namespace kinds

namespace detail {
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Record = C;
};

template <class Kind, auto Member>
ReadFailure read_member(const JsonView& value, void* record) {
  using R = typename MemberOf<decltype(Member)>::Record;
  return Kind::read(value, static_cast<R*>(record)->*Member);
}

// A kind without a fast form leaves every record that holds it to the general reader.
template <class Kind, auto Member>
bool read_member_fast(FastValue value, void* record) {
  using R = typename MemberOf<decltype(Member)>::Record;
  auto& out = static_cast<R*>(record)->*Member;
  if constexpr (requires { Kind::read_fast(value, out); }) {
    return Kind::read_fast(value, out);
  } else {
    return false;
  }
}
}  // namespace detail

// A field table entry: field<kinds::Text, &Order::account>("account").
template <class Kind, auto Member>
constexpr FieldSpec field(std::string_view key) {
  return FieldSpec{key, &detail::read_member<Kind, Member>,
                   &detail::read_member_fast<Kind, Member>};
}

// CoreError::Json holding the failure's text.
CoreError json_read_error(JsonReadError failure);

// Reads a record R from a generic value (object or array form).
template <class R>
Result<R> read_record(const nlohmann::json& value) {
  R record;
  if (auto failure = read_record_view(JsonView(value), record)) {
    return json_read_error(std::move(*failure));
  }
  return record;
}

// Reads a record R straight from JSON text (a parse failure gives the JSON library's error).
template <class R>
Result<R> read_record_text(std::string_view text) {
  Result<TextNode> node = parse_text_node(text);
  if (!node.ok())
    return std::move(node).error();
  R record;
  if (auto failure = read_record_view(JsonView(node.value()), record)) {
    return json_read_error(std::move(*failure));
  }
  return record;
}

}  // namespace tidedesk
