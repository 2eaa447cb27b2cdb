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
#include "core/json/raw_json.h"

namespace tidedesk {

// The general JSON reader: parses text into generic values or text nodes, and is the view that
// records are read from by their field tables (core/json/record_fields.h) when the text comes
// from a REST answer, a setting or anything else read once, and whenever an error must be worded.
// (The push stream reads its bodies with the fast reader, core/json/json_fast.h, and falls back
// to this one for any text the fast reader cannot read.) A record is read from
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

// An integer as either reader holds it: signed, unsigned, or no integer at all (a number with
// fraction or exponent, or any other type).
struct JsonInteger {
  enum class Kind { None, Signed, Unsigned };
  Kind kind = Kind::None;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
};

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
  using Failure = ReadFailure;
  using KeyPlace = const TextPosition*;  // Where a key ends in text; null for generic values.

  JsonView(const nlohmann::json& value) : json_(&value) {}
  JsonView(const TextNode& node) : node_(&node) {}

  bool is_null() const;
  bool is_object() const;
  bool is_array() const;

  // Scalars: absent when the value is of another type. number() converts integers.
  std::optional<std::string_view> string() const;
  std::optional<bool> flag() const;
  std::optional<double> number() const;
  JsonInteger integer() const;

  // Arrays only.
  std::size_t array_size() const;
  JsonView element(std::size_t index) const;

  // Calls visit(element) for each element in order and stops at the first failure it returns.
  template <class Visit>
  ReadFailure for_each_element(Visit&& visit) const {
    const std::size_t size = array_size();
    for (std::size_t i = 0; i < size; ++i) {
      if (auto failure = visit(element(i)))
        return failure;
    }
    return std::nullopt;
  }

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
  RawJson to_raw() const { return RawJson(to_generic()); }
  // The compact JSON text of the value, as compact_json (core/json/json_writer.h) writes it.
  std::string compact_text() const;

  // How the reader names this value in an error: "unit value", "integer `7`", "map", ...
  std::string describe() const;

  // Where the value ends in text; null for a generic value.
  const TextPosition* end() const { return node_ != nullptr ? &node_->end : nullptr; }

  // Failures found at this value, placed at its end.
  ReadFailure invalid_type(std::string_view expected) const;
  ReadFailure invalid_value(std::string_view expected) const;
  ReadFailure invalid_length(std::size_t length, std::string_view expected) const;
  ReadFailure error(std::string_view message) const;
  // "duplicate field `{}`", placed where the key ends.
  static ReadFailure duplicate_field(std::string_view key, KeyPlace where);

 private:
  const nlohmann::json* json_ = nullptr;
  const TextNode* node_ = nullptr;
};

// CoreError::Json holding the failure's text.
CoreError json_read_error(JsonReadError failure);

}  // namespace tidedesk
