/*
 * Parses JSON text for the general reader through the JSON library's event parser, fed by an
 * iterator that reports each byte to a line and column counter. Text nodes and depth errors take
 * their positions from that counter. parse_text_node builds a TextNode tree that keeps members in
 * text order, and parse_json_value builds a generic value with the same depth limit. JsonView
 * answers type and scalar questions for either form, names a value for error texts, and places
 * each failure at the value's end when the value came from text.
 */
#include "core/json/json_reader.h"

#include <iterator>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/json/json_value_builder.h"
#include "core/json/json_writer.h"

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
  // A byte is counted when the iterator moves past it, not when it is read, so reading the same
  // byte twice does not advance the cursor.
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
  // Only positions are compared; the cursor is shared and takes no part in equality.
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const CountingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_;
  TextCursor* cursor_;
};

// These bytes can continue a JSON number; leaf() uses them to tell whether the last byte pulled
// still belongs to the number.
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
  // The cursor is the one the parse's iterators feed, and it must outlive the builder; each
  // handler returns false to stop the parse.
  explicit TextBuilder(const TextCursor* cursor) : cursor_(cursor) {}

  bool null() { return leaf(json(nullptr), false); }
  bool boolean(bool v) { return leaf(json(v), false); }
  bool number_integer(json::number_integer_t v) { return leaf(json(v), true); }
  bool number_unsigned(json::number_unsigned_t v) { return leaf(json(v), true); }
  bool number_float(json::number_float_t v, const std::string&) { return leaf(json(v), true); }
  bool string(std::string& v) { return leaf(json(std::move(v)), false); }
  // A binary value is stored as a null leaf.
  bool binary(json::binary_t&) { return leaf(json(nullptr), false); }

  bool start_object(std::size_t) { return open(TextNode::Shape::Object); }
  bool start_array(std::size_t) { return open(TextNode::Shape::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // The member is added with an empty value before its value arrives; slot() then fills
  // members.back(), and key_end is the cursor position at this event.
  bool key(std::string& k) {
    TextNode* object = stack_.back();
    object->members.push_back(TextMember{std::move(k), cursor_->now, TextNode{}});
    return true;
  }

  // The library's error text is kept for parse_text_node, and returning false ends the parse.
  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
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
    // An array grows only while it is the innermost open container, so no stack pointer points
    // into a vector that reallocates.
    parent->elements.emplace_back();
    return &parent->elements.back();
  }

  // For "[12]", ']' has been pulled by the time 12 is reported, so now is column 4; ']' is no
  // number byte, so end becomes before_last, column 3, just after the '2'.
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
    // The depth is checked before the container is opened, so at most kMaxJsonDepth containers are
    // open; the next one fails with the current position.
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
    // This runs after the closing bracket has been pulled, so end lies just past it.
    stack_.back()->end = cursor_->now;
    stack_.pop_back();
    return true;
  }

  const TextCursor* cursor_;
  TextNode root_;
  std::vector<TextNode*> stack_;  // Open containers; each points into its parent's last child.
  std::string error_;
};

// The general reader's rules for a generic value: every key is taken, and nesting beyond
// kMaxJsonDepth is refused with the position where it happened.
struct GeneralValueRules {
  const TextCursor* cursor;
  std::optional<std::string> refuse_key(std::size_t, const std::string&) const {
    return std::nullopt;
  }
  std::string too_deep() const { return depth_error(*cursor); }
};

// An error made at `where`: the message, plus the position when there is one.
JsonReadError read_error_at(std::string message, const TextPosition* where) {
  // located is true only when the position has been appended to the message.
  if (where == nullptr)
    return JsonReadError{std::move(message), false};
  return JsonReadError{fmt::format("{} at line {} column {}", message, where->line, where->column),
                       true};
}

}  // namespace

Result<TextNode> parse_text_node(std::string_view text) {
  TextCursor cursor;
  TextBuilder builder(&cursor);
  CountingIterator first(text.data(), &cursor);
  CountingIterator last(text.data() + text.size(), &cursor);
  // A false result carries the builder's text, which is either the library's parse error or the
  // depth error.
  if (!json::sax_parse(first, last, &builder))
    return CoreError(CoreError::Json{builder.error()});
  return std::move(builder.root());
}

Result<json> parse_json_value(std::string_view text) {
  TextCursor cursor;
  json root;
  JsonValueBuilder builder(root, kMaxJsonDepth, GeneralValueRules{&cursor});
  CountingIterator first(text.data(), &cursor);
  CountingIterator last(text.data() + text.size(), &cursor);
  // Exceptions of the JSON library's type raised during the parse become the same kind of error as
  // a refused parse.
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
        // Assigning by key lets a repeated key overwrite the earlier one, so the last one wins;
        // the object's keys are then ordered byte-wise.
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
  // This is reached only for a shape value outside the enumeration.
  return json();
}

// Each constructor sets exactly one of json_ and node_, and every method tries json_ first.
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

std::optional<std::string_view> JsonView::string() const {
  // Containers from text have no generic value, so they give no string here.
  const json* v = generic_if();
  if (v == nullptr || !v->is_string())
    return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

std::optional<bool> JsonView::flag() const {
  const json* v = generic_if();
  if (v == nullptr || !v->is_boolean())
    return std::nullopt;
  return v->get<bool>();
}

std::optional<double> JsonView::number() const {
  const json* v = generic_if();
  if (v == nullptr || !v->is_number())
    return std::nullopt;
  // Integers are converted, so 7 gives 7.0.
  return v->get<double>();
}

// The JSON library holds every non-negative integer as unsigned and every integer beyond the
// unsigned 64-bit range as a double.
JsonInteger JsonView::integer() const {
  const json* v = generic_if();
  if (v == nullptr)
    return {};
  // Unsigned is tested first because the library's is_number_integer is also true for unsigned
  // values: 5 gives Unsigned 5 and -5 gives Signed -5, while 1.5 gives None.
  if (v->is_number_unsigned())
    return {JsonInteger::Kind::Unsigned, 0, v->get<json::number_unsigned_t>()};
  if (v->is_number_integer())
    return {JsonInteger::Kind::Signed, v->get<json::number_integer_t>(), 0};
  return {};
}

std::string JsonView::compact_text() const {
  if (const json* v = generic_if())
    return compact_json(*v);
  // A container from text is first turned into a generic value, so only the last of any repeated
  // keys is written.
  return compact_json(to_generic());
}

std::size_t JsonView::array_size() const {
  return json_ != nullptr ? json_->size() : node_->elements.size();
}

JsonView JsonView::element(std::size_t index) const {
  if (json_ != nullptr)
    return JsonView((*json_)[index]);
  // Elements are not bounds-checked, so index must be below array_size().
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
  // Containers are tested first because generic_if is null for text containers; the dereference
  // below is valid only after these tests.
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

ReadFailure JsonView::invalid_type(std::string_view expected) const {
  // For a string "x" where f64 is expected, this gives "invalid type: string \"x\", expected f64",
  // plus " at line … column …" when the value came from text.
  return read_error_at(fmt::format("invalid type: {}, expected {}", describe(), expected), end());
}

ReadFailure JsonView::invalid_value(std::string_view expected) const {
  return read_error_at(fmt::format("invalid value: {}, expected {}", describe(), expected), end());
}

ReadFailure JsonView::invalid_length(std::size_t length, std::string_view expected) const {
  return read_error_at(fmt::format("invalid length {}, expected {}", length, expected), end());
}

ReadFailure JsonView::error(std::string_view message) const {
  return read_error_at(std::string(message), end());
}

ReadFailure JsonView::duplicate_field(std::string_view key, KeyPlace where) {
  // where is null for generic values, and the error then carries no position.
  return read_error_at(fmt::format("duplicate field `{}`", key), where);
}

CoreError json_read_error(JsonReadError failure) {
  // The located flag is dropped; for a located error the position is already part of the message.
  return CoreError::Json{std::move(failure.message)};
}

}  // namespace tidedesk
