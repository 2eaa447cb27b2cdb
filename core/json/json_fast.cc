#include "core/json/json_fast.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include <simdjson.h>

#include "core/json/json_fast_fields.h"
#include "core/json/json_reader.h"

namespace tidedesk {

namespace {

using simdjson::dom::element_type;
using json = nlohmann::json;

// Documents up to this size are parsed by one parser per thread, kept for the next text; a
// larger one gets a parser of its own, released with it, so that one huge frame does not pin
// its memory for the life of the thread.
constexpr std::size_t kKeptParserBytes = 256 << 10;

using fast_fields::el;
using fast_fields::wrap;

}  // namespace

namespace detail {

bool with_fast_document(std::string_view text, std::size_t max_depth, void* context,
                        FastVisit visit) {
  thread_local simdjson::dom::parser kept;
  std::unique_ptr<simdjson::dom::parser> own;
  simdjson::dom::parser* parser = &kept;
  if (text.size() > kKeptParserBytes) {
    own = std::make_unique<simdjson::dom::parser>();
    parser = own.get();
  }
  if (parser->max_depth() != max_depth || parser->capacity() < text.size()) {
    if (parser->allocate(std::max(text.size(), parser->capacity()), max_depth))
      return false;
  }
  simdjson::dom::element root;
  if (parser->parse(text.data(), text.size()).get(root))
    return false;
  return visit(context, wrap(root));
}

bool for_each_fast_element(FastValue array, void* context, FastElementVisit visit) {
  simdjson::dom::array elements;
  if (el(array).get_array().get(elements))
    return false;
  for (simdjson::dom::element element : elements) {
    if (!visit(context, wrap(element)))
      return false;
  }
  return true;
}

bool for_each_fast_member(FastValue object, void* context, FastMemberVisit visit) {
  simdjson::dom::object members;
  if (el(object).get_object().get(members))
    return false;
  for (simdjson::dom::key_value_pair member : members) {
    if (!visit(context, member.key, wrap(member.value)))
      return false;
  }
  return true;
}

}  // namespace detail

bool fast_is_null(FastValue value) { return el(value).is_null(); }
bool fast_is_array(FastValue value) { return el(value).is_array(); }
bool fast_is_object(FastValue value) { return el(value).is_object(); }

std::size_t fast_array_size(FastValue value) {
  simdjson::dom::array elements;
  if (el(value).get_array().get(elements))
    return 0;
  return elements.size();
}

std::optional<std::string_view> fast_string(FastValue value) {
  std::string_view text;
  if (el(value).get_string().get(text))
    return std::nullopt;
  return text;
}

json fast_to_json(FastValue value) {
  const simdjson::dom::element e = el(value);
  switch (e.type()) {
    case element_type::NULL_VALUE:
      return json(nullptr);
    case element_type::BOOL:
      return json(e.get_bool().value_unsafe());
    case element_type::INT64: {
      const std::int64_t i = e.get_int64().value_unsafe();
      if (i >= 0)
        return json(static_cast<json::number_unsigned_t>(i));
      return json(static_cast<json::number_integer_t>(i));
    }
    case element_type::UINT64:
      return json(static_cast<json::number_unsigned_t>(e.get_uint64().value_unsafe()));
    case element_type::DOUBLE:
      return json(e.get_double().value_unsafe());
    case element_type::STRING:
      return json(std::string(e.get_string().value_unsafe()));
    case element_type::ARRAY: {
      json array = json::array();
      for_each_fast_element(value, [&](FastValue element) {
        array.push_back(fast_to_json(element));
        return true;
      });
      return array;
    }
    case element_type::OBJECT: {
      json object = json::object();
      for_each_fast_member(value, [&](std::string_view key, FastValue member) {
        object[std::string(key)] = fast_to_json(member);
        return true;
      });
      return object;
    }
  }
  return json();
}

namespace fast_fields {

std::string integer_text(std::int64_t i) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, i).ptr;
  return std::string(buffer, end);
}

std::string unsigned_text(std::uint64_t u) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, u).ptr;
  return std::string(buffer, end);
}

bool id_text_of_other(FastValue value, std::optional<std::string>& out) {
  out = fast_to_json(value).dump();
  return true;
}

}  // namespace fast_fields

bool read_record_fast(FastValue value, const RecordSchema& schema, void* record,
                      bool empty_array_allowed) {
  if (schema.read_fast != nullptr)
    return schema.read_fast(value, record, empty_array_allowed);
  const std::span<const FieldSpec> fields = schema.fields;
  return fast_fields::read_record_members(
      value, fields, empty_array_allowed,
      [&](std::size_t i, FastValue member) { return fields[i].read_fast(member, record); });
}

namespace kinds {

bool Text::read_fast(FastValue value, std::optional<std::string>& out) {
  return fast_fields::Read<Text>::read(value, out);
}

bool IdText::read_fast(FastValue value, std::optional<std::string>& out) {
  return fast_fields::Read<IdText>::read(value, out);
}

bool LenientNumber::read_fast(FastValue value, std::optional<double>& out) {
  return fast_fields::Read<LenientNumber>::read(value, out);
}

bool Number::read_fast(FastValue value, std::optional<double>& out) {
  return fast_fields::Read<Number>::read(value, out);
}

bool Int64::read_fast(FastValue value, std::optional<std::int64_t>& out) {
  return fast_fields::Read<Int64>::read(value, out);
}

bool Int32::read_fast(FastValue value, std::optional<std::int32_t>& out) {
  return fast_fields::Read<Int32>::read(value, out);
}

bool Flag::read_fast(FastValue value, std::optional<bool>& out) {
  return fast_fields::Read<Flag>::read(value, out);
}

bool Raw::read_fast(FastValue value, std::optional<json>& out) {
  if (!fast_is_null(value))
    out = fast_to_json(value);
  return true;
}

// Kept as compact text, written straight from the document.
bool Raw::read_fast(FastValue value, std::optional<RawJson>& out) {
  const simdjson::dom::element e = el(value);
  if (e.is_null())
    return true;
  std::optional<std::string_view> least;
  simdjson::dom::object members;
  if (!e.get_object().get(members)) {
    for (simdjson::dom::key_value_pair member : members) {
      if (!least || member.key < *least)
        least = member.key;
    }
  }
  // One builder per thread keeps its buffer for the next value, unless the value was large.
  thread_local simdjson::internal::string_builder<> builder;
  builder.clear();
  builder.append(e);
  out = RawJson::from_text(std::string(builder.str()),
                           least ? std::optional<std::string>(*least) : std::nullopt);
  if (builder.str().size() > kKeptParserBytes)
    builder = {};
  return true;
}

bool TextMap::read_fast(FastValue value,
                        std::optional<std::unordered_map<std::string, std::string>>& out) {
  if (fast_is_null(value))
    return true;
  std::unordered_map<std::string, std::string> map;
  if (!for_each_fast_member(value, [&](std::string_view key, FastValue member) {
        auto text = fast_string(member);
        if (!text)
          return false;
        map.insert_or_assign(std::string(key), std::string(*text));
        return true;
      })) {
    return false;
  }
  out = std::move(map);
  return true;
}

}  // namespace kinds
}  // namespace tidedesk
