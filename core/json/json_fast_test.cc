#include "core/json/json_fast.h"

#include <string>

#include <gtest/gtest.h>

namespace tidedesk {
namespace {

using nlohmann::json;

// The generic value of the text, read by the fast reader; absent when it does not take it.
std::optional<json> FastJson(std::string_view text, std::size_t readable_after) {
  std::optional<json> value;
  if (!with_fast_document(text, readable_after, 64, [&](FastValue root) {
        value = fast_to_json(root);
        return true;
      })) {
    return std::nullopt;
  }
  return value;
}

// Read in place, a text gives what its copy gives, whatever the readable bytes after it hold.
TEST(FastDocumentTest, ReadsInPlaceExactlyTheTextGiven) {
  const std::string text = R"({"a":[1,"x\"y"],"b":{"c":null}})";
  for (const std::string& after :
       {std::string(kFastReadSlack, ' '), ",\"z\":1}" + std::string(kFastReadSlack, ']'),
        "\"" + std::string(kFastReadSlack, '\\')}) {
    SCOPED_TRACE(after);
    const std::string buffer = text + after;
    const std::string_view view(buffer.data(), text.size());
    EXPECT_EQ(FastJson(view, after.size()), FastJson(text, 0));
    EXPECT_EQ(FastJson(view, after.size()), json::parse(text));
  }
  // A text cut short is refused in place as when copied.
  const std::string buffer = text + std::string(kFastReadSlack, ' ');
  EXPECT_FALSE(FastJson(std::string_view(buffer.data(), text.size() - 1), kFastReadSlack + 1));
}

// A visit may read another document; the values of the first stay valid after it.
TEST(FastDocumentTest, AVisitMayReadAnotherDocument) {
  json outer;
  json inner;
  ASSERT_TRUE(with_fast_document(R"({"k":["outer",1]})", 0, 64, [&](FastValue root) {
    std::optional<FastValue> kept;
    for_each_fast_member(root, [&](std::string_view, FastValue value) {
      kept = value;
      return true;
    });
    EXPECT_TRUE(with_fast_document(R"(["inner",{"x":2}])", 0, 64, [&](FastValue other) {
      inner = fast_to_json(other);
      return true;
    }));
    outer = fast_to_json(*kept);
    return true;
  }));
  EXPECT_EQ(outer, json::parse(R"(["outer",1])"));
  EXPECT_EQ(inner, json::parse(R"(["inner",{"x":2}])"));
}

// Values handed to visits are kept by the document for its life, so their number is bounded: a
// visitor that walks an endless array is refused (and the text left to the general reader).
TEST(FastDocumentTest, HandsOutABoundedNumberOfValues) {
  auto visited = [](std::size_t elements) {
    std::string text = "[";
    for (std::size_t i = 0; i < elements; ++i)
      text += i == 0 ? "0" : ",0";
    text += "]";
    std::size_t count = 0;
    const bool read = with_fast_document(text, 0, 64, [&](FastValue root) {
      return for_each_fast_element(root, [&](FastValue) { return ++count, true; });
    });
    return read ? count : 0;
  };
  EXPECT_EQ(visited(1000), 1000u);
  EXPECT_EQ(visited(100'000), 0u);
}

}  // namespace
}  // namespace tidedesk
