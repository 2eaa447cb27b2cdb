/*
 * Checks value_to_text on one value of each JSON type, each parsed from its literal first. The
 * cases show that null and the empty string both give "". The largest unsigned 64-bit integer
 * stays exact, 1e2 becomes 100.0, and object keys come out in byte-wise order with upper case
 * first.
 */
#include "core/dxtrade/json_text.h"

#include <gtest/gtest.h>

namespace tidedesk::dxtrade {
namespace {

using nlohmann::json;

TEST(ValueToTextTest, EveryJsonType) {
  struct Case {
    const char* json_text;
    const char* text;
  };
  const Case cases[] = {
      {"null", ""},
      {R"("A-1")", "A-1"},
      {R"("")", ""},
      {R"("quote \" inside")", "quote \" inside"},
      {"42", "42"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.5", "1.5"},
      {"1e2", "100.0"},
      {"true", "true"},
      {"false", "false"},
      {"[1, 2]", "[1,2]"},
      {R"({"b": 1, "Z": [true], "a": null})", R"({"Z":[true],"a":null,"b":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_text);
    EXPECT_EQ(value_to_text(json::parse(c.json_text)), c.text);
  }
}

}  // namespace
}  // namespace tidedesk::dxtrade
