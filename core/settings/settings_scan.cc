#include "core/settings/settings_scan.h"

#include <cstdint>
#include <string>

namespace tidedesk {
namespace {

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c))
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One pass over the text as a small state machine with an explicit stack of open arrays and
// inline tables. Where the text stops being TOML it skips one character and looks for keys again,
// so that a login written after a fault on the same line is still found.
class Scanner {
 public:
  Scanner(std::string_view text, std::size_t max_depth) : t_(text), max_depth_(max_depth) {}

  SettingsScan run() {
    while (i_ < t_.size() && !out_.too_deep_at) {
      step_start_ = i_;
      switch (mode_) {
        case Mode::Key:
          key_step();
          break;
        case Mode::Value:
          value_step();
          break;
        case Mode::After:
          after_step();
          break;
      }
    }
    if (out_.too_deep_at) {
      // Nothing after the point that is too deep is scanned: hide the rest of its line.
      const std::size_t eol = line_end(*out_.too_deep_at);
      close_secret_frames(eol);
      add_span(*out_.too_deep_at, eol);
    } else {
      close_secret_frames(t_.size());
    }
    return std::move(out_);
  }

 private:
  enum class Mode { Key, Value, After };
  struct Frame {
    char kind;          // '[' or '{'
    bool secret;        // the whole array or table may be login
    bool broker;        // an array given for "broker": values from the fifth on are login
    std::size_t index;  // the current value of an array, from 0
    std::size_t begin;  // where its bracket stands
    std::size_t depth;
  };

  char peek(std::size_t ahead = 0) const { return i_ + ahead < t_.size() ? t_[i_ + ahead] : '\0'; }
  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t')
      ++i_;
  }
  // The end of the line that holds `from`. The last answer is kept: recovering at every
  // character of one long line must not search that line again each time.
  std::size_t line_end(std::size_t from) {
    if (from < eol_from_ || from > eol_) {
      const std::size_t nl = t_.find('\n', from);
      eol_from_ = from;
      eol_ = nl == std::string_view::npos ? t_.size() : nl;
    }
    return eol_;
  }
  void add_span(std::size_t begin, std::size_t end) {
    if (end > begin)
      out_.secret_spans.push_back({begin, end});
  }
  void close_secret_frames(std::size_t end) {
    for (const Frame& f : stack_) {
      if (f.secret)
        add_span(f.begin, end);
    }
  }
  void note_depth(std::size_t depth, std::size_t at) {
    if (depth > max_depth_ && !out_.too_deep_at)
      out_.too_deep_at = at;
  }
  std::size_t base_depth() const { return stack_.empty() ? header_depth_ : stack_.back().depth; }

  // Gives up on the current construct: open login arrays and tables are hidden to the line's
  // end, and scanning goes on for keys from where it stopped (at least one character on).
  void recover() {
    const std::size_t eol = line_end(i_);
    close_secret_frames(eol);
    if (mode_ == Mode::Value && value_secret_)
      add_span(i_, eol);
    stack_.clear();
    mode_ = Mode::Key;
    if (i_ == step_start_)
      ++i_;
  }

  // A basic-string key part at i_, decoded; false when it is malformed.
  bool read_basic_key(std::string& part) {
    ++i_;
    for (;;) {
      const char c = peek();
      if (i_ >= t_.size() || c == '\n')
        return false;
      ++i_;
      if (c == '"')
        return true;
      if (c != '\\') {
        part += c;
        continue;
      }
      const char e = peek();
      ++i_;
      switch (e) {
        case 'b':
          part += '\b';
          break;
        case 't':
          part += '\t';
          break;
        case 'n':
          part += '\n';
          break;
        case 'f':
          part += '\f';
          break;
        case 'r':
          part += '\r';
          break;
        case '"':
        case '\\':
          part += e;
          break;
        case 'u':
        case 'U': {
          const int digits = e == 'u' ? 4 : 8;
          std::uint32_t cp = 0;
          for (int k = 0; k < digits; ++k) {
            const int v = hex_value(peek());
            if (v < 0)
              return false;
            cp = cp * 16 + static_cast<std::uint32_t>(v);
            ++i_;
          }
          append_utf8(part, cp > 0x10FFFF ? 0xFFFD : cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  // A dotted key at i_: counts its parts (checking the depth of each below `base`) and keeps the
  // last one decoded. False when it is malformed.
  bool read_key(std::size_t base, std::string& last, std::size_t& parts) {
    parts = 0;
    for (;;) {
      skip_blanks();
      const std::size_t start = i_;
      std::string part;
      const char c = peek();
      if (c == '"') {
        if (!read_basic_key(part))
          return false;
      } else if (c == '\'') {
        const std::size_t close = t_.find('\'', i_ + 1);
        if (close == std::string_view::npos || close > line_end(i_))
          return false;
        part = t_.substr(i_ + 1, close - i_ - 1);
        i_ = close + 1;
      } else if (is_bare_key_char(c)) {
        while (is_bare_key_char(peek()))
          ++i_;
        part = t_.substr(start, i_ - start);
      } else {
        return false;
      }
      note_depth(base + ++parts, start);
      if (out_.too_deep_at)
        return false;
      last = std::move(part);
      skip_blanks();
      if (peek() != '.')
        return true;
      ++i_;
    }
  }

  void read_header() {
    ++i_;
    const bool array_of_tables = peek() == '[';
    if (array_of_tables)
      ++i_;
    std::string last;
    std::size_t parts = 0;
    if (!read_key(0, last, parts)) {
      if (!out_.too_deep_at)
        recover();
      return;
    }
    header_depth_ = parts;
    if (peek() != ']') {
      recover();
      return;
    }
    ++i_;
    if (array_of_tables && peek() == ']')
      ++i_;
  }

  // Steps over one line end or one comment at i_; false when there is none.
  bool skip_line_end_or_comment() {
    const char c = peek();
    if (c == '\r' || c == '\n') {
      ++i_;
      return true;
    }
    if (c == '#') {
      i_ = line_end(i_);
      return true;
    }
    return false;
  }

  void key_step() {
    if (stack_.empty()) {
      skip_blanks();
      if (skip_line_end_or_comment())
        return;
      if (peek() == '[') {
        read_header();
        return;
      }
    } else {
      skip_blanks();
      if (peek() == '}') {
        close_frame();
        return;
      }
    }
    const std::size_t base = base_depth();
    std::string last;
    std::size_t parts = 0;
    if (!read_key(base, last, parts)) {
      if (!out_.too_deep_at)
        recover();
      return;
    }
    skip_blanks();
    if (peek() != '=') {
      recover();
      return;
    }
    ++i_;
    value_secret_ =
        (!stack_.empty() && stack_.back().secret) || last == "username" || last == "password";
    value_broker_ = last == "broker";
    value_depth_ = base + parts;
    mode_ = Mode::Value;
  }

  void enter_array_value() {
    const Frame& f = stack_.back();
    value_secret_ = f.secret || (f.broker && f.index >= 4);
    value_broker_ = false;
    value_depth_ = f.depth;
    mode_ = Mode::Value;
  }

  void open_frame(char kind) {
    stack_.push_back({kind, value_secret_, kind == '[' && value_broker_, 0, i_, value_depth_ + 1});
    note_depth(value_depth_ + 1, i_);
    ++i_;
    if (kind == '[') {
      enter_array_value();
    } else {
      mode_ = Mode::Key;
    }
  }

  void close_frame() {
    const Frame f = stack_.back();
    stack_.pop_back();
    ++i_;
    if (f.secret)
      add_span(f.begin, i_);
    mode_ = Mode::After;
  }

  // The end of a multi-line string (""" or ''') that opens at i_, with up to two more quotes of
  // content before its closing three; the end of the text when it is never closed.
  std::size_t multi_line_end(char quote) const {
    for (std::size_t j = i_ + 3; j < t_.size(); ++j) {
      if (quote == '"' && t_[j] == '\\') {
        ++j;
        continue;
      }
      if (t_[j] == quote && j + 2 < t_.size() && t_[j + 1] == quote && t_[j + 2] == quote) {
        std::size_t end = j + 3;
        while (end < t_.size() && end < j + 5 && t_[end] == quote)
          ++end;
        return end;
      }
    }
    return t_.size();
  }

  // The end of the string, number, boolean or date that starts at i_.
  std::size_t scalar_end() const {
    const char c = peek();
    if (c == '"' || c == '\'') {
      if (peek(1) == c && peek(2) == c)
        return multi_line_end(c);
      for (std::size_t j = i_ + 1; j < t_.size(); ++j) {
        if (t_[j] == '\n')
          return j;
        if (c == '"' && t_[j] == '\\' && j + 1 < t_.size() && t_[j + 1] != '\n') {
          ++j;
          continue;
        }
        if (t_[j] == c)
          return j + 1;
      }
      return t_.size();
    }
    const auto is_end = [](char d) {
      return d == ' ' || d == '\t' || d == '\r' || d == '\n' || d == ',' || d == ']' || d == '}' ||
             d == '#';
    };
    std::size_t j = i_;
    while (j < t_.size() && !is_end(t_[j]))
      ++j;
    // A date and a time may stand apart by one blank: 1979-05-27 07:32:00.
    if (j - i_ == 10 && t_[i_ + 4] == '-' && j + 3 < t_.size() && t_[j] == ' ' &&
        is_digit(t_[j + 1]) && is_digit(t_[j + 2]) && t_[j + 3] == ':') {
      ++j;
      while (j < t_.size() && !is_end(t_[j]))
        ++j;
    }
    return j;
  }

  void value_step() {
    skip_blanks();
    const char c = peek();
    if (!stack_.empty() && stack_.back().kind == '[') {
      if (skip_line_end_or_comment())
        return;
      if (c == ']') {
        close_frame();
        return;
      }
    }
    if (i_ >= t_.size())
      return;
    if (c == '[' || c == '{') {
      open_frame(c);
      return;
    }
    const std::size_t start = i_;
    const std::size_t end = c == '\r' || c == '\n' || c == '#' ? start : scalar_end();
    if (end == start) {
      recover();
      return;
    }
    if (value_secret_)
      add_span(start, end);
    i_ = end;
    mode_ = Mode::After;
  }

  void after_step() {
    skip_blanks();
    if (i_ >= t_.size())
      return;
    const char c = peek();
    if (stack_.empty()) {
      if (skip_line_end_or_comment())
        mode_ = Mode::Key;
      else
        recover();
      return;
    }
    Frame& f = stack_.back();
    if (f.kind == '[') {
      if (skip_line_end_or_comment())
        return;
      if (c == ',') {
        ++i_;
        ++f.index;
        enter_array_value();
        return;
      }
    } else if (c == ',') {
      ++i_;
      mode_ = Mode::Key;
      return;
    }
    if (c == (f.kind == '[' ? ']' : '}')) {
      close_frame();
      return;
    }
    recover();
  }

  std::string_view t_;
  std::size_t max_depth_;
  std::size_t i_ = 0;
  std::size_t step_start_ = 0;  // where the current step began
  std::size_t eol_from_ = 1;    // line_end's last answer: eol_ ends the line holding eol_from_
  std::size_t eol_ = 0;
  Mode mode_ = Mode::Key;
  std::vector<Frame> stack_;
  std::size_t header_depth_ = 0;
  // The value about to be read: whether it may be login, whether it is given for "broker", and
  // the depth of its key.
  bool value_secret_ = false;
  bool value_broker_ = false;
  std::size_t value_depth_ = 0;
  SettingsScan out_;
};

}  // namespace

SettingsScan scan_settings(std::string_view text, std::size_t max_depth) {
  return Scanner(text, max_depth).run();
}

}  // namespace tidedesk
