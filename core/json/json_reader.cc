#include "core/json/json_reader.h"

#include <iterator>
#include <limits>

#include <fmt/format.h>

namespace tidedesk {
namespace {

using json = nlohmann::json;

// Counts lines and columns of the bytes that the JSON parser has pulled so far.
struct TextCursor {
  TextPosition now;
  TextPosition before_last;
  char last = 0;

  void pull(char c) {
    before_last = now;
    last = c;
    if (c == '\n') {
      ++now.line;
      now.column = 0;
    } else {
      ++now.column;
    }
  }
};

// An input iterator over the text that reports each byte it hands out to the cursor.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, TextCursor* cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    cursor_->pull(*p_);
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const CountingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_;
  TextCursor* cursor_;
};

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

std::string depth_error(const TextCursor& cursor) {
  return fmt::format("recursion limit exceeded at line {} column {}", cursor.now.line,
                     cursor.now.column);
}

// Builds a TextNode tree from the parser's events.
class TextBuilder {
 public:
  explicit TextBuilder(const TextCursor* cursor) : cursor_(cursor) {}

  bool null() { return leaf(json(nullptr), false); }
  bool boolean(bool v) { return leaf(json(v), false); }
  bool number_integer(json::number_integer_t v) { return leaf(json(v), true); }
  bool number_unsigned(json::number_unsigned_t v) { return leaf(json(v), true); }
  bool number_float(json::number_float_t v, const std::string&) { return leaf(json(v), true); }
  bool string(std::string& v) { return leaf(json(std::move(v)), false); }
  bool binary(json::binary_t&) { return leaf(json(nullptr), false); }

  bool start_object(std::size_t) { return open(TextNode::Shape::Object); }
  bool start_array(std::size_t) { return open(TextNode::Shape::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    TextNode* object = stack_.back();
    object->members.push_back(TextMember{std::move(k), cursor_->now, TextNode{}});
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  TextNode& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  TextNode* slot() {
    if (stack_.empty())
      return &root_;
    TextNode* parent = stack_.back();
    if (parent->shape == TextNode::Shape::Object)
      return &parent->members.back().value;
    parent->elements.emplace_back();
    return &parent->elements.back();
  }

  bool leaf(json value, bool number) {
    TextNode* node = slot();
    node->leaf = std::move(value);
    node->end = cursor_->now;
    // The parser reads one byte past a number unless the text ends there.
    if (number && !is_number_byte(cursor_->last))
      node->end = cursor_->before_last;
    return true;
  }

  bool open(TextNode::Shape shape) {
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = depth_error(*cursor_);
      return false;
    }
    TextNode* node = slot();
    node->shape = shape;
    stack_.push_back(node);
    return true;
  }

  bool close() {
    stack_.back()->end = cursor_->now;
    stack_.pop_back();
    return true;
  }

  const TextCursor* cursor_;
  TextNode root_;
  std::vector<TextNode*> stack_;  // Open containers; each points into its parent's last child.
  std::string error_;
};

// Builds a generic value with the JSON library's own builder, refusing nesting beyond
// kMaxJsonDepth.
class BoundedValueBuilder {
 public:
  BoundedValueBuilder(json& root, const TextCursor* cursor) : dom_(root, false), cursor_(cursor) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const std::string& s) {
    return dom_.number_float(v, s);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool key(std::string& k) { return dom_.key(k); }

  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool open() {
    if (depth_ >= kMaxJsonDepth) {
      error_ = depth_error(*cursor_);
      return false;
    }
    ++depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  const TextCursor* cursor_;
  std::size_t depth_ = 0;
  std::string error_;
};

std::string located(std::string message, const TextPosition* where) {
  if (where == nullptr)
    return message;
  return fmt::format("{} at line {} column {}", message, where->line, where->column);
}

}  // namespace

Result<TextNode> parse_text_node(std::string_view text) {
  TextCursor cursor;
  TextBuilder builder(&cursor);
  CountingIterator first(text.data(), &cursor);
  CountingIterator last(text.data() + text.size(), &cursor);
  if (!json::sax_parse(first, last, &builder))
    return CoreError(CoreError::Json{builder.error()});
  return std::move(builder.root());
}

Result<json> parse_json_value(std::string_view text) {
  TextCursor cursor;
  json root;
  BoundedValueBuilder builder(root, &cursor);
  CountingIterator first(text.data(), &cursor);
  CountingIterator last(text.data() + text.size(), &cursor);
  try {
    if (!json::sax_parse(first, last, &builder))
      return CoreError(CoreError::Json{builder.error()});
  } catch (const json::exception& e) {
    return CoreError(CoreError::Json{e.what()});
  }
  return root;
}

json text_node_to_json(const TextNode& node) {
  switch (node.shape) {
    case TextNode::Shape::Leaf:
      return node.leaf;
    case TextNode::Shape::Object: {
      json object = json::object();
      for (const TextMember& member : node.members) {
        object[member.key] = text_node_to_json(member.value);
      }
      return object;
    }
    case TextNode::Shape::Array: {
      json array = json::array();
      for (const TextNode& element : node.elements)
        array.push_back(text_node_to_json(element));
      return array;
    }
  }
  return json();
}

bool JsonView::is_null() const {
  if (json_ != nullptr)
    return json_->is_null();
  return node_->shape == TextNode::Shape::Leaf && node_->leaf.is_null();
}

bool JsonView::is_object() const {
  if (json_ != nullptr)
    return json_->is_object();
  return node_->shape == TextNode::Shape::Object;
}

bool JsonView::is_array() const {
  if (json_ != nullptr)
    return json_->is_array();
  return node_->shape == TextNode::Shape::Array;
}

std::size_t JsonView::array_size() const {
  return json_ != nullptr ? json_->size() : node_->elements.size();
}

JsonView JsonView::element(std::size_t index) const {
  if (json_ != nullptr)
    return JsonView((*json_)[index]);
  return JsonView(node_->elements[index]);
}

const json* JsonView::generic_if() const {
  if (json_ != nullptr)
    return json_;
  if (node_->shape == TextNode::Shape::Leaf)
    return &node_->leaf;
  return nullptr;
}

json JsonView::to_generic() const {
  if (json_ != nullptr)
    return *json_;
  return text_node_to_json(*node_);
}

std::string JsonView::describe() const {
  if (is_object())
    return "map";
  if (is_array())
    return "sequence";
  const json& v = *generic_if();
  switch (v.type()) {
    case json::value_t::null:
      return "unit value";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string:
      return "string " + v.dump();
    default:
      return v.dump();
  }
}

JsonReadError read_error_at(std::string message, const TextPosition* where) {
  return JsonReadError{located(std::move(message), where), where != nullptr};
}

JsonReadError invalid_type(const JsonView& found, std::string_view expected) {
  return read_error_at(fmt::format("invalid type: {}, expected {}", found.describe(), expected),
                       found.end());
}

JsonReadError invalid_value(const JsonView& found, std::string_view expected) {
  return read_error_at(fmt::format("invalid value: {}, expected {}", found.describe(), expected),
                       found.end());
}

JsonReadError invalid_length(std::size_t length, std::string_view expected,
                             const TextPosition* where) {
  return read_error_at(fmt::format("invalid length {}, expected {}", length, expected), where);
}

CoreError json_read_error(JsonReadError failure) {
  return CoreError::Json{std::move(failure.message)};
}

ReadFailure read_record_fields(const JsonView& value, const RecordSchema& schema, void* record) {
  const std::span<const FieldSpec> fields = schema.fields;
  if (value.is_array()) {
    if (value.array_size() > fields.size()) {
      return invalid_length(value.array_size(), "fewer elements in array", value.end());
    }
    for (std::size_t i = 0; i < value.array_size(); ++i) {
      if (auto failure = fields[i].read(value.element(i), record))
        return failure;
    }
    return std::nullopt;
  }
  if (!value.is_object())
    return invalid_type(value, schema.expected);

  std::vector<bool> seen(fields.size(), false);
  return value.for_each_member([&](std::string_view key, const JsonView& member,
                                   const TextPosition* key_end) -> ReadFailure {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key)
        continue;
      if (seen[i])
        return read_error_at(fmt::format("duplicate field `{}`", key), key_end);
      seen[i] = true;
      return fields[i].read(member, record);
    }
    return std::nullopt;  // Not one of the record's keys: skipped whatever it holds.
  });
}

namespace kinds {

ReadFailure Text::read(const JsonView& value, std::optional<std::string>& out) {
  if (value.is_null())
    return std::nullopt;
  const json* v = value.generic_if();
  if (v == nullptr || !v->is_string())
    return invalid_type(value, "a string");
  out = v->get<std::string>();
  return std::nullopt;
}

ReadFailure IdText::read(const JsonView& value, std::optional<std::string>& out) {
  if (value.is_null())
    return std::nullopt;
  const json* v = value.generic_if();
  if (v == nullptr) {
    out = value.to_generic().dump();
  } else if (v->is_string()) {
    out = v->get<std::string>();
  } else {
    out = v->dump();
  }
  return std::nullopt;
}

ReadFailure LenientNumber::read(const JsonView& value, std::optional<double>& out) {
  const json* v = value.generic_if();
  if (v != nullptr && v->is_number())
    out = v->get<double>();
  return std::nullopt;
}

ReadFailure Number::read(const JsonView& value, std::optional<double>& out) {
  if (value.is_null())
    return std::nullopt;
  const json* v = value.generic_if();
  if (v == nullptr || !v->is_number())
    return invalid_type(value, "f64");
  out = v->get<double>();
  return std::nullopt;
}

namespace {

// Reads a signed integer within [low, high]. The JSON library holds every non-negative integer
// as unsigned and every integer beyond the unsigned 64-bit range as a double, so the stored kind
// is checked before the value.
template <class Int>
ReadFailure read_integer(const JsonView& value, std::optional<Int>& out,
                         std::string_view expected) {
  if (value.is_null())
    return std::nullopt;
  const json* v = value.generic_if();
  if (v == nullptr)
    return invalid_type(value, expected);
  constexpr auto low = std::numeric_limits<Int>::min();
  constexpr auto high = std::numeric_limits<Int>::max();
  if (v->is_number_unsigned()) {
    auto u = v->get<json::number_unsigned_t>();
    if (u > static_cast<json::number_unsigned_t>(high))
      return invalid_value(value, expected);
    out = static_cast<Int>(u);
    return std::nullopt;
  }
  if (v->is_number_integer()) {
    auto i = v->get<json::number_integer_t>();
    if (i < low || i > high)
      return invalid_value(value, expected);
    out = static_cast<Int>(i);
    return std::nullopt;
  }
  return invalid_type(value, expected);
}

}  // namespace

ReadFailure Int64::read(const JsonView& value, std::optional<std::int64_t>& out) {
  return read_integer(value, out, "i64");
}

ReadFailure Int32::read(const JsonView& value, std::optional<std::int32_t>& out) {
  return read_integer(value, out, "i32");
}

ReadFailure Flag::read(const JsonView& value, std::optional<bool>& out) {
  if (value.is_null())
    return std::nullopt;
  const json* v = value.generic_if();
  if (v == nullptr || !v->is_boolean())
    return invalid_type(value, "a boolean");
  out = v->get<bool>();
  return std::nullopt;
}

ReadFailure Raw::read(const JsonView& value, std::optional<json>& out) {
  if (value.is_null())
    return std::nullopt;
  out = value.to_generic();
  return std::nullopt;
}

ReadFailure Raw::read(const JsonView& value, std::optional<RawJson>& out) {
  if (value.is_null())
    return std::nullopt;
  out.emplace(value.to_generic());
  return std::nullopt;
}

ReadFailure TextMap::read(const JsonView& value,
                          std::optional<std::unordered_map<std::string, std::string>>& out) {
  if (value.is_null())
    return std::nullopt;
  if (!value.is_object())
    return invalid_type(value, "a map");
  std::unordered_map<std::string, std::string> map;
  auto failure = value.for_each_member(
      [&](std::string_view key, const JsonView& member, const TextPosition*) -> ReadFailure {
        const json* v = member.generic_if();
        if (v == nullptr || !v->is_string())
          return invalid_type(member, "a string");
        map.insert_or_assign(std::string(key), v->get<std::string>());
        return std::nullopt;
      });
  if (failure)
    return failure;
  out = std::move(map);
  return std::nullopt;
}

}  // namespace kinds
}  // namespace tidedesk
