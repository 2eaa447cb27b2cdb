// Reading TOML text into a Config: the tables and their keys, each value's kind, and the
// failures drawn under the offending part of the file.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/base/value_forms.h"
#include "core/settings/settings.h"
#include "core/settings/settings_drawing.h"
#include "core/settings/settings_scan.h"
#include "core/settings/settings_value_text.h"

namespace tidedesk {
namespace {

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
    return secret ? "string" : "string " + quoted_form(cut_for_reason(s->get()));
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

// Deeper nesting is refused before the TOML reader, whose recursion it could take past the stack.
constexpr std::size_t kMaxSettingsDepth = 128;

SettingsPosition position_from(const toml::source_position& p) {
  return {std::max<std::size_t>(p.line, 1), std::max<std::size_t>(p.column, 1)};
}

}  // namespace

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

}  // namespace tidedesk
