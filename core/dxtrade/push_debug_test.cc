// The "[ws]" lines of the push path. The debug switch is fixed for the life of a process, so each
// case runs the path in a child process (this test binary, filtered to PushDebugChild) with the
// frame and the switch in its environment, and the parent compares what the child wrote.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/dxtrade/frames.h"
#include "testing/process.h"

namespace tidedesk::dxtrade {
namespace {

constexpr const char* kFrameVariable = "TIDEDESK_TEST_PUSH_FRAME";

// Runs in the child: the whole push path over the one frame it was given. Does nothing when run
// as an ordinary test.
TEST(PushDebugChild, RunFrame) {
  const char* frame = std::getenv(kFrameVariable);
  if (frame == nullptr)
    return;
  (void)split_frame(frame);
}

// What the child wrote to standard error for the frame, with the debug switch on or off.
std::string StderrOf(const std::string& frame, bool debug) {
  testing::ProcessOptions options;
  options.env[kFrameVariable] = frame;
  options.env["TIDEDESK_DEBUG"] =
      debug ? std::optional<std::string>("1") : std::optional<std::string>();
  options.timeout = std::chrono::seconds(30);
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto result =
      testing::run_process({self, "--gtest_filter=PushDebugChild.RunFrame"}, options);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  return result.err;
}

struct DebugCase {
  const char* name;
  std::string frame;
  std::string lines;  // standard error with the switch on
};

void ExpectLines(const DebugCase& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(StderrOf(c.frame, true), c.lines);
  EXPECT_EQ(StderrOf(c.frame, false), "");
}

TEST(PushDebugLinesTest, FrameSplitting) {
  const std::string id = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
  const std::string long_part = "x" + std::string(250, 'y') + "\xc3\xa9";
  const std::string long_object = "{\"type\":" + std::string(400, ' ');
  const DebugCase cases[] = {
      {"handshake", "38|" + id + "|0|X|", "[ws] Non-JSON frame part (1 chars): X\n"},
      {"empty frame", "", ""},
      {"letter outside hex", "0a1b2c3d-4e5f-6789-abcd-ef012345678g",
       "[ws] Non-JSON frame part (36 chars): 0a1b2c3d-4e5f-6789-abcd-ef012345678g\n"},
      {"second id", id + "|" + id, "[ws] Non-JSON frame part (36 chars): " + id + "\n"},
      {"characters not bytes", "\xc3\xa9t\xc3\xa9",
       "[ws] Non-JSON frame part (3 chars): \xc3\xa9t\xc3\xa9\n"},
      {"non-JSON part cut after 200 characters", long_part,
       "[ws] Non-JSON frame part (252 chars): " + long_part.substr(0, 200) + "\n"},
      {"object without type", R"({"accountId":1})",
       "[ws] Failed to parse envelope: missing field `type` at line 1 column 15 | raw: "
       "{\"accountId\":1}\n"},
      {"array that fails is a non-JSON part", "[]", "[ws] Non-JSON frame part (2 chars): []\n"},
      {"envelope without account id", R"({"type":"NEWS"})",
       "[ws] Got message type=NEWS accountId=null\n"},
      {"one line per message of a multi-message frame", "15|{\"type\":\"A\"}15|{\"type\":\"B\"}",
       "[ws] Got message type=A accountId=null\n[ws] Got message type=B accountId=null\n"},
      {"account ids as compact JSON", R"({"type":"A","accountId":"x1"}|["B",42])",
       "[ws] Got message type=A accountId=\"x1\"\n[ws] Got message type=B accountId=42\n"},
  };
  for (const auto& c : cases)
    ExpectLines(c);

  // A failed envelope shows the reader's text and the part cut after 300 characters.
  const std::string err = StderrOf(long_object, true);
  const std::string tail = " | raw: " + long_object.substr(0, 300) + "\n";
  EXPECT_EQ(err.rfind("[ws] Failed to parse envelope: parse error", 0), 0u) << err;
  ASSERT_GE(err.size(), tail.size());
  EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(PushDebugLinesTest, Decoding) {
  const std::string got = "[ws] Got message type=";
  const DebugCase cases[] = {
      {"failed ACCOUNTS body", R"({"type":"ACCOUNTS","body":[]})",
       got + "ACCOUNTS accountId=null\n"
             "[ws] Failed to parse ACCOUNTS body: invalid length 0, expected struct AccountsBody "
             "with 2 elements\n"},
      {"available accounts null", R"({"type":"ACCOUNTS","body":{"availableAccounts":null}})",
       got + "ACCOUNTS accountId=null\n"
             "[ws] Failed to parse ACCOUNTS body: invalid type: unit value, expected a sequence\n"},
      {"account without id", R"({"type":"ACCOUNTS","body":{"availableAccounts":[{}]}})",
       got + "ACCOUNTS accountId=null\n[ws] Failed to parse ACCOUNTS body: missing field `id`\n"},
      {"accounts body null", R"({"type":"ACCOUNTS"})",
       got + "ACCOUNTS accountId=null\n"
             "[ws] Failed to parse ACCOUNTS body: invalid type: unit value, expected struct "
             "AccountsBody\n"},
      {"account switched", R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A1"}})",
       got + "ACCOUNT_SWITCHED accountId=null\n[ws] ACCOUNT_SWITCHED to A1\n"},
      {"account switched to nothing", R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":42}})",
       got + "ACCOUNT_SWITCHED accountId=null\n[ws] ACCOUNT_SWITCHED to \n"},
      {"metrics without values", R"({"type":"ACCOUNT_METRICS","accountId":1,"body":{}})",
       got + "ACCOUNT_METRICS accountId=1\n"},
      {"metrics of the wrong type",
       R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":{"equity":true}}})",
       got + "ACCOUNT_METRICS accountId=null\n"
             "[ws] Failed to parse ACCOUNT_METRICS body: invalid type: boolean `true`, expected "
             "f64\n"},
      {"orders raw body", R"({"type":"ORDERS","body":[ {"orderId": 1} ]})",
       got + "ORDERS accountId=null\n[ws] ORDERS raw body: [{\"orderId\":1}]\n"},
      {"orders body object", R"({"type":"ORDERS","body":{}})",
       got + "ORDERS accountId=null\n[ws] ORDERS raw body: {}\n"
             "[ws] Failed to parse ORDERS body: invalid type: map, expected a sequence\n"},
      {"orders body null", R"({"type":"ORDERS"})",
       got + "ORDERS accountId=null\n[ws] ORDERS raw body: null\n"
             "[ws] Failed to parse ORDERS body: invalid type: unit value, expected a sequence\n"},
      {"positions raw body", R"({"type":"POSITIONS","body":[{"quantity":"2"}]})",
       got + "POSITIONS accountId=null\n[ws] POSITIONS raw body: [{\"quantity\":\"2\"}]\n"
             "[ws] Failed to parse POSITIONS body: invalid type: string \"2\", expected f64\n"},
      {"quote date not an integer", R"({"type":"QUOTE","body":[{"date":1.5}]})",
       got + "QUOTE accountId=null\n"
             "[ws] Failed to parse QUOTE body: invalid type: floating point `1.5`, expected i64\n"},
      {"trade volume", R"({"type":"TRADE","body":[{"volume":2.5}]})",
       got + "TRADE accountId=null\n"
             "[ws] Failed to parse TRADE body: invalid type: floating point `2.5`, expected i64\n"},
      {"summary body object", R"({"type":"SUMMARY","body":{}})",
       got + "SUMMARY accountId=null\n"
             "[ws] Failed to parse SUMMARY body: invalid type: map, expected a sequence\n"},
      {"short locate codes null",
       R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":null}})",
       got + "SHORT_LOCATE_DESTINATIONS accountId=null\n"
             "[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: invalid type: unit value, "
             "expected a sequence\n"},
      {"instruments body null", R"({"type":"INSTRUMENTS"})",
       got + "INSTRUMENTS accountId=null\n"
             "[ws] Failed to parse INSTRUMENTS body: invalid type: unit value, expected a "
             "sequence\n"},
      {"good quote writes no decoder line", R"({"type":"QUOTE","body":[{"symbol":"A"}]})",
       got + "QUOTE accountId=null\n"},
  };
  for (const auto& c : cases)
    ExpectLines(c);
}

}  // namespace
}  // namespace tidedesk::dxtrade
