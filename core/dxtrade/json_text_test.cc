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

TEST(CompactJsonTest, StringsKeepQuotesAndNullIsWritten) {
  EXPECT_EQ(compact_json(nullptr), "null");
  EXPECT_EQ(compact_json("A1"), "\"A1\"");
  EXPECT_EQ(compact_json(json::parse(R"({"k": [1, {"x": "y"}]})")), R"({"k":[1,{"x":"y"}]})");
  // Not valid UTF-8: written with a replacement character instead of failing.
  EXPECT_EQ(compact_json(std::string("a\xff")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace tidedesk::dxtrade

namespace tidedesk::dxtrade {
namespace {

TEST(PrettyJsonCutTest, WholeWithinTheLimitCutBeyondIt) {
  const nlohmann::json value = nlohmann::json::parse(R"({"a":[1,{"b":"x"}]})");
  EXPECT_EQ(pretty_json_cut(value, 1000), value.dump(2));
  const std::size_t whole = value.dump(2).size();
  EXPECT_EQ(pretty_json_cut(value, whole), value.dump(2));
  EXPECT_EQ(pretty_json_cut(value, 10), value.dump(2).substr(0, 10) + "\n... (cut at 10 bytes)");
}

TEST(PrettyJsonCutTest, WritesTheJsonLibrarysPrettyForm) {
  const struct {
    const char* name;
    nlohmann::json value;
  } cases[] = {
      {"scalar", nlohmann::json(1.5)},
      {"empty containers", nlohmann::json::parse(R"({"a":{},"b":[],"c":[{},[]]})")},
      {"nested", nlohmann::json::parse(R"([[1,[2,{"k":{"l":null}}]],{"z":true,"a":-0.0}])")},
      {"escaped keys and texts", nlohmann::json::parse(R"({"q\"\\\u0001":"\t\u00fc"})")},
      {"invalid UTF-8", nlohmann::json{{"a\xff", std::string("b\xfe")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pretty_json_cut(c.value, 1 << 20),
              c.value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

TEST(PrettyJsonCutTest, DeepNestingStaysWithinTheLimit) {
  // 400 levels, 200 times over: a few hundred kilobytes that print as tens of megabytes.
  std::string level = std::string(400, '[') + "0" + std::string(400, ']');
  std::string text = "[" + level;
  for (int i = 1; i < 200; ++i)
    text += "," + level;
  text += "]";
  std::string cut = pretty_json_cut(nlohmann::json::parse(text), 1 << 20);
  EXPECT_EQ(cut.size(), (1u << 20) + std::string("\n... (cut at 1048576 bytes)").size());
}

}  // namespace
}  // namespace tidedesk::dxtrade
