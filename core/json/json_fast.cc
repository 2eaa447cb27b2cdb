#include "core/json/json_fast.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <simdjson.h>

#include "core/json/field_reading.h"
#include "core/json/record_fields.h"

namespace tidedesk {

// A parsed document and the values it has handed out as FastValue handles, by index. Records are
// read inside this file without handles; only the few values that other code visits (an
// envelope's members, say) get one.
struct FastDocument {
  simdjson::dom::parser parser;
  std::vector<simdjson::dom::element> handed;
  bool in_use = false;  // A visit of this document is running (a nested parse takes another).
};

struct FastValueAccess {
  static simdjson::dom::element element(FastValue value) {
    return value.document_->handed[value.index_];
  }
  static FastDocument* document(FastValue value) { return value.document_; }
  static FastValue make(FastDocument* document, std::uint32_t index) {
    return FastValue(document, index);
  }
};

namespace {

using simdjson::dom::element_type;
using json = nlohmann::json;

// Documents up to this size are parsed by one parser per thread, kept for the next text; a
// larger one gets a parser of its own, released with it, so that one huge frame does not pin
// its memory for the life of the thread.
constexpr std::size_t kKeptParserBytes = 256 << 10;

// The most handles one document gives out. Nothing that reads records needs more than a few; a
// visitor that walks further is refused, which hands the text to the general reader, so that the
// handles never take more memory than a bounded amount whatever the text.
constexpr std::size_t kMaxHandedValues = 4096;

simdjson::dom::element el(FastValue value) { return FastValueAccess::element(value); }

std::optional<FastValue> hand_out(FastDocument* document, simdjson::dom::element e) {
  if (document->handed.size() >= kMaxHandedValues)
    return std::nullopt;
  document->handed.push_back(e);
  return FastValueAccess::make(document, static_cast<std::uint32_t>(document->handed.size() - 1));
}

template <class Number>
void append_number(std::string& out, Number number) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  out.append(buffer, end);
}

// A double as JSON text that reads back as the same double, and as a floating-point number
// (the JSON library writes 5.0, not 5).
void append_double(std::string& out, double number) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos)
    out += ".0";
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_quoted(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && !needs_escape(static_cast<unsigned char>(text[i])))
    ++i;
  if (i == text.size()) {
    // Most texts need no escape: written in one piece.
    const std::size_t at = out.size();
    out.resize(at + text.size() + 2);
    char* place = out.data() + at;
    place[0] = '"';
    std::memcpy(place + 1, text.data(), text.size());
    place[text.size() + 1] = '"';
    return;
  }
  out += '"';
  std::size_t plain = 0;  // Start of the bytes not yet written, which need no escape.
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c))
      continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

// The compact JSON text of a value (nesting is bounded by the parser's depth limit).
[[gnu::flatten]] void append_compact(std::string& out, simdjson::dom::element e) {
  switch (e.type()) {
    case element_type::NULL_VALUE:
      out += "null";
      return;
    case element_type::BOOL:
      out += e.get_bool().value_unsafe() ? "true" : "false";
      return;
    case element_type::INT64:
      append_number(out, e.get_int64().value_unsafe());
      return;
    case element_type::UINT64:
      append_number(out, e.get_uint64().value_unsafe());
      return;
    case element_type::DOUBLE:
      append_double(out, e.get_double().value_unsafe());
      return;
    case element_type::STRING:
      append_quoted(out, e.get_string().value_unsafe());
      return;
    case element_type::ARRAY: {
      out += '[';
      bool first = true;
      const simdjson::dom::array elements = e.get_array().value_unsafe();
      for (simdjson::dom::element element : elements) {
        if (!first)
          out += ',';
        first = false;
        append_compact(out, element);
      }
      out += ']';
      return;
    }
    case element_type::OBJECT: {
      out += '{';
      bool first = true;
      const simdjson::dom::object members = e.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair member : members) {
        if (!first)
          out += ',';
        first = false;
        append_quoted(out, member.key);
        out += ':';
        append_compact(out, member.value);
      }
      out += '}';
      return;
    }
  }
}

json element_to_json(simdjson::dom::element e) {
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
      const simdjson::dom::array elements = e.get_array().value_unsafe();
      for (simdjson::dom::element element : elements)
        array.push_back(element_to_json(element));
      return array;
    }
    case element_type::OBJECT: {
      json object = json::object();
      const simdjson::dom::object members = e.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair member : members)
        object[std::string(member.key)] = element_to_json(member.value);
      return object;
    }
  }
  return json();
}

// Numbers other than integers, and any other value, as the JSON library writes them.
[[gnu::noinline]] std::string generic_text(simdjson::dom::element e) {
  return element_to_json(e).dump();
}

// The fast reader's view of a parsed value, for the record reading of field_reading.h.
class FastView {
 public:
  struct Failure {
    bool failed = false;
    explicit operator bool() const { return failed; }
  };
  struct KeyPlace {};  // A repeated key is handed back, so its place is never needed.

  explicit FastView(simdjson::dom::element e) : e_(e) {}

  bool is_null() const { return e_.type() == element_type::NULL_VALUE; }
  bool is_array() const { return e_.type() == element_type::ARRAY; }
  bool is_object() const { return e_.type() == element_type::OBJECT; }

  std::optional<std::string_view> string() const {
    if (e_.type() != element_type::STRING)
      return std::nullopt;
    return e_.get_string().value_unsafe();
  }
  std::optional<bool> flag() const {
    if (e_.type() != element_type::BOOL)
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
      case element_type::INT64:
        return {JsonInteger::Kind::Signed, e_.get_int64().value_unsafe(), 0};
      case element_type::UINT64:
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

  json to_generic() const { return element_to_json(e_); }

  // Kept as compact text, with the first key in byte-wise order of an object.
  RawJson to_raw() const {
    std::optional<std::string_view> least;
    if (e_.type() == element_type::OBJECT) {
      const simdjson::dom::object members = e_.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair member : members) {
        if (!least || member.key < *least)
          least = member.key;
      }
    }
    std::string text;
    text.reserve(128);
    append_compact(text, e_);
    return RawJson::from_text(std::move(text),
                              least ? std::optional<std::string>(*least) : std::nullopt);
  }

  [[gnu::flatten]] std::string compact_text() const {
    char buffer[24];
    switch (e_.type()) {
      case element_type::INT64:
        return {buffer,
                std::to_chars(buffer, buffer + sizeof buffer, e_.get_int64().value_unsafe()).ptr};
      case element_type::UINT64:
        return {buffer,
                std::to_chars(buffer, buffer + sizeof buffer, e_.get_uint64().value_unsafe()).ptr};
      default:
        return generic_text(e_);
    }
  }

  Failure invalid_type(std::string_view) const { return {true}; }
  Failure invalid_value(std::string_view) const { return {true}; }
  Failure invalid_length(std::size_t, std::string_view) const { return {true}; }
  Failure error(std::string_view) const { return {true}; }
  static Failure duplicate_field(std::string_view, KeyPlace) { return {true}; }

 private:
  simdjson::dom::element e_;
};

}  // namespace

namespace detail {

bool with_fast_document(std::string_view text, std::size_t readable_after, std::size_t max_depth,
                        void* context, FastVisit visit) {
  thread_local FastDocument kept;
  std::unique_ptr<FastDocument> own;
  FastDocument* document = &kept;
  if (kept.in_use || text.size() > kKeptParserBytes) {
    own = std::make_unique<FastDocument>();
    document = own.get();
  }
  simdjson::dom::parser& parser = document->parser;
  if (parser.max_depth() != max_depth || parser.capacity() < text.size()) {
    if (parser.allocate(std::max(text.size(), parser.capacity()), max_depth))
      return false;
  }
  simdjson::dom::element root;
  static_assert(kFastReadSlack >= simdjson::SIMDJSON_PADDING);
  const bool copy = readable_after < kFastReadSlack;
  if (parser.parse(text.data(), text.size(), copy).get(root))
    return false;
  struct Visiting {
    FastDocument* document;
    ~Visiting() {
      document->in_use = false;
      document->handed.clear();
    }
  } visiting{document};
  document->in_use = true;
  return visit(context, *hand_out(document, root));
}

bool for_each_fast_element(FastValue array, void* context, FastElementVisit visit) {
  simdjson::dom::array elements;
  if (el(array).get_array().get(elements))
    return false;
  for (simdjson::dom::element element : elements) {
    const std::optional<FastValue> handle = hand_out(FastValueAccess::document(array), element);
    if (!handle || !visit(context, *handle))
      return false;
  }
  return true;
}

bool for_each_fast_member(FastValue object, void* context, FastMemberVisit visit) {
  simdjson::dom::object members;
  if (el(object).get_object().get(members))
    return false;
  for (simdjson::dom::key_value_pair member : members) {
    const std::optional<FastValue> handle =
        hand_out(FastValueAccess::document(object), member.value);
    if (!handle || !visit(context, member.key, *handle))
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

json fast_to_json(FastValue value) { return element_to_json(el(value)); }

bool read_record_fast(FastValue value, const RecordSchema& schema, void* record) {
  return !field_reading::read_record(FastView(el(value)), schema, record);
}

bool read_record_list_fast(FastValue value, const RecordSchema& schema, const RecordOps& ops,
                           void* list) {
  return !field_reading::read_list(FastView(el(value)), schema, ops, list);
}

}  // namespace tidedesk
