/*
 * Encodes and decodes TWS messages: bodies of NUL-terminated text fields, each framed by a 4-byte
 * big-endian length. FieldWriter appends typed fields to a body and frames it. FrameBuffer gathers
 * received bytes and cuts whole frames out of them. FieldReader finds every NUL of a body once,
 * then hands fields out in order, converts them to numbers or flags and keeps only the first
 * problem it meets. parse_integer and parse_double try an exact fast path for short plain numbers
 * before falling back to from_chars.
 */
#include "core/ibkr/tws/codec.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/base/ascii.h"
#include "core/base/utf8.h"
#include "core/base/value_forms.h"

namespace tidedesk::ibkr::tws {

namespace {

// A field's text as a problem shows it: quoted, control characters escaped, long ones cut.
std::string shown(std::string_view field) { return quoted_form(cut_chars(field, 64)); }

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Io:
      return "Io";
    case ErrorKind::ConnectionRefused:
      return "ConnectionRefused";
    case ErrorKind::ConnectionReset:
      return "ConnectionReset";
    case ErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case ErrorKind::ConnectionClosed:
      return "ConnectionClosed";
    case ErrorKind::TimedOut:
      return "TimedOut";
    case ErrorKind::ServerVersion:
      return "ServerVersion";
    case ErrorKind::Protocol:
      return "Protocol";
    case ErrorKind::Server:
      return "Server";
    case ErrorKind::InvalidArgument:
      return "InvalidArgument";
    case ErrorKind::NoAnswer:
      return "NoAnswer";
    case ErrorKind::TooLarge:
      return "TooLarge";
  }
  // Reached only for a value that matches no enumerator.
  return "Io";
}

namespace {

// An optional sign and at most 18 digits, which cannot overflow: most numbers on the wire.
bool plain_integer(std::string_view text, int64_t& out) {
  std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  const std::size_t digits = text.size() - i;
  if (digits == 0 || digits > 18)
    return false;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    // The unsigned subtraction wraps characters below '0' to large values, so one d > 9 test
    // rejects both sides.
    const unsigned d = static_cast<unsigned char>(text[i]) - static_cast<unsigned>('0');
    if (d > 9)
      return false;
    value = value * 10 + static_cast<int64_t>(d);
  }
  out = text[0] == '-' ? -value : value;
  return true;
}

// Holds indices 0 to 15, enough since plain_decimal allows at most 15 digits and so at most 15
// after the point.
constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// An optional sign, digits and an optional fraction, 15 digits at most. The digits then form an
// integer below 2^53 and the divisor is a power of ten below 2^53: both are exact, and one
// correctly rounded division gives the nearest double, as a full decimal parse would.
bool plain_decimal(std::string_view text, double& out) {
  std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  int64_t mantissa = 0;
  int digits = 0;
  int fraction = -1;  // digits after the point; -1 while no point was seen
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (fraction >= 0 || digits == 0)
        return false;
      fraction = 0;
      continue;
    }
    const unsigned d = static_cast<unsigned char>(c) - static_cast<unsigned>('0');
    if (d > 9 || ++digits > 15)
      return false;
    mantissa = mantissa * 10 + static_cast<int64_t>(d);
    if (fraction >= 0)
      ++fraction;
  }
  if (digits == 0 || fraction == 0)
    return false;
  double value = static_cast<double>(mantissa);
  if (fraction > 0)
    value /= kPowersOfTen[fraction];
  out = text[0] == '-' ? -value : value;
  return true;
}

// How servers write an unset double.
constexpr std::string_view kUnsetDoubleText = "1.7976931348623157E308";

}  // namespace

std::optional<int64_t> parse_integer(std::string_view text) {
  if (text.empty())
    return std::nullopt;
  // Only longer or unusual numbers reach from_chars below.
  if (int64_t value; plain_integer(text, value))
    return value;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars rejects a leading '+', so it is stripped. A lone "+" then leaves an empty range,
  // which the check below rejects.
  if (*first == '+')
    ++first;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last || first == last)
    return std::nullopt;
  return value;
}

std::optional<double> parse_double(std::string_view text) {
  if (text.empty())
    return std::nullopt;
  // This exact text maps to DBL_MAX and is never parsed. number_max readers thereby see the
  // server's unset value.
  if (text == kUnsetDoubleText)
    return DBL_MAX;
  if (double value; plain_decimal(text, value))
    return value;
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // Infinity and NaN words are matched in any case, after the sign. These are the words
  // format_double writes.
  if (equals_ignoring_ascii_case(body, "infinity") || equals_ignoring_ascii_case(body, "inf")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (equals_ignoring_ascii_case(body, "nan"))
    return std::nan("");
  // A second sign is refused, since from_chars would take the '-' of "+-1".
  if (body.empty() || body.front() == '+' || body.front() == '-')
    return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Trailing characters make the whole field invalid rather than a partial number.
  if (ptr != body.data() + body.size())
    return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Out of range: an overflow reads as infinity, an underflow as zero.
    value = std::strtod(std::string(body).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // The words were read above; from_chars would also take "nan(chars)", which is no number here.
  if (std::isnan(value))
    return std::nullopt;
  return negative ? -value : value;
}

// NaN and the infinities become words parse_double reads back. Other values take fmt's shortest
// form that reads back to the same double.
std::string format_double(double value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", value);
}

FieldWriter& FieldWriter::text(std::string_view value) {
  // A NUL inside a text would end the field early and shift every later field.
  for (char c : value)
    body_.push_back(c == '\0' ? ' ' : c);
  body_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::integer(int64_t value) { return text(fmt::format("{}", value)); }

// The unset value becomes an empty field. int_max on the reading side maps an empty field back to
// kUnsetInt.
FieldWriter& FieldWriter::int_max(int32_t value) {
  return value == kUnsetInt ? text("") : integer(value);
}

FieldWriter& FieldWriter::long_max(int64_t value) {
  return value == kUnsetLong ? text("") : integer(value);
}

FieldWriter& FieldWriter::boolean(bool value) { return text(value ? "1" : "0"); }

FieldWriter& FieldWriter::number(double value) { return text(format_double(value)); }

FieldWriter& FieldWriter::number_max(double value) {
  return value == kUnsetDouble ? text("") : number(value);
}

std::string FieldWriter::frame() const { return frame_body(body_); }

// Field ends are stored as uint32, so a larger body cannot be indexed. The reader starts empty and
// already failed.
FieldReader::FieldReader(std::string_view body) : body_(body) {
  if (body_.size() > UINT32_MAX) {
    body_ = {};
    fail("message is too large");
    return;
  }
  split();
}

// On the first growth the ends move from the inline array into the heap vector. Capacity then
// doubles each time.
void FieldReader::grow() {
  if (ends_ == ends_inline_)
    ends_spilled_.assign(ends_inline_, ends_inline_ + count_);
  capacity_ *= 2;
  ends_spilled_.resize(capacity_);
  ends_ = ends_spilled_.data();
}

// Records the position of every NUL in one pass, so later reads look fields up without scanning.
void FieldReader::split() {
  const char* p = body_.data();
  const std::size_t n = body_.size();
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: the high bit of each byte of `zeros` is set exactly where the byte
    // is NUL (no carry crosses a byte), lowest address first.
    constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      // Per byte b: (b & 0x7f) + 0x7f sets the high bit when any low bit is set, "| word" sets it
      // when b's own high bit is set, and the inversion keeps it only for a zero byte. Example:
      // 0x00 gives 0x7f and then 0x80; 0x41 gives 0xc0 and then 0.
      uint64_t zeros = ~(((word & kLow7) + kLow7) | word | kLow7);
      while (zeros != 0) {
        // countr_zero / 8 is the byte offset of the lowest flagged byte on a little-endian
        // machine. The line below clears that flag.
        add_end(static_cast<uint32_t>(i + (static_cast<unsigned>(std::countr_zero(zeros)) >> 3)));
        zeros &= zeros - 1;
      }
    }
  }
  // Takes the last fewer than eight bytes, or every byte on a big-endian machine.
  for (; i < n; ++i) {
    if (p[i] == '\0')
      add_end(static_cast<uint32_t>(i));
  }
  // True when bytes follow the last NUL, or when a non-empty body has none. Example: "a\0b" has
  // its end at 1, and 1 + 1 < 3. A missing field is then reported as not terminated rather than
  // absent.
  unterminated_tail_ = count_ == 0 ? n > 0 : ends_[count_ - 1] + 1 < n;
}

// Keeps the first problem only, since later ones usually follow from it.
void FieldReader::fail(std::string reason) {
  if (!problem_)
    problem_ = std::move(reason);
}

void FieldReader::report_missing_field() {
  if (problem_)
    return;
  // Field numbers in problems count from one.
  fail(unterminated_tail_ ? fmt::format("field {} is not terminated", next_ + 1)
                          : fmt::format("message ends before field {}", next_ + 1));
}

std::string_view FieldReader::view() {
  auto f = next_field();
  return f ? *f : std::string_view();
}

std::string FieldReader::text() {
  auto f = next_field();
  return f ? std::string(*f) : std::string();
}

int64_t FieldReader::long_integer() {
  auto f = next_field();
  if (!f || f->empty())
    return 0;
  auto v = parse_integer(*f);
  if (!v) {
    // After the read, next_ equals the one-based number of the field just taken.
    fail(fmt::format("field {} is not an integer: {}", next_, shown(*f)));
    return 0;
  }
  return *v;
}

int32_t FieldReader::integer() {
  int64_t v = long_integer();
  // long_integer returns 0 after a failure, so this check never adds a second problem.
  if (v < INT32_MIN || v > INT32_MAX) {
    fail(fmt::format("field {} is out of range: {}", next_, v));
    return 0;
  }
  return static_cast<int32_t>(v);
}

int32_t FieldReader::int_max() {
  auto f = next_field();
  if (!f)
    return 0;
  if (f->empty())
    return kUnsetInt;
  auto v = parse_integer(*f);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) {
    fail(fmt::format("field {} is not a 32-bit integer: {}", next_, shown(*f)));
    return 0;
  }
  return static_cast<int32_t>(*v);
}

// Accepts "true", "false" or any integer, with any non-zero value meaning true. Empty or missing
// reads as false.
bool FieldReader::boolean() {
  auto f = next_field();
  if (!f || f->empty())
    return false;
  if (*f == "true")
    return true;
  if (*f == "false")
    return false;
  auto v = parse_integer(*f);
  if (!v) {
    fail(fmt::format("field {} is not a flag: {}", next_, shown(*f)));
    return false;
  }
  return *v != 0;
}

double FieldReader::number() {
  auto f = next_field();
  if (!f || f->empty())
    return 0;
  auto v = parse_double(*f);
  if (!v) {
    fail(fmt::format("field {} is not a number: {}", next_, shown(*f)));
    return 0;
  }
  return *v;
}

double FieldReader::number_max() {
  auto f = next_field();
  if (!f)
    return 0;
  // Empty means unset, the mirror of FieldWriter::number_max.
  if (f->empty())
    return kUnsetDouble;
  auto v = parse_double(*f);
  if (!v) {
    fail(fmt::format("field {} is not a number: {}", next_, shown(*f)));
    return 0;
  }
  return *v;
}

void FieldReader::skip(int count) {
  if (count <= 0 || problem_)
    return;
  // Checked against the fields left, so next_ never passes count_.
  if (static_cast<std::size_t>(count) > remaining_fields()) {
    next_ = count_;
    next_field();  // fails, naming the first field that is not there
    return;
  }
  next_ += static_cast<std::size_t>(count);
}

// The body must end with NUL. An empty body has no fields. Example: "a\0\0" gives "a" and "".
bool split_fields(std::string_view body, std::vector<std::string_view>& out) {
  out.clear();
  if (body.empty())
    return true;
  if (body.back() != '\0')
    return false;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t end = body.find('\0', pos);
    out.push_back(body.substr(pos, end - pos));
    pos = end + 1;
  }
  return true;
}

// Example: a 5-byte body gets the prefix 00 00 00 05, most significant byte first.
std::string frame_body(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 4);
  auto n = static_cast<uint32_t>(body.size());
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.append(body);
  return out;
}

std::string handshake_prefix(int min_version, int max_version) {
  // The four bytes "API" and NUL, then the version range as one framed text, e.g. "v100..200".
  std::string out("API\0", 4);
  out += frame_body(fmt::format("v{}..{}", min_version, max_version));
  return out;
}

void FrameBuffer::feed(std::string_view bytes) {
  // Drop what was consumed before growing, so the buffer stays as small as its backlog.
  if (start_ > 0 && start_ >= data_.size() / 2) {
    data_.erase(0, start_);
    start_ = 0;
  }
  data_.append(bytes);
}

TwsResult<std::optional<std::string>> FrameBuffer::next() {
  // After an oversized length the frame boundaries are lost, so every later call fails as well.
  if (failed_)
    return protocol_error("message stream is broken");
  // Fewer than 4 bytes, or a body not yet complete below: an empty optional asks for more input.
  if (data_.size() - start_ < 4)
    return std::optional<std::string>();
  auto byte = [&](std::size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(data_[start_ + i]));
  };
  uint32_t n = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  if (n > kMaxMessageSize) {
    failed_ = true;
    return protocol_error(
        fmt::format("message length {} exceeds the limit of {} bytes", n, kMaxMessageSize));
  }
  // data_.size() - start_ is at least 4 here, so the subtraction cannot wrap.
  if (data_.size() - start_ - 4 < n)
    return std::optional<std::string>();
  std::string body = data_.substr(start_ + 4, n);
  start_ += 4 + n;
  // Once everything is consumed, the buffer is reset in place rather than compacted later.
  if (start_ == data_.size()) {
    data_.clear();
    start_ = 0;
  }
  return std::optional<std::string>(std::move(body));
}

}  // namespace tidedesk::ibkr::tws
