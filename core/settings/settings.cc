#include "core/settings/settings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include "core/base/debug.h"
#include "core/base/utf8.h"
#include "core/base/value_forms.h"
#include "core/platform/secret_store.h"
#include "core/settings/credentials.h"
#include "core/settings/file_replace.h"
#include "core/settings/settings_drawing.h"
#include "core/settings/settings_scan.h"

namespace tidedesk {
namespace {

// ---- Numbers and strings as the reader describes and the writer writes them -------------------

// The shortest text that reads back as `value`, in positional notation (never an exponent).
std::string shortest_positional(double value) {
  std::string s = fmt::format("{}", value);
  const auto e = s.find_first_of("eE");
  if (e == std::string::npos)
    return s;
  const int exponent = std::atoi(s.c_str() + e + 1);
  std::string mantissa = s.substr(0, e);
  const bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative)
    mantissa.erase(0, 1);
  std::string digits = mantissa;
  int int_len = static_cast<int>(mantissa.size());
  if (const auto dot = mantissa.find('.'); dot != std::string::npos) {
    digits = mantissa.substr(0, dot) + mantissa.substr(dot + 1);
    int_len = static_cast<int>(dot);
  }
  const int point = int_len + exponent;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, point) + "." + digits.substr(point);
  }
  return negative ? "-" + out : out;
}

// A float as the reader's messages show it: always with a decimal point ("2001.0").
std::string float_for_message(double value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value < 0 ? "-inf" : "inf";
  std::string s = shortest_positional(value);
  if (s.find('.') == std::string::npos)
    s += ".0";
  return s;
}

// A float as a TOML value that reads back to the same value: the shortest positional form for
// magnitudes from 1e-7 up to 1e21, with ".0" on integral values so that they read back as floats,
// and the shortest exponent form outside that range ("1e300", "1.5e-130"), whose positional form
// would run to hundreds of digits.
std::string float_for_toml(double value) {
  if (std::isnan(value))
    return std::signbit(value) ? "-nan" : "nan";
  if (std::isinf(value))
    return value < 0 ? "-inf" : "inf";
  const double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-7 || magnitude >= 1e21)) {
    char buffer[64];
    const auto end =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    std::string s(buffer, end);  // "1.5e-130", "1e+300", "5e-08"
    std::size_t digits = s.find('e') + 1;
    if (s[digits] == '+')
      s.erase(digits, 1);
    else if (s[digits] == '-')
      ++digits;
    while (s[digits] == '0' && digits + 1 < s.size())
      s.erase(digits, 1);
    return s;
  }
  std::string s = shortest_positional(value);
  if (s.find('.') == std::string::npos)
    s += ".0";
  return s;
}

// A text in double quotes with control characters, quotes and backslashes escaped, as the
// reader's messages quote a string value.
std::string quoted_for_message(std::string_view text) { return quoted_form(text); }

// A TOML basic string.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// ---- Reading -----------------------------------------------------------------------------------

// A reading failure: the reason text and the part of the file it concerns. Thrown inside this
// file only, and turned into a CoreError by parse_config.
struct ReadFailure {
  std::string reason;
  toml::source_region where;
};

[[noreturn]] void fail(std::string reason, const toml::node& at) {
  throw ReadFailure{std::move(reason), at.source()};
}

// The found value in the reader's words. A login value is described by its kind alone, so that
// no part of a secret reaches a message.
std::string describe(const toml::node& node, bool secret) {
  if (const auto* s = node.as_string()) {
    return secret ? "string" : "string " + quoted_for_message(cut_for_reason(s->get()));
  }
  if (const auto* i = node.as_integer()) {
    return secret ? "integer" : fmt::format("integer `{}`", i->get());
  }
  if (const auto* f = node.as_floating_point()) {
    return secret ? "floating point"
                  : fmt::format("floating point `{}`", float_for_message(f->get()));
  }
  if (const auto* b = node.as_boolean()) {
    return secret ? "boolean" : fmt::format("boolean `{}`", b->get() ? "true" : "false");
  }
  if (node.is_array())
    return "sequence";
  return "map";  // tables, and dates and times (which the reader hands over as maps)
}

[[noreturn]] void fail_type(const toml::node& node, std::string_view expected,
                            bool secret = false) {
  fail(fmt::format("invalid type: {}, expected {}", describe(node, secret), expected), node);
}

std::string read_string(const toml::node& node, bool secret = false) {
  if (const auto* s = node.as_string())
    return s->get();
  fail_type(node, "a string", secret);
}

std::string read_secret_string(const toml::node& node) { return read_string(node, true); }

bool read_bool(const toml::node& node) {
  if (const auto* b = node.as_boolean())
    return b->get();
  fail_type(node, "a boolean");
}

std::int32_t read_i32(const toml::node& node) {
  const auto* i = node.as_integer();
  if (!i)
    fail_type(node, "i32");
  const std::int64_t v = i->get();
  if (v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    fail(fmt::format("invalid value: integer `{}`, expected i32", v), node);
  }
  return static_cast<std::int32_t>(v);
}

std::uint64_t read_u64(const toml::node& node) {
  const auto* i = node.as_integer();
  if (!i)
    fail_type(node, "u64");
  if (i->get() < 0)
    fail(fmt::format("invalid value: integer `{}`, expected u64", i->get()), node);
  return static_cast<std::uint64_t>(i->get());
}

double read_f64(const toml::node& node) {
  if (const auto* f = node.as_floating_point())
    return f->get();
  if (const auto* i = node.as_integer())
    return static_cast<double>(i->get());
  fail_type(node, "f64");
}

BrokerType read_broker_type(const toml::node& node) {
  const auto* s = node.as_string();
  if (!s)
    fail_type(node, "a string");
  if (s->get() == "dxtrade")
    return BrokerType::DxTrade;
  if (s->get() == "ibkr")
    return BrokerType::Ibkr;
  fail(fmt::format("unknown variant `{}`, expected `dxtrade` or `ibkr`", cut_for_reason(s->get())),
       node);
}

// One key of a record: its name, whether the file must give it, and how its value is read.
template <class R>
struct Field {
  std::string_view name;
  bool required;
  void (*read)(const toml::node&, R&);
};

bool before_in_file(const toml::node* a, const toml::node* b) {
  const auto& pa = a->source().begin;
  const auto& pb = b->source().begin;
  return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
}

// Reads a record given as a table (keys matched exactly, unknown keys ignored) or as an array of
// its values in declaration order. `out` holds the defaults on entry.
template <class R, std::size_t N>
void read_record(const toml::node& node, std::string_view name, const Field<R> (&fields)[N],
                 R& out) {
  if (const toml::table* table = node.as_table()) {
    // Values are read in the order the file gives them, so the first fault in the file is the
    // one reported; missing keys are reported after that.
    std::vector<std::pair<const toml::node*, const Field<R>*>> present;
    for (const Field<R>& field : fields) {
      if (const toml::node* value = table->get(field.name))
        present.emplace_back(value, &field);
    }
    std::stable_sort(present.begin(), present.end(),
                     [](const auto& a, const auto& b) { return before_in_file(a.first, b.first); });
    for (const auto& [value, field] : present)
      field->read(*value, out);
    for (const Field<R>& field : fields) {
      if (field.required && !table->contains(field.name)) {
        fail(fmt::format("missing field `{}`", field.name), node);
      }
    }
    return;
  }
  if (const toml::array* array = node.as_array()) {
    const std::size_t given = array->size();
    const auto wrong_length = [&] {
      fail(fmt::format("invalid length {}, expected struct {} with {} elements", given, name, N),
           node);
    };
    if (given > N)
      wrong_length();
    for (std::size_t i = 0; i < N; ++i) {
      if (i < given) {
        fields[i].read(*array->get(i), out);
      } else if (fields[i].required) {
        wrong_length();
      }
    }
    return;
  }
  fail_type(node, fmt::format("struct {}", name));
}

const Field<BrokerConfig> kBrokerFields[] = {
    {"broker_type", false,
     [](const toml::node& n, BrokerConfig& r) { r.broker_type = read_broker_type(n); }},
    {"base_url", true, [](const toml::node& n, BrokerConfig& r) { r.base_url = read_string(n); }},
    {"gateway_address", false,
     [](const toml::node& n, BrokerConfig& r) { r.gateway_address = read_string(n); }},
    {"client_id", false, [](const toml::node& n, BrokerConfig& r) { r.client_id = read_i32(n); }},
    {"username", false,
     [](const toml::node& n, BrokerConfig& r) { r.username = read_secret_string(n); }},
    {"password", false,
     [](const toml::node& n, BrokerConfig& r) { r.password = read_secret_string(n); }},
};

const Field<AccountConfig> kAccountFields[] = {
    {"id", false, [](const toml::node& n, AccountConfig& r) { r.id = read_string(n); }},
    {"allow_live", false,
     [](const toml::node& n, AccountConfig& r) { r.allow_live = read_bool(n); }},
};

const Field<TuiConfig> kTuiFields[] = {
    {"refresh_ms", false, [](const toml::node& n, TuiConfig& r) { r.refresh_ms = read_u64(n); }},
    {"debug_log", false, [](const toml::node& n, TuiConfig& r) { r.debug_log = read_string(n); }},
};

const Field<HotkeyBinding> kHotkeyFields[] = {
    {"key", true, [](const toml::node& n, HotkeyBinding& r) { r.key = read_string(n); }},
    {"action", true, [](const toml::node& n, HotkeyBinding& r) { r.action = read_string(n); }},
    {"quantity", false, [](const toml::node& n, HotkeyBinding& r) { r.quantity = read_f64(n); }},
    {"price_offset", false,
     [](const toml::node& n, HotkeyBinding& r) { r.price_offset = read_f64(n); }},
};

std::vector<HotkeyBinding> read_hotkeys(const toml::node& node) {
  const toml::array* array = node.as_array();
  if (!array)
    fail_type(node, "a sequence");
  std::vector<HotkeyBinding> out;
  for (const toml::node& entry : *array) {
    HotkeyBinding binding;
    read_record(entry, "HotkeyBinding", kHotkeyFields, binding);
    out.push_back(std::move(binding));
  }
  return out;
}

const Field<Config> kConfigFields[] = {
    {"broker", true,
     [](const toml::node& n, Config& r) {
       read_record(n, "BrokerConfig", kBrokerFields, r.broker);
     }},
    {"account", false,
     [](const toml::node& n, Config& r) {
       read_record(n, "AccountConfig", kAccountFields, r.account);
     }},
    {"tui", false,
     [](const toml::node& n, Config& r) { read_record(n, "TuiConfig", kTuiFields, r.tui); }},
    {"hotkeys", false, [](const toml::node& n, Config& r) { r.hotkeys = read_hotkeys(n); }},
    {"theme", false, [](const toml::node& n, Config& r) { r.theme = read_string(n); }},
};

// ---- Drawing a failure ---------------------------------------------------------------------

// Deeper nesting is refused before the TOML reader, whose recursion it could take past the stack.
constexpr std::size_t kMaxSettingsDepth = 128;

SettingsPosition position_from(const toml::source_position& p) {
  return {std::max<std::size_t>(p.line, 1), std::max<std::size_t>(p.column, 1)};
}

// ---- Writing ---------------------------------------------------------------------------------

void write_line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  out += value;
  out += '\n';
}

void write_section(std::string& out, std::string_view header) {
  if (!out.empty())
    out += '\n';
  out += header;
  out += '\n';
}

// ---- Comparing -----------------------------------------------------------------------------

// Equal values, where a NaN matches a NaN (== would call a record with a NaN unlike itself).
bool same_float(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value())
    return false;
  if (!a)
    return true;
  if (std::isnan(*a) || std::isnan(*b))
    return std::isnan(*a) && std::isnan(*b);
  return *a == *b && std::signbit(*a) == std::signbit(*b);
}

bool same_settings(const Config& a, const Config& b) {
  if (a.hotkeys.size() != b.hotkeys.size())
    return false;
  for (std::size_t i = 0; i < a.hotkeys.size(); ++i) {
    const HotkeyBinding& x = a.hotkeys[i];
    const HotkeyBinding& y = b.hotkeys[i];
    if (x.key != y.key || x.action != y.action || !same_float(x.quantity, y.quantity) ||
        !same_float(x.price_offset, y.price_offset)) {
      return false;
    }
  }
  return a.broker == b.broker && a.account == b.account && a.tui == b.tui && a.theme == b.theme;
}

// ---- Files -----------------------------------------------------------------------------------

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::generic_category().message(error_number),
                     error_number);
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string_view broker_type_name(BrokerType type) {
  return type == BrokerType::Ibkr ? "ibkr" : "dxtrade";
}

std::vector<HotkeyBinding> default_hotkeys() {
  return {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
}

Result<std::string> config_path_from_appdata(const char* appdata, char separator) {
  if (appdata == nullptr || !is_valid_utf8(appdata)) {
    return config_error("Cannot determine APPDATA directory");
  }
  std::string path = appdata;
  const bool ends_with_separator =
      !path.empty() && (path.back() == separator || (separator == '\\' && path.back() == '/'));
  if (!path.empty() && !ends_with_separator)
    path += separator;
  path += "tidedesk";
  path += separator;
  path += "config.toml";
  return path;
}

Result<std::string> default_config_path() {
  return config_path_from_appdata(std::getenv("APPDATA"));
}

Result<Config> parse_config(std::string_view text) {
  const SettingsScan scan = scan_settings(text, kMaxSettingsDepth);
  if (scan.too_deep_at) {
    const SettingsPosition at = position_of(text, *scan.too_deep_at);
    return config_error(draw_settings_failure(
        text, scan.secret_spans, at, at,
        fmt::format("nesting deeper than {} levels", kMaxSettingsDepth), false));
  }
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const SettingsPosition at = position_from(e.source().begin);
    return config_error(
        draw_settings_failure(text, scan.secret_spans, at, at, e.description(), true));
  }
  try {
    Config config;
    read_record(root, "Config", kConfigFields, config);
    return config;
  } catch (const ReadFailure& failure) {
    return config_error(
        draw_settings_failure(text, scan.secret_spans, position_from(failure.where.begin),
                              position_from(failure.where.end), failure.reason, false));
  }
}

Result<std::string> write_config(const Config& config) {
  // TOML integers are signed 64-bit; a larger refresh interval has no TOML form.
  if (config.tui.refresh_ms >
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return config_error("refresh_ms is out of the range of a TOML integer");
  }
  std::string out;
  if (config.hotkeys.empty())
    write_line(out, "hotkeys", "[]");
  if (config.theme)
    write_line(out, "theme", toml_string(*config.theme));

  const BrokerConfig& broker = config.broker;
  write_section(out, "[broker]");
  write_line(out, "broker_type", toml_string(broker_type_name(broker.broker_type)));
  write_line(out, "base_url", toml_string(broker.base_url));
  if (broker.gateway_address)
    write_line(out, "gateway_address", toml_string(*broker.gateway_address));
  if (broker.client_id)
    write_line(out, "client_id", fmt::format("{}", *broker.client_id));

  write_section(out, "[account]");
  if (config.account.id)
    write_line(out, "id", toml_string(*config.account.id));
  write_line(out, "allow_live", config.account.allow_live ? "true" : "false");

  write_section(out, "[tui]");
  write_line(out, "refresh_ms", fmt::format("{}", config.tui.refresh_ms));
  if (config.tui.debug_log)
    write_line(out, "debug_log", toml_string(*config.tui.debug_log));

  for (const HotkeyBinding& binding : config.hotkeys) {
    write_section(out, "[[hotkeys]]");
    write_line(out, "key", toml_string(binding.key));
    write_line(out, "action", toml_string(binding.action));
    if (binding.quantity)
      write_line(out, "quantity", float_for_toml(*binding.quantity));
    if (binding.price_offset)
      write_line(out, "price_offset", float_for_toml(*binding.price_offset));
  }
  return out;
}

Status check_reads_back(const Config& config, std::string_view text) {
  auto back = parse_config(text);
  if (!back.ok())
    return config_error("the new text does not read back");
  Config expected = config;
  expected.broker.username.reset();
  expected.broker.password.reset();
  if (!same_settings(back.value(), expected))
    return config_error("the new text reads back as other settings");
  return {};
}

}  // namespace tidedesk

namespace tidedesk {
namespace {

// Settings files are small; anything larger is refused before it is read.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// The whole file as UTF-8 text, or the text of "Failed to read {}: {}". Only a regular file is
// read (a folder fails as the read itself does), so a FIFO, a device or a socket can neither
// block the start nor feed it without end.
Result<std::string> read_text_file(const std::string& path) {
  // A socket cannot even be opened; check the type first.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return config_error("not a regular file");
  // Non-blocking, so that a FIFO put in the file's place meanwhile still opens at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return config_error(os_error_text(errno));
  if (::fstat(fd, &st) != 0) {
    const int error_number = errno;
    ::close(fd);
    return config_error(os_error_text(error_number));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return config_error("not a regular file");
  }
  const auto too_large = [&] {
    ::close(fd);
    return config_error("the file is larger than 1 MiB");
  };
  if (st.st_size > static_cast<off_t>(kMaxSettingsBytes))
    return too_large();
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      const int error_number = errno;
      ::close(fd);
      return config_error(os_error_text(error_number));
    }
    if (n == 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxSettingsBytes)  // it grew while being read
      return too_large();
  }
  ::close(fd);
  if (!is_valid_utf8(text))
    return config_error("stream did not contain valid UTF-8");
  return text;
}

// Moves the login into the credential store and rewrites the file without it. Best effort and
// silent: the first failure ends it, and the file is rewritten only once both entries are stored,
// so no failure can lose the login.
void move_login_to_store(const std::string& path, const std::string& username,
                         const std::string& password, const Config& config, SecretStore& store) {
  // The login name goes first: a failure with the password leaves only the name stored.
  auto name_entry = credential_entry(kUsernameEntry, store);
  if (!name_entry.ok())
    return;
  if (!credential_entry(kPasswordEntry, store).ok()) {
    (void)name_entry.value().set_secret(username);
    return;
  }
  const SecretStore::SecretWrite writes[] = {{kUsernameEntry, username},
                                             {kPasswordEntry, password}};
  if (!store.set_secrets(kCredentialService, writes).ok())
    return;
  std::string target = path;
  if (target.empty()) {
    auto fallback = default_config_path();
    if (!fallback.ok())
      return;
    target = fallback.value();
  }
  const std::filesystem::path parent = std::filesystem::path(target).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return;
  }
  auto text = write_config(config);
  if (!text.ok())
    return;
  // A file that the next start cannot read would lock the user out until it is mended by hand;
  // the old file, which still reads, stays instead.
  if (Status checked = check_reads_back(config, text.value()); !checked.ok()) {
    write_diagnostic_line(fmt::format("[config] {} was not rewritten: {}", target,
                                      checked.error().get_if<CoreError::Config>()->text));
    return;
  }
  (void)replace_file_contents(target, text.value());
}

}  // namespace

Result<Config> load_config(std::optional<std::string> path, SecretStore& store) {
  std::string file;
  if (path) {
    file = std::move(*path);
  } else {
    auto fallback = default_config_path();
    if (!fallback.ok())
      return std::move(fallback).error();
    file = std::move(fallback.value());
  }

  if (!file_exists(file)) {
    return config_error(
        fmt::format("Config file not found: {}. Copy config.example.toml to {}", file, file));
  }
  auto text = read_text_file(file);
  if (!text.ok()) {
    return config_error(
        fmt::format("Failed to read {}: {}", file, text.error().get_if<CoreError::Config>()->text));
  }
  auto parsed = parse_config(text.value());
  if (!parsed.ok()) {
    return config_error(fmt::format("Failed to parse {}: {}", file,
                                    parsed.error().get_if<CoreError::Config>()->text));
  }

  Config config = std::move(parsed.value());
  std::optional<std::string> username = std::exchange(config.broker.username, std::nullopt);
  std::optional<std::string> password = std::exchange(config.broker.password, std::nullopt);
  if (username && password && !username->empty() && !password->empty()) {
    move_login_to_store(file, *username, *password, config, store);
  }
  return config;
}

Result<Config> load_config(std::optional<std::string> path) {
  return load_config(std::move(path), platform::platform_secret_store());
}

}  // namespace tidedesk
