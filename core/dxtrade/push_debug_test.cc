// The "[ws]" lines of the push path. The debug switch is fixed for the life of a process, so each
// case runs the path in a child process (this test binary's "push-frames" entry) with the frame
// and the switch in its environment, and the parent compares what the child wrote.
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/debug.h"
#include "core/base/output.h"
#include "core/dxtrade/frames.h"
#include "core/dxtrade/push_updates.h"
#include "testing/child_entry.h"
#include "testing/process.h"

namespace tidedesk::dxtrade {
namespace {

// Carries every frame to the child in one variable, with kSeparator between frames.
constexpr const char* kFramesVariable = "TIDEDESK_TEST_PUSH_FRAMES";
constexpr char kSeparator = '\x1e';  // between frames in the variable, after each frame's lines

// Runs in the child: the push path over each frame it was given, as the stream readers run it
// (the frame split and decoded, then each message turned into updates), with a separator line
// after each frame.
int RunFrames() {
  const char* frames = std::getenv(kFramesVariable);
  // A missing variable exits with 2, so the parent's exit-code check fails.
  if (frames == nullptr)
    return 2;
  std::string_view rest(frames);
  while (true) {
    // On the last frame cut is npos, and substr takes the rest of the text.
    const std::size_t cut = rest.find(kSeparator);
    // The updates are discarded; only the lines the path writes to standard error matter here.
    for (WsMessage& message : split_frame(rest.substr(0, cut)).messages) {
      (void)message_to_updates(std::move(message));
    }
    // Written directly: diagnostic lines show control characters as U+FFFD.
    write_stderr(std::string(1, kSeparator) + "\n");
    // The separator line follows every frame, even an empty one, so the parent can cut the output
    // into exactly one piece per frame.
    if (cut == std::string_view::npos)
      break;
    rest.remove_prefix(cut + 1);
  }
  return 0;
}
// Registers RunFrames under the name that child_entry_command uses below to start the child.
[[maybe_unused]] const bool kRunFramesRegistered =
    testing::register_child_entry("push-frames", &RunFrames);

// What the child wrote to standard error for each frame, with the debug switch on or off. One
// child runs all the frames, in order.
std::vector<std::string> StderrPerFrame(const std::vector<std::string>& frames, bool debug) {
  std::string joined;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Separators go only between frames, so N frames split into N pieces in the child, an empty
    // frame included.
    if (i > 0)
      joined += kSeparator;
    joined += frames[i];
  }
  testing::ProcessOptions options;
  options.env[kFramesVariable] = joined;
  // With the switch off, an empty optional is passed rather than a "0" text.
  options.env["TIDEDESK_DEBUG"] =
      debug ? std::optional<std::string>("1") : std::optional<std::string>();
  options.timeout = std::chrono::seconds(60);
  const auto result = testing::run_process(testing::child_entry_command("push-frames"), options);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  std::vector<std::string> per_frame;
  const std::string end_of_frame = std::string(1, kSeparator) + "\n";
  std::size_t start = 0;
  // Cuts the captured output at each separator line; each piece before one is one frame's lines.
  for (std::size_t end; (end = result.err.find(end_of_frame, start)) != std::string::npos;
       start = end + end_of_frame.size()) {
    per_frame.push_back(result.err.substr(start, end - start));
  }
  // Anything after the last separator line is unexpected output and fails here.
  EXPECT_EQ(start, result.err.size()) << "trailing output: " << result.err.substr(start);
  EXPECT_EQ(per_frame.size(), frames.size());
  // The resize keeps indexing by frame in range even when the counts differ; the mismatch has
  // already been recorded above.
  per_frame.resize(frames.size());
  return per_frame;
}

std::string StderrOf(const std::string& frame, bool debug) {
  // One child for one frame; its first piece is the answer.
  return StderrPerFrame({frame}, debug)[0];
}

struct DebugCase {
  const char* name;
  std::string frame;
  std::string lines;  // standard error with the switch on
};

// Every case's lines with the switch on, and nothing with it off.
void ExpectLines(std::span<const DebugCase> cases) {
  std::vector<std::string> frames;
  for (const auto& c : cases)
    frames.push_back(c.frame);
  // Two children, one with the switch on and one with it off, each running every frame in order.
  const auto on = StderrPerFrame(frames, true);
  const auto off = StderrPerFrame(frames, false);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(on[i], cases[i].lines);
    EXPECT_EQ(off[i], "");
  }
}

// The default "null" is the text expected for an envelope without an account id.
std::string Got(const std::string& type, const std::string& account_id = "null") {
  return "[ws] Got message type=" + type + " accountId=" + account_id + "\n";
}

std::string Unhandled(const std::string& type, const std::string& body) {
  return "[ws] Unhandled message type=" + type + " body=" + body + "\n";
}

TEST(PushDebugLinesTest, FrameSplitting) {
  const std::string id = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
  // 252 characters in 253 bytes: an 'x', 250 'y' and one two-byte character. Only the first 200
  // characters are expected in the line.
  const std::string long_part = "x" + std::string(250, 'y') + "\xc3\xa9";
  // The expected lines show that the handshake's "X" part is reported and its id is not. A
  // 36-character id with a 'g' is reported, and counts are in characters, not bytes. A failing
  // array is reported as a non-JSON part, while a two-element array is read as type and account
  // id. In a multi-message frame, every Got line comes before any Unhandled line.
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
       Got("NEWS") + Unhandled("NEWS", "null")},
      {"one line per message of a multi-message frame",
       R"(29|{"type":"A","body":{"x":1}}12|{"type":"B"})",
       Got("A") + Got("B") + Unhandled("A", R"({"x":1})") + Unhandled("B", "null")},
      {"account ids as compact JSON", R"({"type":"A","accountId":"x1"}|["B",42])",
       Got("A", "\"x1\"") + Got("B", "42") + Unhandled("A", "null") + Unhandled("B", "null")},
  };
  ExpectLines(cases);

  // A failed envelope shows the reader's text and the part cut after 300 characters.
  const std::string long_object = "{\"type\":" + std::string(400, ' ');
  const std::string err = StderrOf(long_object, true);
  const std::string tail = " | raw: " + long_object.substr(0, 300) + "\n";
  // rfind at position 0 checks that the line starts with this prefix.
  EXPECT_EQ(err.rfind("[ws] Failed to parse envelope: [json.exception.parse_error", 0), 0u) << err;
  ASSERT_GE(err.size(), tail.size());
  EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
  // Exactly one line for the failed envelope.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(PushDebugLinesTest, Decoding) {
  const std::string failed = "[ws] Failed to parse ";
  // When a body fails to decode, the expected output is a "Failed to parse TYPE body" line and
  // then Unhandled with the compact body. ORDERS and POSITIONS first write their raw body, also
  // compacted. An ACCOUNT_SWITCHED whose id is not a string prints nothing after "to". Metrics
  // without allMetrics go straight to Unhandled, and a body that decodes writes only its Got line.
  const DebugCase cases[] = {
      {"accounts body empty array", R"({"type":"ACCOUNTS","body":[]})",
       Got("ACCOUNTS") + failed +
           "ACCOUNTS body: invalid length 0, expected struct AccountsBody with 2 elements\n" +
           Unhandled("ACCOUNTS", "[]")},
      {"available accounts null", R"({"type":"ACCOUNTS","body":{"availableAccounts":null}})",
       Got("ACCOUNTS") + failed + "ACCOUNTS body: invalid type: unit value, expected a sequence\n" +
           Unhandled("ACCOUNTS", R"({"availableAccounts":null})")},
      {"account without id", R"({"type":"ACCOUNTS","body":{"availableAccounts":[{}]}})",
       Got("ACCOUNTS") + failed + "ACCOUNTS body: missing field `id`\n" +
           Unhandled("ACCOUNTS", R"({"availableAccounts":[{}]})")},
      {"accounts body null", R"({"type":"ACCOUNTS"})",
       Got("ACCOUNTS") + failed +
           "ACCOUNTS body: invalid type: unit value, expected struct AccountsBody\n" +
           Unhandled("ACCOUNTS", "null")},
      {"account switched", R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"A1"}})",
       Got("ACCOUNT_SWITCHED") + "[ws] ACCOUNT_SWITCHED to A1\n"},
      {"account switched to nothing", R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":42}})",
       Got("ACCOUNT_SWITCHED") + "[ws] ACCOUNT_SWITCHED to \n"},
      {"metrics without values", R"({"type":"ACCOUNT_METRICS","accountId":1,"body":{}})",
       Got("ACCOUNT_METRICS", "1") + Unhandled("ACCOUNT_METRICS", "{}")},
      {"metrics of the wrong type",
       R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":{"equity":true}}})",
       Got("ACCOUNT_METRICS") + failed +
           "ACCOUNT_METRICS body: invalid type: boolean `true`, expected f64\n" +
           Unhandled("ACCOUNT_METRICS", R"({"allMetrics":{"equity":true}})")},
      {"orders raw body", R"({"type":"ORDERS","body":[ {"orderId": 1} ]})",
       Got("ORDERS") + "[ws] ORDERS raw body: [{\"orderId\":1}]\n"},
      {"orders body object", R"({"type":"ORDERS","body":{}})",
       Got("ORDERS") + "[ws] ORDERS raw body: {}\n" + failed +
           "ORDERS body: invalid type: map, expected a sequence\n" + Unhandled("ORDERS", "{}")},
      {"orders body null", R"({"type":"ORDERS"})",
       Got("ORDERS") + "[ws] ORDERS raw body: null\n" + failed +
           "ORDERS body: invalid type: unit value, expected a sequence\n" +
           Unhandled("ORDERS", "null")},
      {"positions raw body", R"({"type":"POSITIONS","body":[{"quantity":"2"}]})",
       Got("POSITIONS") + "[ws] POSITIONS raw body: [{\"quantity\":\"2\"}]\n" + failed +
           "POSITIONS body: invalid type: string \"2\", expected f64\n" +
           Unhandled("POSITIONS", R"([{"quantity":"2"}])")},
      {"quote date not an integer", R"({"type":"QUOTE","body":[{"date":1.5}]})",
       Got("QUOTE") + failed + "QUOTE body: invalid type: floating point `1.5`, expected i64\n" +
           Unhandled("QUOTE", R"([{"date":1.5}])")},
      {"trade volume", R"({"type":"TRADE","body":[{"volume":2.5}]})",
       Got("TRADE") + failed + "TRADE body: invalid type: floating point `2.5`, expected i64\n" +
           Unhandled("TRADE", R"([{"volume":2.5}])")},
      {"summary body object", R"({"type":"SUMMARY","body":{}})",
       Got("SUMMARY") + failed + "SUMMARY body: invalid type: map, expected a sequence\n" +
           Unhandled("SUMMARY", "{}")},
      {"short locate codes null",
       R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":null}})",
       Got("SHORT_LOCATE_DESTINATIONS") + failed +
           "SHORT_LOCATE_DESTINATIONS body: invalid type: unit value, expected a sequence\n" +
           Unhandled("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":null})")},
      {"instruments body null", R"({"type":"INSTRUMENTS"})",
       Got("INSTRUMENTS") + failed +
           "INSTRUMENTS body: invalid type: unit value, expected a sequence\n" +
           Unhandled("INSTRUMENTS", "null")},
      {"type in lower case", R"({"type":"orders","body":[]})",
       Got("orders") + Unhandled("orders", "[]")},
      {"good messages write no further line",
       R"({"type":"QUOTE","body":[{"symbol":"A"}]}|{"type":"SUMMARY","body":[]})",
       Got("QUOTE") + Got("SUMMARY")},
  };
  ExpectLines(cases);
}

TEST(PushDebugLinesTest, UnhandledBodyCutAfter200Characters) {
  // Builds n copies of the same two-byte character, so n characters take 2n bytes.
  const auto e_acute = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += "\xc3\xa9";
    return out;
  };
  // The body's JSON text is 250 characters: a bracket and a quote, 246 characters, the closers.
  const std::string body = "[\"" + std::string(186, 'a') + e_acute(60) + "\"]";
  // The first 200 characters are 2 + 186 + 12, so the cut falls inside the run of two-byte
  // characters and keeps each one whole; in bytes that is 2 + 186 + 24 = 212.
  const std::string cut = "[\"" + std::string(186, 'a') + e_acute(12);
  EXPECT_EQ(StderrOf(R"({"type":"NEWS","body":)" + body + "}", true),
            Got("NEWS") + Unhandled("NEWS", cut));
}

}  // namespace
}  // namespace tidedesk::dxtrade
