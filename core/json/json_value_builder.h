#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tidedesk {

// A SAX handler for nlohmann::json::sax_parse that builds a generic value under the rules of
// its caller. `Rules` has
//   std::optional<std::string> refuse_key(std::size_t depth, const std::string& key):
//       the error text for a key that the caller refuses, or nothing; depth 1 for the keys of
//       the root object;
//   std::string too_deep(): the error text for nesting beyond `max_depth` levels of arrays and
//       objects.
// As in the library's own parse, a repeated key that is not refused keeps its last value. Every
// event costs the same whatever came before it, so a text is read in time proportional to its
// size (the library's callback parser rescans the parent array at the end of every object).
template <class Rules>
class JsonValueBuilder {
 public:
  using json = nlohmann::json;

  JsonValueBuilder(json& root, std::size_t max_depth, Rules rules)
      : root_(root), max_depth_(max_depth), rules_(std::move(rules)) {}

  bool null() { return leaf(json(nullptr)); }
  bool boolean(bool v) { return leaf(json(v)); }
  bool number_integer(json::number_integer_t v) { return leaf(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return leaf(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return leaf(json(v)); }
  bool string(std::string& v) { return leaf(json(std::move(v))); }
  bool binary(json::binary_t& v) { return leaf(json(json::binary_t(std::move(v)))); }
  bool key(std::string& k) {
    if (std::optional<std::string> refused = rules_.refuse_key(stack_.size(), k)) {
      error_ = std::move(*refused);
      return false;
    }
    key_ = std::move(k);
    return true;
  }

  bool start_object(std::size_t) { return open(json(json::value_t::object)); }
  bool start_array(std::size_t) { return open(json(json::value_t::array)); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    error_ = e.what();
    return false;
  }

  // Why the parse stopped, once sax_parse has returned false.
  const std::string& error() const { return error_; }

 private:
  json* place(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_object()) {
      json& slot = parent[key_];
      slot = std::move(value);
      return &slot;
    }
    parent.push_back(std::move(value));
    return &parent.back();
  }

  bool leaf(json value) {
    place(std::move(value));
    return true;
  }

  bool open(json container) {
    if (stack_.size() >= max_depth_) {
      error_ = rules_.too_deep();
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  json& root_;
  std::size_t max_depth_;
  Rules rules_;
  std::vector<json*> stack_;  // Open containers; each is the last child of the one before.
  std::string key_;
  std::string error_;
};

}  // namespace tidedesk
