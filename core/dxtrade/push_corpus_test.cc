/*
 * Checks the generated push corpus: fixed frames for seed 1, byte counts and SHA-256 digests of
 * whole written files for two seeds, and the JavaScript-style number writer. It also runs 3000
 * frames through the frame splitter, the tracking-id rule, the decoder and the state updates.
 * Frames draws frames one at a time from a PushCorpus, and Sha256 hashes written output with
 * OpenSSL's EVP_Digest into lower-case hex. Describe maps each decoded message back to an envelope
 * type and item count, so the last test can compare the decoder with a plain JSON parse of the
 * same frame.
 */
#include <cfloat>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/dxtrade/frames.h"
#include "core/dxtrade/push_updates.h"
#include "core/trading/state.h"
#include "testing/dxtrade_push_corpus.h"

namespace tidedesk::testing {
namespace {

std::vector<std::string> Frames(std::int64_t count, std::int64_t seed) {
  // The fixed texts and digests below expect the same seed to give the same frames on every run.
  PushCorpus corpus(seed);
  std::vector<std::string> frames;
  for (std::int64_t i = 0; i < count; ++i)
    frames.push_back(corpus.next());
  return frames;
}

std::string Sha256(const std::string& text) {
  // EVP_MAX_MD_SIZE fits any digest; for SHA-256, size receives 32.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EXPECT rather than ASSERT, because the function returns a value; a failure is recorded and the
  // hex is still returned.
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

TEST(PushCorpusTest, WritesTheFramesOfItsSeed) {
  struct Case {
    std::size_t index;
    const char* text;
  };
  // Each frame is a length, a '|' and that many characters: in frame 0 the 36-character id, a '|',
  // the 13-digit number and "|X|" add up to 53. Frame 0 is the handshake that carries the tracking
  // id.
  const Case cases[] = {
      {0, "53|9cea66ba-109f-43b7-8cfc-3e3a51a3aadb|1718026200361|X|"},
      {2, R"(276|{"accountId":"D7457139","body":[{"positionKey":{"instrumentId":10220,)"
          R"("positionCode":"7030131"},"quantity":109,"cost":7588.58,"costBasis":7588.58,)"
          R"("openCost":7588.58,"marginRate":0.25,"time":1717185186541,)"
          R"("modifiedTime":1718025738586,"userLogin":"trader79"}],"type":"POSITIONS"})"},
      {6, R"(362|{"accountId":"D7457139","body":{"allMetrics":{"availableFunds":266001.53,)"
          R"("openPl":-905.78,"equity":327421.42,"initialMargin":61419.89,)"
          R"("maintenanceMargin":46064.92,"netLiquidation":326515.64,"cashWithoutLoan":328327.2,)"
          R"("stockBuyingPower":1064006.13,"settledFunds":294679.28,"dayClosedPl":-1032.03,)"
          R"("dayNetPl":-1303.77,"dayOpenPl":-271.74}},"type":"ACCOUNT_METRICS"})"},
      {9, R"(208|{"accountId":null,"body":[{"symbol":"MA","bid":505.89,"ask":505.95,)"
          R"("markPrice":505.92,"date":1718026200384},{"symbol":"AAPL","bid":217.03,)"
          R"("ask":217.05,"markPrice":217.04,"date":1718026200361}],"type":"QUOTE"})"},
  };
  // Ten frames are enough to reach the largest index used, 9.
  const std::vector<std::string> frames = Frames(10, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(frames[c.index], c.text);
  }
}

// The hashes are those of the files that the Node.js generator of the earlier reference corpus
// writes for the same frame count and seed.
TEST(PushCorpusTest, WritesTheSameFileAsTheNodeGenerator) {
  struct Case {
    std::int64_t seed;
    std::int64_t bytes;
    const char* sha256;
  };
  const Case cases[] = {
      {1, 3409397, "162f9af39180cc916b46f07281e5e0d423cfd37662f6ff56ea4962542dd158e3"},
      {7, 3494782, "74ed4df3bc660a33b14836103e91da481c836ba737b8e8095b1a3daff40d8289"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    std::ostringstream out;
    const PushCorpusSize size = write_push_corpus(out, 3000, c.seed);
    EXPECT_EQ(size.frames, 3000);
    EXPECT_EQ(size.bytes, c.bytes);
    // The stream holds exactly one byte per frame beyond size.bytes, so 3000 frames add 3000
    // bytes.
    EXPECT_EQ(out.str().size(), static_cast<std::size_t>(c.bytes + 3000));
    EXPECT_EQ(Sha256(out.str()), c.sha256);
  }
}

TEST(PushCorpusTest, WritesNumbersAsJavaScriptDoes) {
  struct Case {
    double x;
    const char* text;
  };
  // The cases follow the JavaScript Number-to-string rule: the shortest digits that round-trip,
  // plain notation from 1e-6 up to below 1e21, exponent form outside that range, and -0 written as
  // "0".
  const Case cases[] = {
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {1.5, "1.5"},
      {100, "100"},
      {-0.0, "0"},
      {0.00001, "0.00001"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {5e-7, "5e-7"},
      {-2.5e-8, "-2.5e-8"},
      {123e-20, "1.23e-18"},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740994.0, "9007199254740994"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ecmascript_number(c.x), c.text);
  }
}

// How many items a decoded message carries, and under which envelope type it belongs.
struct Decoded {
  std::string type;
  std::size_t items = 0;
};

// TRADE counts its quotes field, ACCOUNT_METRICS counts as one item, and ACCOUNTS counts its
// available list. Unhandled counts an array body's size and any other body as 1. Any other
// alternative gives "?" with 0, which fails the type comparison.
Decoded Describe(const dxtrade::WsMessage& message) {
  using M = dxtrade::WsMessage;
  if (const auto* m = message.get_if<M::Quote>())
    return {"QUOTE", m->quotes.size()};
  if (const auto* m = message.get_if<M::Trade>())
    return {"TRADE", m->quotes.size()};
  if (const auto* m = message.get_if<M::Positions>())
    return {"POSITIONS", m->positions.size()};
  if (const auto* m = message.get_if<M::Orders>())
    return {"ORDERS", m->orders.size()};
  if (const auto* m = message.get_if<M::Instruments>())
    return {"INSTRUMENTS", m->instruments.size()};
  if (const auto* m = message.get_if<M::Accounts>())
    return {"ACCOUNTS", m->available.size()};
  if (message.is<M::AccountMetrics>())
    return {"ACCOUNT_METRICS", 1};
  // Unhandled keeps the envelope's own type text, such as the lower-case "orders".
  if (const auto* m = message.get_if<M::Unhandled>())
    return {m->message_type, m->body.is_array() ? m->body.size() : 1};
  return {"?", 0};
}

// Every frame, through the path the stream readers run, gives one message of its envelope's
// type with every item of its body, and the state ends with the opening picture's accounts and
// instruments.
TEST(PushCorpusTest, ThePushPathReadsEveryFrame) {
  const std::vector<std::string> frames = Frames(3000, 1);
  // tracking and split live across all frames; split_frame_into refills the same SplitFrame on
  // each pass.
  dxtrade::TrackingIdRule tracking;
  dxtrade::SplitFrame split;
  AccountState state;
  std::vector<StateUpdate> updates;
  std::map<std::string, int> types_seen;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(frames[i].substr(0, 80));
    dxtrade::split_frame_into(frames[i], split);
    // tracking.take sees every frame, including the handshake; only frame 0's id is expected to be
    // kept.
    tracking.take(split);
    if (i == 0) {
      // The handshake yields no message, so it is neither counted nor applied.
      EXPECT_TRUE(split.messages.empty());
      continue;
    }
    ASSERT_EQ(split.messages.size(), 1u);
    // The envelope is parsed separately from the text after the first '|', which is the expected
    // type and item count.
    const nlohmann::json envelope =
        nlohmann::json::parse(frames[i].substr(frames[i].find('|') + 1));
    const nlohmann::json& body = envelope["body"];
    const Decoded decoded = Describe(split.messages[0]);
    EXPECT_EQ(decoded.type, envelope["type"]);
    // A body that is not an array counts as one item, and ACCOUNTS is measured by its
    // availableAccounts list, matching Describe.
    std::size_t items = body.is_array() ? body.size() : 1;
    if (decoded.type == "ACCOUNTS")
      items = body["availableAccounts"].size();
    EXPECT_EQ(decoded.items, items);
    ++types_seen[decoded.type];
    // Cleared for each frame, so every update is applied to the state exactly once.
    updates.clear();
    // The message is moved out of split, which the next pass refills.
    dxtrade::append_message_updates(std::move(split.messages[0]), updates);
    for (StateUpdate& update : updates)
      state.apply(std::move(update));
  }
  // Every kind of message, the lower-case "orders" among the unknown ones.
  EXPECT_EQ(types_seen.size(), 12u);
  EXPECT_EQ(tracking.kept, "9cea66ba-109f-43b7-8cfc-3e3a51a3aadb");
  EXPECT_EQ(state.accounts.size(), 3u);
  // These counts are what the opening frames of seed 1 set up: 3 accounts and 200 instruments.
  EXPECT_EQ(state.instruments.size(), 200u);
}

}  // namespace
}  // namespace tidedesk::testing
