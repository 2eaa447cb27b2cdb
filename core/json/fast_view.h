#pragma once

// The fast reader's view of a parsed value, which the record reading of field_reading.h reads
// through (see the view's contract there). Only the fast reader's own sources include this
// header: it is the one place besides them that sees the JSON parser (simdjson).

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "core/json/json_reader.h"
#include "core/json/raw_json.h"

namespace tidedesk {

// The generic value the general reader would have made of the same text (see fast_to_json).
nlohmann::json fast_element_to_json(simdjson::dom::element e);

// The compact JSON text of a value: as the JSON library writes it, except that a double may be
// written with other digits for the same value, and an object keeps its members in text order
// (repeated keys included). Read back, it gives the value fast_element_to_json gives.
void append_fast_compact(std::string& out, simdjson::dom::element e);

// Numbers other than integers, and any other value, as the JSON library writes them.
std::string fast_generic_text(simdjson::dom::element e);

class FastView {
 public:
  // A failure carries no text: the text then goes to the general reader (the fallback), which
  // meets the same failure and words it.
  struct Failure {
    bool failed = false;
    explicit operator bool() const { return failed; }
  };
  struct KeyPlace {};  // A repeated key is left to the fallback, so its place is never needed.

  explicit FastView(simdjson::dom::element e) : e_(e) {}

  bool is_null() const { return e_.type() == Type::NULL_VALUE; }
  bool is_array() const { return e_.type() == Type::ARRAY; }
  bool is_object() const { return e_.type() == Type::OBJECT; }

  std::optional<std::string_view> string() const {
    if (e_.type() != Type::STRING)
      return std::nullopt;
    return e_.get_string().value_unsafe();
  }
  std::optional<bool> flag() const {
    if (e_.type() != Type::BOOL)
      return std::nullopt;
    return e_.get_bool().value_unsafe();
  }
  // Integers of either sign are converted.
  std::optional<double> number() const {
    double number = 0;
    if (e_.get_double().get(number))
      return std::nullopt;
    return number;
  }
  JsonInteger integer() const {
    switch (e_.type()) {
      case Type::INT64:
        return {JsonInteger::Kind::Signed, e_.get_int64().value_unsafe(), 0};
      case Type::UINT64:
        return {JsonInteger::Kind::Unsigned, 0, e_.get_uint64().value_unsafe()};
      default:
        return {};
    }
  }

  std::size_t array_size() const {
    const simdjson::dom::array elements = e_.get_array().value_unsafe();
    return elements.size();
  }

  template <class Visit>
  Failure for_each_element(Visit&& visit) const {
    const simdjson::dom::array elements = e_.get_array().value_unsafe();
    for (simdjson::dom::element element : elements) {
      if (auto failure = visit(FastView(element)))
        return failure;
    }
    return {};
  }

  template <class Visit>
  Failure for_each_member(Visit&& visit) const {
    const simdjson::dom::object members = e_.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair member : members) {
      if (auto failure = visit(member.key, FastView(member.value), KeyPlace{}))
        return failure;
    }
    return {};
  }

  nlohmann::json to_generic() const { return fast_element_to_json(e_); }

  // Kept as compact text, with the first key in byte-wise order of an object.
  RawJson to_raw() const {
    std::optional<std::string_view> least;
    if (e_.type() == Type::OBJECT) {
      const simdjson::dom::object members = e_.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair member : members) {
        if (!least || member.key < *least)
          least = member.key;
      }
    }
    std::string text;
    text.reserve(128);
    append_fast_compact(text, e_);
    return RawJson::from_text(std::move(text),
                              least ? std::optional<std::string>(*least) : std::nullopt);
  }

  // Integers, most ids, are written here; everything else as the JSON library writes it.
  [[gnu::flatten]] std::string compact_text() const {
    char buffer[24];
    switch (e_.type()) {
      case Type::INT64:
        return {buffer,
                std::to_chars(buffer, buffer + sizeof buffer, e_.get_int64().value_unsafe()).ptr};
      case Type::UINT64:
        return {buffer,
                std::to_chars(buffer, buffer + sizeof buffer, e_.get_uint64().value_unsafe()).ptr};
      default:
        return fast_generic_text(e_);
    }
  }

  Failure invalid_type(std::string_view) const { return {true}; }
  Failure invalid_value(std::string_view) const { return {true}; }
  Failure invalid_length(std::size_t, std::string_view) const { return {true}; }
  Failure error(std::string_view) const { return {true}; }
  static Failure duplicate_field(std::string_view, KeyPlace) { return {true}; }

 private:
  using Type = simdjson::dom::element_type;

  simdjson::dom::element e_;
};

}  // namespace tidedesk
