/*
 * Tests parse_json_value on two fronts. Nesting of exactly kMaxJsonDepth arrays parses, while one
 * level more, deep object nesting or a huge run of open brackets fails with a recursion-limit
 * error. Ordinary text reads exactly as the JSON library's own parse does, and bad text fails with
 * the library's parse_error message.
 */
#include "core/json/json_reader.h"

#include <string>

#include <gtest/gtest.h>

namespace tidedesk {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Turns a result into one comparable string: "parsed" on success, the CoreError::Json message when
// the error is of that kind, and the error's general message otherwise.
std::string error_of(const Result<nlohmann::json>& parsed) {
  if (parsed.ok())
    return "parsed";
  const auto* json = parsed.error().get_if<CoreError::Json>();
  return json != nullptr ? json->message : parsed.error().message();
}

TEST(ParseJsonValueTest, RefusesNestingBeyondTheLimit) {
  auto deepest = parse_json_value(nested(kMaxJsonDepth));
  ASSERT_TRUE(deepest.ok()) << error_of(deepest);
  EXPECT_EQ(error_of(parse_json_value(nested(kMaxJsonDepth + 1))),
            "recursion limit exceeded at line 1 column 513");
  // Objects count as levels too, and a hostile answer can be far deeper than the limit.
  std::string objects;
  for (int i = 0; i < 600; ++i)
    objects += "{\"a\":";
  EXPECT_EQ(
      error_of(parse_json_value("\n" + objects)).rfind("recursion limit exceeded at line 2", 0),
      0u);
  // Two mebibytes of unclosed brackets: the limit has to stop reading long before the end of input
  // is reached.
  EXPECT_EQ(error_of(parse_json_value(std::string(2 << 20, '['))).rfind("recursion limit", 0), 0u);
}

TEST(ParseJsonValueTest, ReadsOneDocumentAsTheJsonLibraryDoes) {
  auto value = parse_json_value(R"( {"b":[1,2.5,"x"],"a":{"k":null},"a":true} )");
  ASSERT_TRUE(value.ok()) << error_of(value);
  // The duplicate "a" keeps its last value, true, and the members come out in key order, as in the
  // library's own parse.
  EXPECT_EQ(value.value(), nlohmann::json::parse(R"({"a":true,"b":[1,2.5,"x"]})"));
  for (const char* bad : {"", "{} x", "{\"a\":", "\"\xff\""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_of(parse_json_value(bad)).rfind("[json.exception.parse_error", 0), 0u)
        << error_of(parse_json_value(bad));
  }
}

}  // namespace
}  // namespace tidedesk
