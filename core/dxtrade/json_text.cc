#include "core/dxtrade/json_text.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace tidedesk::dxtrade {
namespace {

// Collects the writer's output up to a limit, then stops the writer by throwing.
class CutOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  struct Full {};

  CutOutput(std::string& out, std::size_t max_bytes) : out_(out), max_bytes_(max_bytes) {}

  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t length) override {
    std::size_t room = max_bytes_ - out_.size();
    out_.append(s, std::min(room, length));
    if (length > room)
      throw Full{};
  }

 private:
  std::string& out_;
  std::size_t max_bytes_;
};

}  // namespace

std::string value_to_text(const nlohmann::json& value) {
  if (value.is_null())
    return {};
  if (value.is_string())
    return value.get_ref<const std::string&>();
  return compact_json(value);
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string pretty_json_cut(const nlohmann::json& value, std::size_t max_bytes) {
  std::string out;
  auto output = std::make_shared<CutOutput>(out, max_bytes);
  nlohmann::detail::serializer<nlohmann::json> writer(output, ' ',
                                                      nlohmann::json::error_handler_t::replace);
  try {
    writer.dump(value, true, false, 2);
  } catch (const CutOutput::Full&) {
    out += fmt::format("\n... (cut at {} bytes)", max_bytes);
  }
  return out;
}

}  // namespace tidedesk::dxtrade
