/*
 * Checks that three readers agree on records built from field schemas: the general reader working
 * from a parsed nlohmann value, the fast reader working from a simdjson document, and the reader
 * that works straight from text. Three test records get their schemas specialized here. Each case
 * gives a text, the record or error the general reader must produce, and whether the fast reader
 * must take it. check_case runs the general, fast and text readers in that order and compares the
 * last two against the first, so each expectation is written once for all three readers.
 */
#include "core/json/record_fields.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json_fast.h"

namespace tidedesk {
namespace {

using nlohmann::json;

// Records made for the test: Sample holds one field of every kind, Keyed the field rules and an
// empty array refused.
struct Inner {
  std::optional<std::string> name{};
  std::optional<std::int64_t> n{};
  bool operator==(const Inner&) const = default;
};

struct Sample {
  std::optional<std::string> text{};
  std::optional<std::string> lenient{};
  std::optional<std::string> id{};
  std::optional<double> lenient_number{};
  std::optional<double> number{};
  std::optional<std::int64_t> int64{};
  std::optional<std::int32_t> int32{};
  std::optional<bool> flag{};
  std::optional<json> raw{};
  // Read by the same Raw kind as `raw`, but held as RawJson, whose first key check_case compares
  // separately from equality.
  std::optional<RawJson> raw_text{};
  // Not optional, so a null value and a missing key both leave it a default json, and both compare
  // equal to Sample{}.
  json any{};
  std::optional<std::unordered_map<std::string, std::string>> map{};
  std::optional<std::vector<std::string>> texts{};
  std::optional<Inner> inner{};
  std::optional<std::vector<Inner>> inners{};
  bool operator==(const Sample&) const = default;
};

struct Keyed {
  json key{};
  std::optional<std::vector<std::string>> codes{};
  bool operator==(const Keyed&) const = default;
};

}  // namespace

// An explicit specialization has to sit in the template's own namespace, which is why the schemas
// are outside the anonymous namespace. The arrays and schema are function-local statics, so each
// schema is built once and the returned reference stays valid.
template <>
const RecordSchema& record_schema<Inner>() {
  static const std::array fields{
      field<kinds::Text, &Inner::name>("name"),
      field<kinds::Int64, &Inner::n>("n"),
  };
  // This name is what errors show after "expected", as in `expected struct Inner`.
  static const RecordSchema schema{"struct Inner", fields};
  return schema;
}

template <>
const RecordSchema& record_schema<Sample>() {
  using namespace kinds;
  // Field order is each value's position in the array form. The every-kind array case lists its 15
  // values in exactly this order.
  static const std::array fields{
      field<Text, &Sample::text>("text"),
      field<LenientText, &Sample::lenient>("lenient"),
      field<IdText, &Sample::id>("id"),
      field<LenientNumber, &Sample::lenient_number>("lenientNumber"),
      field<Number, &Sample::number>("number"),
      field<Int64, &Sample::int64>("int64"),
      field<Int32, &Sample::int32>("int32"),
      field<Flag, &Sample::flag>("flag"),
      field<Raw, &Sample::raw>("raw"),
      field<Raw, &Sample::raw_text>("rawText"),
      field<AnyValue, &Sample::any>("any"),
      field<TextMap, &Sample::map>("map"),
      field<TextList, &Sample::texts>("texts"),
      field<Record<Inner>, &Sample::inner>("inner"),
      field<List<Inner>, &Sample::inners>("inners"),
  };
  static const RecordSchema schema{"struct Sample", fields};
  return schema;
}

template <>
const RecordSchema& record_schema<Keyed>() {
  static const std::array fields{
      field<kinds::AnyValue, &Keyed::key>("key", kFieldRequired),
      field<kinds::TextList, &Keyed::codes>("codes", kFieldNotNull),
  };
  // The third argument is what makes `[]` fail for Keyed with `expected struct Keyed with 2
  // elements`, while Sample accepts `[]` as empty.
  static const RecordSchema schema{"struct Keyed", fields, true};
  return schema;
}

namespace {

// One text read as R: `record` is what the general reader gives from its generic value, or
// `error` its error text. The fast reader gives the same record, or falls back (always when the
// general reader fails; `fast_takes` false where it falls back on a text the general reader
// reads). Read straight from text, the general reader gives the same, or the same error with
// its place added, or `text_error` (a repeated key).
template <class R>
struct Case {
  const char* name = "";
  std::string text{};
  // Left empty, the general reader is expected to fail with `error`.
  std::optional<R> record{};
  std::string error{};
  // Looked at only when `record` is set; otherwise the fast reader must always fall back.
  bool fast_takes = true;
  // When set, it overrides both `record` and `error` for the text reader, whose error must begin
  // with it.
  std::string text_error{};
};

// The fast reader's record, or nothing when it falls back.
template <class R>
std::optional<R> read_fast(std::string_view text) {
  R record;
  // A false result means fallback, whether it came from parsing or from any field, and the partly
  // filled record is then dropped.
  if (!with_fast_document(text, 0, kMaxJsonDepth,
                          [&](FastValue root) { return read_record_fast(root, record); })) {
    return std::nullopt;
  }
  return record;
}

// Sample's raw text keeps the first key of an object, which equality does not compare.
std::optional<std::string> first_key(const Sample& sample) {
  // Only RawJson keeps a first key. Sample's operator== ignores it, so it has to be compared
  // apart.
  return sample.raw_text ? sample.raw_text->first_key() : std::nullopt;
}
std::optional<std::string> first_key(const Keyed&) { return std::nullopt; }

// The reader's own text of a failure.
std::string json_error_text(const CoreError& error) {
  const auto* json_error = error.get_if<CoreError::Json>();
  // A non-JSON error gives a text that no expected message matches, so the check fails and shows
  // what the error was.
  return json_error ? json_error->message : "not a JSON error: " + error.message();
}

template <class R>
void check_case(const Case<R>& c) {
  SCOPED_TRACE(c.name);
  // json::parse throws on malformed input, so every case text must be valid JSON. The failures
  // tested here are all record-level ones. A repeated key keeps its last value at this stage.
  const Result<R> general = read_record<R>(json::parse(c.text));
  if (c.record) {
    ASSERT_TRUE(general.ok()) << json_error_text(general.error());
    EXPECT_EQ(general.value(), *c.record);
    EXPECT_EQ(first_key(general.value()), first_key(*c.record));
  } else {
    ASSERT_FALSE(general.ok());
    EXPECT_EQ(json_error_text(general.error()), c.error);
  }

  const std::optional<R> fast = read_fast<R>(c.text);
  // When the general reader fails, the fast reader must fall back too, so no case lets the fast
  // path report a failure of its own.
  if (c.record && c.fast_takes) {
    ASSERT_TRUE(fast.has_value()) << "the fast reader fell back";
    EXPECT_EQ(*fast, general.value());
    EXPECT_EQ(first_key(*fast), first_key(general.value()));
  } else {
    EXPECT_FALSE(fast.has_value()) << "the fast reader did not fall back";
  }

  const Result<R> from_text = read_record_text<R>(c.text);
  if (!c.text_error.empty()) {
    ASSERT_FALSE(from_text.ok());
    // rfind at position 0 returning 0 is a starts-with test: the error must begin with the
    // expected text plus " at line ". The position after that is not checked.
    EXPECT_EQ(json_error_text(from_text.error()).rfind(c.text_error + " at line ", 0), 0u)
        << json_error_text(from_text.error());
  } else if (c.record) {
    ASSERT_TRUE(from_text.ok()) << json_error_text(from_text.error());
    EXPECT_EQ(from_text.value(), general.value());
  } else {
    ASSERT_FALSE(from_text.ok());
    EXPECT_EQ(json_error_text(from_text.error()).rfind(c.error + " at line ", 0), 0u)
        << json_error_text(from_text.error());
  }
}

// A JSON array of `count` copies of `element`.
std::string array_of(std::size_t count, std::string_view element) {
  // For example, count 0 gives `[]` and count 3 of `{}` gives `[{},{},{}]`.
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0)
      text += ',';
    text += element;
  }
  return text + "]";
}

// The values sit at edges, such as INT64_MIN, INT32_MAX, a false flag, an empty map value and an
// inner record with n absent, so a reader that drops falsy or extreme values fails the comparison.
Sample every_kind() {
  return Sample{
      .text = "t\n",
      .lenient = "l",
      .id = "i",
      .lenient_number = 1.5,
      .number = -2.0,
      .int64 = INT64_MIN,
      .int32 = INT32_MAX,
      .flag = false,
      .raw = json::parse(R"({"b":1,"a":[null]})"),
      .raw_text = RawJson(json::parse(R"({"z":1.25e300,"y":"\"\u0001"})")),
      .any = json::parse(R"([true,{}])"),
      .map = std::unordered_map<std::string, std::string>{{"k", "v"}, {"j", ""}},
      .texts = std::vector<std::string>{"a", "b"},
      .inner = Inner{.name = "n", .n = 7},
      .inners = std::vector<Inner>{{.name = "m"}, {.name = "p", .n = 8}},
  };
}

TEST(RecordFieldsTest, EveryKindAndRuleByBothReaders) {
  // Cases are aggregate-initialized in this order: name, text, record, error, fast_takes,
  // text_error. A `{}` record means the general reader must fail. The object form gives one inner
  // record as an array, and the array form gives one object with keys out of order, so both forms
  // are used inside nested records. 18446744073709551616 is past uint64, so the general reader
  // holds it as floating point and reports it that way. The cap message fixes kMaxListRecords at
  // 100000. Sixteen nulls exceed Sample's 15 fields, and three exceed Inner's two.
  const Case<Sample> cases[] = {
      {"every kind, object form",
       R"({"text":"t\n","lenient":"l","id":"i","lenientNumber":1.5,"number":-2,
           "int64":-9223372036854775808,"int32":2147483647,"flag":false,
           "raw":{"b":1,"a":[null]},"rawText":{"z":1.25e300,"y":"\"\u0001"},"any":[true,{}],
           "map":{"k":"v","j":""},"texts":["a","b"],"inner":{"name":"n","n":7},
           "inners":[{"name":"m"},["p",8]]})",
       every_kind()},
      {"every kind, array form",
       R"(["t\n","l","i",1.5,-2,-9223372036854775808,2147483647,false,{"b":1,"a":[null]},
           {"z":1.25e300,"y":"\"\u0001"},[true,{}],{"k":"v","j":""},["a","b"],["n",7],
           [{"name":"m"},{"n":8,"name":"p"}]])",
       every_kind()},
      {"empty object", "{}", Sample{}},
      {"empty array", "[]", Sample{}},
      {"null is absent for every kind",
       R"({"text":null,"lenient":null,"id":null,"lenientNumber":null,"number":null,"int64":null,
           "int32":null,"flag":null,"raw":null,"rawText":null,"any":null,"map":null,
           "texts":null,"inner":null,"inners":null})",
       Sample{}},
      {"unknown keys are skipped whatever they hold",
       R"({"other":{"deep":[[{"text":5}]]},"text":"t","Text":5})", Sample{.text = "t"}},
      {"lenient kinds leave another type absent", R"({"lenient":5,"lenientNumber":"5"})", Sample{}},
      {"an id number is its number text", R"({"id":-42})", Sample{.id = "-42"}},
      {"an id double is the JSON library's text", R"({"id":1e2})", Sample{.id = "100.0"}},
      {"an id object is its compact text, keys in order", R"({"id":{"b":1,"a":[true]}})",
       Sample{.id = R"({"a":[true],"b":1})"}},
      {"an integer is a number", R"({"number":18446744073709551615})",
       Sample{.number = 18446744073709551615.0}},
      {"a repeated key: the value keeps the last, text refuses it", R"({"text":"a","text":"b"})",
       Sample{.text = "b"}, "", false, "duplicate field `text`"},
      {"a list at its cap", R"({"inners":)" + array_of(kMaxListRecords, "{}") + "}",
       Sample{.inners = std::vector<Inner>(kMaxListRecords)}},

      {"text of another type", R"({"text":5})", {}, "invalid type: integer `5`, expected a string"},
      {"number of another type",
       R"({"number":"5"})",
       {},
       R"(invalid type: string "5", expected f64)"},
      {"int64 with a fraction",
       R"({"int64":1.5})",
       {},
       "invalid type: floating point `1.5`, expected i64"},
      {"int64 beyond its range",
       R"({"int64":9223372036854775808})",
       {},
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"int64 beyond the unsigned range",
       R"({"int64":18446744073709551616})",
       {},
       "invalid type: floating point `1.8446744073709552e+19`, expected i64"},
      {"int32 beyond its range",
       R"({"int32":-2147483649})",
       {},
       "invalid value: integer `-2147483649`, expected i32"},
      {"int32 of another type",
       R"({"int32":true})",
       {},
       "invalid type: boolean `true`, expected i32"},
      {"flag of another type",
       R"({"flag":"true"})",
       {},
       R"(invalid type: string "true", expected a boolean)"},
      {"map of another type", R"({"map":[]})", {}, "invalid type: sequence, expected a map"},
      {"map with a value not a string",
       R"({"map":{"k":1}})",
       {},
       "invalid type: integer `1`, expected a string"},
      {"text list of another type",
       R"({"texts":{}})",
       {},
       "invalid type: map, expected a sequence"},
      {"text list with null",
       R"({"texts":["a",null]})",
       {},
       "invalid type: unit value, expected a string"},
      {"record of another type",
       R"({"inner":"x"})",
       {},
       R"(invalid type: string "x", expected struct Inner)"},
      {"record with a field of another type",
       R"({"inner":{"n":"7"}})",
       {},
       R"(invalid type: string "7", expected i64)"},
      {"record array too long",
       R"({"inner":[null,null,null]})",
       {},
       "invalid length 3, expected fewer elements in array"},
      {"list of another type", R"({"inners":{}})", {}, "invalid type: map, expected a sequence"},
      {"list with null",
       R"({"inners":[{},null]})",
       {},
       "invalid type: unit value, expected struct Inner"},
      {"list beyond its cap",
       R"({"inners":)" + array_of(kMaxListRecords + 1, "{}") + "}",
       {},
       "invalid length 100001, expected at most 100000 records"},
      {"array form too long",
       array_of(16, "null"),
       {},
       "invalid length 16, expected fewer elements in array"},
      {"a number for the record", "5", {}, "invalid type: integer `5`, expected struct Sample"},
      {"null for the record", "null", {}, "invalid type: unit value, expected struct Sample"},
  };
  // An ASSERT failure inside check_case returns only from that call, so the remaining cases still
  // run.
  for (const auto& c : cases)
    check_case(c);
}

// `[5]` fills the required key by position. An empty `codes` array is kept as an empty vector, not
// treated as absent.
TEST(RecordFieldsTest, RequiredNotNullAndEmptyArrayRules) {
  const Case<Keyed> cases[] = {
      {"required field given as null", R"({"key":null})", Keyed{}},
      {"required field by position", R"([5])", Keyed{.key = 5}},
      {"both fields", R"({"codes":[],"key":"k"})",
       Keyed{.key = "k", .codes = std::vector<std::string>{}}},
      {"required field left out", R"({"codes":["a"]})", {}, "missing field `key`"},
      {"null where null is refused",
       R"({"key":1,"codes":null})",
       {},
       "invalid type: unit value, expected a sequence"},
      {"empty array refused", "[]", {}, "invalid length 0, expected struct Keyed with 2 elements"},
  };
  for (const auto& c : cases)
    check_case(c);
}

}  // namespace
}  // namespace tidedesk
