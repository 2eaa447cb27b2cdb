#pragma once

// The TWS API wire format, bytes only: every message is a 4-byte big-endian length followed by
// that many bytes of NUL-terminated fields (the last field is terminated too). Numbers travel as
// decimal text; "unset" integers and doubles travel as the empty text.

#include <cfloat>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/result.h"

namespace tidedesk::ibkr::tws {

// What went wrong, for callers that act on the kind (the connector retries a reset).
enum class ErrorKind {
  Io,                 // an operating-system failure other than the ones below
  ConnectionRefused,  // nothing listens at the address
  ConnectionReset,    // the peer reset the connection
  UnexpectedEof,      // the peer closed the connection in the middle of something
  ConnectionClosed,   // the connection is closed (by us, or by the peer between messages)
  TimedOut,           // an answer did not come in time
  ServerVersion,      // the negotiated server version is too old for the request
  Protocol,           // the peer sent something this client cannot read
  Server,             // TWS answered the request with an error message
  InvalidArgument,    // a bad address text or argument
  NoAnswer,           // no message of a request's answer came within the idle limit
  TooLarge,           // an answer went past one of the client's bounds
};

// The printed name of a kind: "ConnectionReset", "UnexpectedEof", ...
std::string_view error_kind_name(ErrorKind kind);

// The TWS client's own error: a kind and a one-line text meant for people. For a Server error,
// `code` is the TWS error code.
struct TwsError {
  ErrorKind kind = ErrorKind::Io;
  std::string text;
  int code = 0;

  const std::string& message() const { return text; }
  bool operator==(const TwsError&) const = default;
};

// A value of T or a TwsError. Reading the wrong side is a bug and aborts.
template <class T>
using TwsResult = Result<T, TwsError>;
using TwsStatus = TwsResult<void>;

inline TwsError protocol_error(std::string text) { return {ErrorKind::Protocol, std::move(text)}; }

// "Unset" values as TWS writes them: the empty field. Decoding also accepts DBL_MAX written out.
inline constexpr int32_t kUnsetInt = INT32_MAX;
inline constexpr int64_t kUnsetLong = INT64_MAX;
inline constexpr double kUnsetDouble = DBL_MAX;

// The largest message body this client accepts; a longer length prefix is a protocol failure.
inline constexpr std::size_t kMaxMessageSize = 16 * 1024 * 1024;

// Builds the fields of one message. Numbers are written as decimal text; the *_max forms write
// the empty text for the unset value.
class FieldWriter {
 public:
  FieldWriter& text(std::string_view value);
  FieldWriter& integer(int64_t value);
  FieldWriter& int_max(int32_t value);    // kUnsetInt -> ""
  FieldWriter& long_max(int64_t value);   // kUnsetLong -> ""
  FieldWriter& boolean(bool value);       // "1" / "0"
  FieldWriter& number(double value);      // shortest text that reads back the same; "Infinity"
  FieldWriter& number_max(double value);  // kUnsetDouble -> ""

  // The fields written so far (each NUL-terminated), without a length prefix.
  const std::string& body() const { return body_; }
  // The body with its 4-byte big-endian length prefix: one frame ready to send.
  std::string frame() const;

 private:
  std::string body_;
};

// Reads the fields of one message body in order. The body is split into its fields once, when
// the reader is made, so that reading a field and counting the fields left cost no scan. A read
// past the last field, or a field that is not a number where a number is required, makes the
// reader fail: it then returns zero values and remembers the first problem, so a decoder checks
// ok() once at the end. The body must outlive the reader; a reader is neither copied nor moved.
class FieldReader {
 public:
  explicit FieldReader(std::string_view body);
  FieldReader(const FieldReader&) = delete;
  FieldReader& operator=(const FieldReader&) = delete;

  std::string text();
  std::string_view view();  // the next field's text, valid as long as the body
  int32_t integer();        // "" -> 0
  int32_t int_max();        // "" -> kUnsetInt
  int64_t long_integer();   // "" -> 0
  bool boolean();           // "" -> false; "0"/"1"/any integer, "true"/"false"
  double number();          // "" -> 0
  double number_max();      // "" -> kUnsetDouble
  // Skips `count` fields.
  void skip(int count = 1);

  bool at_end() const { return next_ == count_ && !unterminated_tail_; }
  // The NUL-terminated fields not read yet.
  std::size_t remaining_fields() const { return count_ - next_; }
  bool ok() const { return !problem_.has_value(); }
  const std::optional<std::string>& problem() const { return problem_; }
  // Marks the reader failed with a decoder's own reason (kept only when it is the first).
  void fail(std::string reason);

 private:
  // Field ends kept in the reader itself; longer messages spill to the heap.
  static constexpr std::size_t kInlineFields = 256;

  void split();
  void add_end(uint32_t end) {
    if (count_ == capacity_)
      grow();
    ends_[count_++] = end;
  }
  void grow();
  std::optional<std::string_view> next_field() {
    if (problem_ || next_ == count_) {
      report_missing_field();
      return std::nullopt;
    }
    const std::size_t start = next_ == 0 ? 0 : ends_[next_ - 1] + 1;
    const std::size_t end = ends_[next_];
    ++next_;
    return body_.substr(start, end - start);
  }
  void report_missing_field();

  std::string_view body_;
  uint32_t ends_inline_[kInlineFields];
  std::vector<uint32_t> ends_spilled_;
  uint32_t* ends_ = ends_inline_;  // the offset of each field's NUL
  std::size_t capacity_ = kInlineFields;
  std::size_t count_ = 0;  // NUL-terminated fields
  std::size_t next_ = 0;   // index of the next field to read
  bool unterminated_tail_ = false;
  std::optional<std::string> problem_;
};

// The number rules on their own, for decoders and tests.
std::optional<int64_t> parse_integer(std::string_view text);
// Reads a decimal floating-point number: an optional sign, then digits with an optional fraction
// and exponent, or one of the words inf, infinity and nan in any letter case. Blanks, group
// separators, hexadecimal forms and anything after the number are refused. Also the rule for
// numbers in the connector's records, so a number reads alike everywhere.
std::optional<double> parse_double(std::string_view text);
std::string format_double(double value);

// Splits the fields of a body; false when the body does not end with a NUL.
bool split_fields(std::string_view body, std::vector<std::string_view>& out);

// Reassembles length-prefixed frames from a byte stream that arrives in pieces of any size.
class FrameBuffer {
 public:
  // Appends received bytes.
  void feed(std::string_view bytes);
  // The next whole message body, if one is complete. A length prefix above kMaxMessageSize is a
  // protocol failure, after which the buffer stays failed.
  TwsResult<std::optional<std::string>> next();
  std::size_t buffered() const { return data_.size() - start_; }

 private:
  std::string data_;
  std::size_t start_ = 0;
  bool failed_ = false;
};

// The 4-byte big-endian length prefix of a body of `size` bytes, followed by the body.
std::string frame_body(std::string_view body);

// The opening bytes the client sends: "API\0", then the length-prefixed version range text.
std::string handshake_prefix(int min_version, int max_version);

}  // namespace tidedesk::ibkr::tws
