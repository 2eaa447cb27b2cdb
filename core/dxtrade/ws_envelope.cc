/*
 * Reads the envelope of one push message in two ways that refuse the same texts. read_ws_envelope
 * parses the whole text with nlohmann's SAX parser into a generic value under EnvelopeRules, then
 * takes the fields from an object by key or from an array by position, moving the values out.
 * read_ws_envelope_fast walks an already parsed fast document and only records views into it.
 * Errors from the generic path are placed at the last non-blank character of the text, so their
 * messages carry a line and a column.
 */
#include "core/dxtrade/ws_envelope.h"

#include <array>
#include <cstddef>

#include <fmt/format.h>

#include "core/json/json_reader.h"
#include "core/json/json_value_builder.h"

namespace tidedesk::dxtrade {
namespace {

using nlohmann::json;

// The order matters: array elements map to these fields by position, and the seen_ flags in
// EnvelopeRules use the same indices.
constexpr std::array<std::string_view, 3> kFields = {"type", "accountId", "body"};

CoreError json_error(std::string message) { return CoreError::Json{std::move(message)}; }

// The envelope is parsed straight into generic values (its body moves on unchanged), so its
// errors are placed here: at the end of the JSON text, as the record reader places them.
std::string at_end_of(std::string_view text, std::string message) {
  std::size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string_view::npos)
    end = 0;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, end - line_start + 1);
}

// The envelope's reading rules: a repeated envelope key in the top-level object is refused
// (repeated keys further down keep their last value), and so is nesting beyond
// kMaxEnvelopeDepth.
class EnvelopeRules {
 public:
  // Keys other than the three fields pass. Each field's flag turns true the first time its key
  // appears, so a second appearance is refused.
  std::optional<std::string> refuse_key(std::size_t depth, const std::string& key) {
    if (depth != 1)
      return std::nullopt;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (key != kFields[i])
        continue;
      if (seen_[i])
        return fmt::format("duplicate field `{}`", key);
      seen_[i] = true;
    }
    return std::nullopt;
  }
  static std::string too_deep() { return "recursion limit exceeded"; }

 private:
  std::array<bool, kFields.size()> seen_{};
};

// Parses the text into a generic value by the envelope's rules.
Result<json> parse_text(std::string_view text) {
  json root;
  JsonValueBuilder builder(root, kMaxEnvelopeDepth, EnvelopeRules{});
  try {
    // A false return is reported with the builder's text, and an exception from the library is
    // reported with the library's own text.
    if (!json::sax_parse(text.begin(), text.end(), &builder))
      return json_error(builder.error());
  } catch (const json::exception& e) {
    // The library's own text, as the record reader reports it for text it cannot parse.
    return json_error(e.what());
  }
  return root;
}

Result<WsEnvelope> from_object(json& object, std::string_view text) {
  WsEnvelope envelope;
  auto type = object.find("type");
  if (type == object.end())
    return json_error(at_end_of(text, "missing field `type`"));
  if (!type->is_string()) {
    return json_error(at_end_of(
        text, fmt::format("invalid type: {}, expected a string", JsonView(*type).describe())));
  }
  envelope.type = std::move(type->get_ref<std::string&>());
  // accountId and body stay JSON null when left out, and a value of any type is kept as it is.
  if (auto it = object.find("accountId"); it != object.end())
    envelope.accountId = std::move(*it);
  if (auto it = object.find("body"); it != object.end())
    envelope.body = std::move(*it);
  return envelope;
}

Result<WsEnvelope> from_array(json& array, std::string_view text) {
  if (array.empty()) {
    return json_error(
        at_end_of(text, "invalid length 0, expected struct WsEnvelope with 3 elements"));
  }
  // Four or more elements get the error text for content left over after the envelope.
  if (array.size() > kFields.size()) {
    return json_error(at_end_of(text, "trailing characters"));
  }
  if (!array[0].is_string()) {
    return json_error(at_end_of(
        text, fmt::format("invalid type: {}, expected a string", JsonView(array[0]).describe())));
  }
  WsEnvelope envelope;
  envelope.type = std::move(array[0].get_ref<std::string&>());
  if (array.size() > 1)
    envelope.accountId = std::move(array[1]);
  if (array.size() > 2)
    envelope.body = std::move(array[2]);
  return envelope;
}

}  // namespace

// Nothing is copied: out holds views into the document. out.type may already be set, even to "",
// when the result is false.
bool read_ws_envelope_fast(FastValue root, FastEnvelope& out) {
  if (fast_is_array(root)) {
    const std::size_t size = fast_array_size(root);
    if (size == 0 || size > kFields.size())
      return false;
    std::size_t i = 0;
    // The callback returns false for a non-string first element. The second and third elements go
    // to accountId and body in turn.
    bool typed = for_each_fast_element(root, [&](FastValue element) {
      if (i == 0) {
        auto type = fast_string(element);
        out.type = type.value_or("");
        ++i;
        return type.has_value();
      }
      (i++ == 1 ? out.accountId : out.body) = element;
      return true;
    });
    return typed;
  }
  bool seen_type = false;
  // Any of the three keys given twice, or a type that is not a string, makes the callback return
  // false. Other keys are skipped.
  bool unique = for_each_fast_member(root, [&](std::string_view key, FastValue value) {
    if (key == kFields[0]) {
      auto type = fast_string(value);
      if (seen_type || !type)
        return false;
      seen_type = true;
      out.type = *type;
    } else if (key == kFields[1] || key == kFields[2]) {
      auto& field = key == kFields[1] ? out.accountId : out.body;
      if (field)
        return false;
      field = value;
    }
    return true;
  });
  // A missing type is caught only here, after the walk.
  return unique && seen_type;
}

Result<WsEnvelope> read_ws_envelope(std::string_view text) {
  auto parsed = parse_text(text);
  if (!parsed.ok())
    return std::move(parsed).error();
  json& value = parsed.value();
  if (value.is_object())
    return from_object(value, text);
  if (value.is_array())
    return from_array(value, text);
  // A scalar at the root, such as a number or a string, gets this error.
  return json_error(at_end_of(text, fmt::format("invalid type: {}, expected struct WsEnvelope",
                                                JsonView(value).describe())));
}

}  // namespace tidedesk::dxtrade
