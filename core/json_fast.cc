/*
 * Adapts simdjson's DOM parser to the FastValue interface, and reads records and several field
 * kinds straight from parsed elements. A FastValue carries a byte copy of a simdjson element,
 * which FastValueAccess turns back into an element on each access. with_fast_document parses a
 * text and hands the root to a visitor; every value reached from that root points into the
 * parser's document and must not be kept after the visitor returns. read_record_fast walks an
 * array by position or an object by key through the schema's field readers. A false result from
 * any of these functions tells the caller to fall back to the general reader.
 */
#include "core/json_fast.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include <simdjson.h>

#include "core/json_reader.h"

namespace tidedesk {

// A FastValue holds the parser's own handle to a value, which is a plain pair of document and
// position.
struct FastValueAccess {
  // The byte copy is only valid if the handle buffer is exactly an element's size and the element
  // has no copy logic of its own. These asserts stop the build otherwise.
  static_assert(sizeof(simdjson::dom::element) == sizeof(FastValue::handle_));
  static_assert(std::is_trivially_copyable_v<simdjson::dom::element>);

  static simdjson::dom::element element(const FastValue& value) {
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

namespace {

using simdjson::dom::element_type;
using json = nlohmann::json;

// Documents up to this size are parsed by one parser per thread, kept for the next text; a
// larger one gets a parser of its own, released with it, so that one huge frame does not pin
// its memory for the life of the thread.
constexpr std::size_t kKeptParserBytes = 256 << 10;

simdjson::dom::element el(const FastValue& value) { return FastValueAccess::element(value); }
FastValue wrap(simdjson::dom::element e) { return FastValueAccess::value(e); }

element_type type_of(const FastValue& value) { return el(value).type(); }

// Keys are short and mostly differ in length or in their first byte; checking those inline
// spares most calls to memcmp.
bool same_key(std::string_view a, std::string_view b) {
  // For example, `text` against `Text` differs at the first byte, so the full comparison never
  // runs. Two empty keys match.
  return a.size() == b.size() && (a.empty() || (a.front() == b.front() && a == b));
}

std::string integer_text(std::int64_t i) {
  char buffer[24];
  // 24 bytes hold any 64-bit integer's text, which is at most 20 characters including the sign.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, i).ptr;
  return std::string(buffer, end);
}

std::string unsigned_text(std::uint64_t u) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, u).ptr;
  return std::string(buffer, end);
}

// Integers of either sign and doubles all become a double. Any other type, null included, gives
// nothing, which Number treats as a failure and LenientNumber as absence.
std::optional<double> number_of(const FastValue& value) {
  switch (type_of(value)) {
    case element_type::INT64:
      return static_cast<double>(el(value).get_int64().value_unsafe());
    case element_type::UINT64:
      return static_cast<double>(el(value).get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return el(value).get_double().value_unsafe();
    default:
      return std::nullopt;
  }
}

template <class Int>
bool read_integer(const FastValue& value, std::optional<Int>& out) {
  // Null leaves out untouched, so the field stays absent.
  if (fast_is_null(value))
    return true;
  // An unsigned value is above the signed range; it and any other type are failures.
  if (type_of(value) != element_type::INT64)
    return false;
  const std::int64_t i = el(value).get_int64().value_unsafe();
  // The range is checked in int64 before narrowing, so for Int32 the value -2147483649 fails here
  // instead of wrapping around.
  if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max())
    return false;
  out = static_cast<Int>(i);
  return true;
}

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
  // Reallocates when the depth limit differs or the text outgrows the buffer. Growing to the
  // larger of text size and current capacity means the kept parser never shrinks.
  if (parser->max_depth() != max_depth || parser->capacity() < text.size()) {
    if (parser->allocate(std::max(text.size(), parser->capacity()), max_depth))
      return false;
  }
  simdjson::dom::element root;
  // Allocation, parse and visitor failures all come back as plain false, so callers cannot tell
  // them apart and simply fall back.
  if (parser->parse(text.data(), text.size()).get(root))
    return false;
  // The parser made for a large text is released when this returns, which is why nothing reached
  // from root may outlive the call.
  return visit(context, wrap(root));
}

bool for_each_fast_element(const FastValue& array, void* context, FastElementVisit visit) {
  simdjson::dom::array elements;
  // A non-array gives false, the same result as a visitor that stops early.
  if (el(array).get_array().get(elements))
    return false;
  for (simdjson::dom::element element : elements) {
    if (!visit(context, wrap(element)))
      return false;
  }
  return true;
}

bool for_each_fast_member(const FastValue& object, void* context, FastMemberVisit visit) {
  simdjson::dom::object members;
  if (el(object).get_object().get(members))
    return false;
  // Members are visited in text order, with repeated keys included.
  for (simdjson::dom::key_value_pair member : members) {
    if (!visit(context, member.key, wrap(member.value)))
      return false;
  }
  return true;
}

}  // namespace detail

bool fast_is_null(const FastValue& value) { return el(value).is_null(); }
bool fast_is_array(const FastValue& value) { return el(value).is_array(); }
bool fast_is_object(const FastValue& value) { return el(value).is_object(); }

// Gives 0 both for an empty array and for a value that is not an array.
std::size_t fast_array_size(const FastValue& value) {
  simdjson::dom::array elements;
  if (el(value).get_array().get(elements))
    return 0;
  return elements.size();
}

std::optional<std::string_view> fast_string(const FastValue& value) {
  std::string_view text;
  if (el(value).get_string().get(text))
    return std::nullopt;
  return text;
}

json fast_to_json(const FastValue& value) {
  const simdjson::dom::element e = el(value);
  switch (e.type()) {
    case element_type::NULL_VALUE:
      return json(nullptr);
    case element_type::BOOL:
      return json(e.get_bool().value_unsafe());
    case element_type::INT64: {
      const std::int64_t i = e.get_int64().value_unsafe();
      // Non-negative integers are stored as nlohmann unsigned values, the way nlohmann's own
      // parser stores them.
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
      for_each_fast_element(value, [&](const FastValue& element) {
        array.push_back(fast_to_json(element));
        return true;
      });
      return array;
    }
    case element_type::OBJECT: {
      json object = json::object();
      for_each_fast_member(value, [&](std::string_view key, const FastValue& member) {
        // Assignment overwrites, so a repeated key keeps its last value. nlohmann's default object
        // orders its keys, so dump prints them sorted.
        object[std::string(key)] = fast_to_json(member);
        return true;
      });
      return object;
    }
  }
  // A type outside the cases above gives null.
  return json();
}

bool read_record_fast(const FastValue& value, const RecordSchema& schema, void* record) {
  const std::span<const FieldSpec> fields = schema.fields;
  const simdjson::dom::element e = el(value);
  simdjson::dom::array elements;
  // get_array returns an error code, so the negation means the value is an array.
  if (!e.get_array().get(elements)) {
    // More elements than fields fails, for example 16 nulls against Sample's 15 fields. Fewer
    // elements leave the remaining fields untouched.
    if (elements.size() > fields.size())
      return false;
    std::size_t i = 0;
    for (simdjson::dom::element element : elements) {
      if (!fields[i++].read_fast(wrap(element), record))
        return false;
    }
    return true;
  }
  simdjson::dom::object members;
  if (e.get_object().get(members))
    return false;
  // Members usually come in declaration order, so the field after the last one found is tried
  // first. A known key given twice is left to the general reader, which keeps the last one.
  std::uint64_t seen = 0;
  std::size_t next = 0;
  for (simdjson::dom::key_value_pair member : members) {
    const std::string_view key = member.key;
    // With keys in declaration order, each key matches at `next` in one comparison. A key out of
    // order falls through to the full scan below.
    std::size_t i = next < fields.size() && same_key(fields[next].key, key) ? next : fields.size();
    for (std::size_t k = 0; i == fields.size() && k < fields.size(); ++k) {
      if (same_key(fields[k].key, key))
        i = k;
    }
    // An unknown key is skipped without its value being read, whatever it holds.
    if (i == fields.size())
      continue;
    // Bit i marks field i as read, so a second sighting of the same known key sends the whole
    // record to the general reader.
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit)
      return false;
    seen |= bit;
    next = i + 1;
    if (!fields[i].read_fast(wrap(member.value), record))
      return false;
  }
  return true;
}

namespace kinds {

// Null leaves out unset, and any type other than a string fails.
bool Text::read_fast(const FastValue& value, std::optional<std::string>& out) {
  if (fast_is_null(value))
    return true;
  auto text = fast_string(value);
  if (!text)
    return false;
  out.emplace(*text);
  return true;
}

// Strings are taken as they are and integers as decimal text. Doubles, booleans, arrays and
// objects go through nlohmann's dump, so 1e2 gives `100.0` and an object gives compact text with
// sorted keys.
bool IdText::read_fast(const FastValue& value, std::optional<std::string>& out) {
  switch (type_of(value)) {
    case element_type::NULL_VALUE:
      return true;
    case element_type::STRING:
      out.emplace(el(value).get_string().value_unsafe());
      return true;
    case element_type::INT64:
      out = integer_text(el(value).get_int64().value_unsafe());
      return true;
    case element_type::UINT64:
      out = unsigned_text(el(value).get_uint64().value_unsafe());
      return true;
    default:
      out = fast_to_json(value).dump();
      return true;
  }
}

// Never fails: a value that is not a number, null included, leaves out unset.
bool LenientNumber::read_fast(const FastValue& value, std::optional<double>& out) {
  if (auto number = number_of(value))
    out = *number;
  return true;
}

// Unlike LenientNumber, a value of any other type fails, while integers of either sign are
// accepted as doubles.
bool Number::read_fast(const FastValue& value, std::optional<double>& out) {
  if (fast_is_null(value))
    return true;
  auto number = number_of(value);
  if (!number)
    return false;
  out = *number;
  return true;
}

bool Int64::read_fast(const FastValue& value, std::optional<std::int64_t>& out) {
  return read_integer(value, out);
}

bool Int32::read_fast(const FastValue& value, std::optional<std::int32_t>& out) {
  return read_integer(value, out);
}

bool Flag::read_fast(const FastValue& value, std::optional<bool>& out) {
  if (fast_is_null(value))
    return true;
  bool flag = false;
  // get_bool returns an error code, so a nonzero result is a value that is not a boolean, such as
  // the string "true".
  if (el(value).get_bool().get(flag))
    return false;
  out = flag;
  return true;
}

// A null member is left absent rather than stored as a JSON null.
bool Raw::read_fast(const FastValue& value, std::optional<json>& out) {
  if (!fast_is_null(value))
    out = fast_to_json(value);
  return true;
}

bool TextMap::read_fast(const FastValue& value,
                        std::optional<std::unordered_map<std::string, std::string>>& out) {
  if (fast_is_null(value))
    return true;
  std::unordered_map<std::string, std::string> map;
  if (!for_each_fast_member(value, [&](std::string_view key, const FastValue& member) {
        auto text = fast_string(member);
        if (!text)
          return false;
        // insert_or_assign keeps the last value of a repeated key.
        map.insert_or_assign(std::string(key), std::string(*text));
        return true;
      })) {
    return false;
  }
  // out is assigned only after every member has been read, so a failure leaves it as it was.
  out = std::move(map);
  return true;
}

}  // namespace kinds
}  // namespace tidedesk
