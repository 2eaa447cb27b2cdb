#include "core/json/raw_json.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tidedesk {
namespace {

using nlohmann::json;

// The text form and the generic form of one value are the same raw value.
TEST(RawJsonTest, TextAndGenericFormsCompareAsTheirValue) {
  struct Case {
    const char* text;
    const char* same_value;   // Parsed into the generic form.
    const char* other_value;  // A different value.
  };
  const Case cases[] = {
      {R"({"b":1,"a":[1.5,null]})", R"({"a":[1.5,null],"b":1})", R"({"a":[1.5],"b":1})"},
      {R"({"k":1,"k":2})", R"({"k":2})", R"({"k":1})"},
      {R"("text")", R"("text")", R"("other")"},
      {"18446744073709551615", "18446744073709551615", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const RawJson text = RawJson::from_text(c.text, std::nullopt);
    EXPECT_EQ(text, RawJson(json::parse(c.same_value)));
    EXPECT_EQ(text, json::parse(c.same_value));
    EXPECT_NE(text, RawJson(json::parse(c.other_value)));
  }
}

TEST(RawJsonTest, GenericFormKeepsTheFirstKeyInByteOrder) {
  EXPECT_EQ(RawJson(json::parse(R"({"b":1,"Zeta":2,"alpha":3})")).first_key(), "Zeta");
  EXPECT_EQ(RawJson(json::object()).first_key(), std::nullopt);
  EXPECT_EQ(RawJson(json::parse(R"([{"a":1}])")).first_key(), std::nullopt);
  EXPECT_EQ(RawJson::from_text(R"({"x":1})", "x").first_key(), "x");
}

}  // namespace
}  // namespace tidedesk
