/*
 * Converts a parsed simdjson value in two ways. One path writes compact JSON text straight from
 * the element, recursing through arrays and objects in their text order. The other path builds an
 * nlohmann::json value, which fast_generic_text then hands to the library's writer. The direct
 * writer never builds the generic value, so repeated object keys survive in its text. The generic
 * conversion keeps only one member per key.
 */
#include "core/json/fast_view.h"

#include "core/json/json_writer.h"

namespace tidedesk {

using simdjson::dom::element_type;
using json = nlohmann::json;

// Nesting is bounded by the parser's depth limit.
[[gnu::flatten]] void append_fast_compact(std::string& out, simdjson::dom::element e) {
  switch (e.type()) {
    case element_type::NULL_VALUE:
      out += "null";
      return;
    case element_type::BOOL:
      out += e.get_bool().value_unsafe() ? "true" : "false";
      return;
    case element_type::INT64:
      append_json_integer(out, e.get_int64().value_unsafe());
      return;
    case element_type::UINT64:
      append_json_integer(out, e.get_uint64().value_unsafe());
      return;
    case element_type::DOUBLE:
      append_json_double(out, e.get_double().value_unsafe());
      return;
    case element_type::STRING:
      append_json_string(out, e.get_string().value_unsafe());
      return;
    case element_type::ARRAY: {
      out += '[';
      bool first = true;
      const simdjson::dom::array elements = e.get_array().value_unsafe();
      for (simdjson::dom::element element : elements) {
        if (!first)
          out += ',';
        first = false;
        append_fast_compact(out, element);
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
        // Keys get the same string escaping as string values.
        append_json_string(out, member.key);
        out += ':';
        append_fast_compact(out, member.value);
      }
      out += '}';
      return;
    }
  }
}

json fast_element_to_json(simdjson::dom::element e) {
  switch (e.type()) {
    case element_type::NULL_VALUE:
      return json(nullptr);
    case element_type::BOOL:
      return json(e.get_bool().value_unsafe());
    case element_type::INT64: {
      const std::int64_t i = e.get_int64().value_unsafe();
      // Non-negative integers become unsigned, as the JSON library stores them when it parses: 5
      // becomes number_unsigned 5, while -5 stays number_integer.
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
        array.push_back(fast_element_to_json(element));
      return array;
    }
    case element_type::OBJECT: {
      json object = json::object();
      const simdjson::dom::object members = e.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair member : members)
        object[std::string(member.key)] = fast_element_to_json(member.value);
      return object;
    }
  }
  // Reached only for a type that matches no case, and gives null.
  return json();
}

std::string fast_generic_text(simdjson::dom::element e) {
  // Goes through the generic value so that the text, doubles included, is exactly what the JSON
  // library writes.
  return compact_json(fast_element_to_json(e));
}

}  // namespace tidedesk
