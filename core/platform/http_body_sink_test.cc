/*
 * Drives HttpBodySink the way a transfer does through Collect, which splits the wire bytes, stops
 * at the first refused feed and calls finish only when every feed was accepted. The tests cover
 * gzip members split at every byte and gzip that is broken or cut short. They also cover the
 * limit, counted on decoded bytes, both for plain bodies spanning several blocks and for a
 * compressed bomb.
 */
#include "core/platform/http_body_sink.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/testing_support.h"

namespace tidedesk::platform {
namespace {

using tidedesk::testing::gzip_text;

struct Outcome {
  std::string body;
  bool too_large = false;
  std::optional<std::string> error;
};

// Feeds the wire bytes in pieces of the given sizes (the rest in one piece) and finishes.
Outcome Collect(std::string_view wire, bool gzip, std::size_t max_bytes,
                std::vector<std::size_t> pieces = {}) {
  HttpBodySink sink(max_bytes);
  sink.start(gzip);
  bool going = true;
  for (std::size_t n : pieces) {
    if (!going)
      break;
    // substr and remove_prefix both clamp to what is left, so a piece size past the end feeds the
    // rest and later pieces feed nothing.
    going = sink.feed(wire.substr(0, n));
    wire.remove_prefix(std::min(n, wire.size()));
  }
  if (going && sink.feed(wire))
    sink.finish();
  return {sink.take(), sink.too_large(), sink.error()};
}

TEST(HttpBodySinkTest, DecodesGzipMembersSplitAnywhere) {
  const std::string first(3000, 'a');
  const std::string second = "{\"b\":2}";
  const std::string wire = gzip_text(first) + gzip_text(second);
  // The cut runs from 0 to the full length, so the split falls inside headers, deflate data,
  // trailers and the border between the two members.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    Outcome got = Collect(wire, true, 1 << 20, {cut});
    ASSERT_FALSE(got.error) << *got.error;
    ASSERT_EQ(got.body, first + second);
  }
}

TEST(HttpBodySinkTest, BrokenGzipIsAnError) {
  const std::string good = gzip_text("hello");
  struct Case {
    const char* name;
    std::string wire;
    const char* error;
  };
  const Case cases[] = {
      {"not gzip", "definitely not gzip", "invalid gzip data: "},
      {"cut short", good.substr(0, good.size() - 3), "gzip stream ended early"},
      {"garbage after a member", good + "xyz", "invalid gzip data: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = Collect(c.wire, true, 1 << 20);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->rfind(c.error, 0), 0u) << *got.error;
    EXPECT_EQ(got.body, "");
  }
  // An empty gzip body is accepted, because finish ignores a stream that never got input.
  EXPECT_FALSE(Collect("", true, 10).error);
}

TEST(HttpBodySinkTest, StopsAsSoonAsTheBodyPassesTheLimit) {
  const std::size_t limit = 3 * 1024 * 1024 + 5;  // spans several blocks
  const std::string exact(limit, 'x');
  // The limit is 3 MiB + 5, fed as 1 byte, 1 MiB, 7 bytes and then the rest. The body reaches
  // exactly the limit and is kept, since only sizes above max_bytes are refused.
  Outcome at_limit = Collect(exact, false, limit, {1, 1024 * 1024, 7});
  EXPECT_FALSE(at_limit.too_large);
  EXPECT_EQ(at_limit.body, exact);

  // One byte over, fed as `limit` bytes and then one: the second feed fails and the kept body is
  // emptied.
  Outcome over = Collect(exact + "y", false, limit, {limit});
  EXPECT_TRUE(over.too_large);
  EXPECT_EQ(over.body, "");

  // A gzip bomb: 64 members of 1 MiB of zeros each, a few kilobytes on the wire. Decoding stops
  // at the limit, counted on the decoded bytes.
  const std::string member = gzip_text(std::string(1 << 20, '\0'));
  std::string bomb;
  for (int i = 0; i < 64; ++i)
    bomb += member;
  ASSERT_LT(bomb.size(), 1u << 20);
  // With a 4 MiB limit, decoding stops while the fifth member inflates, and this is reported as
  // too large, not as a gzip error. With 64 MiB, all 64 members decode in full.
  Outcome exploded = Collect(bomb, true, 4 << 20);
  EXPECT_TRUE(exploded.too_large);
  EXPECT_FALSE(exploded.error);
  EXPECT_EQ(Collect(bomb, true, 64 << 20).body.size(), 64u << 20);
}

}  // namespace
}  // namespace tidedesk::platform
