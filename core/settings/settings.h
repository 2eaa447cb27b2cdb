#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace tidedesk {

// The settings of the program, read once at start from one TOML file and only read afterwards.
// Every record is a plain value that owns its texts and lists. Keys in the file are the field
// names below, matched exactly; keys that no record declares are ignored.

// The broker to connect to. In the file: "dxtrade" (the default) or "ibkr", lower case.
enum class BrokerType { DxTrade, Ibkr };

// The file text of a broker type: "dxtrade" or "ibkr".
std::string_view broker_type_name(BrokerType type);

// The table `broker`.
struct BrokerConfig {
  BrokerType broker_type = BrokerType::DxTrade;
  // Required in the file for both brokers; shown in "Connecting to {}..." and used by DXtrade.
  std::string base_url;
  // TWS / IB Gateway "host:port"; the connector falls back to its own default when absent.
  std::optional<std::string> gateway_address;
  // TWS API client id; the connector falls back to its own default when absent.
  std::optional<std::int32_t> client_id;
  // The DXtrade login as found in the file. load_config always clears both before it returns
  // (they move into the credential store), so connectors never see them.
  std::optional<std::string> username;
  std::optional<std::string> password;

  bool operator==(const BrokerConfig&) const = default;
};

// The table `account`.
struct AccountConfig {
  std::optional<std::string> id;  // the account to select
  bool allow_live = false;        // true lifts the live-account guard

  bool operator==(const AccountConfig&) const = default;
};

// The table `tui`: read, validated and written back, used by no command.
struct TuiConfig {
  std::uint64_t refresh_ms = 100;
  std::optional<std::string> debug_log;

  bool operator==(const TuiConfig&) const = default;
};

// One entry of `hotkeys`: read, validated and written back, used by no command.
struct HotkeyBinding {
  std::string key;
  std::string action;
  std::optional<double> quantity;
  std::optional<double> price_offset;

  bool operator==(const HotkeyBinding&) const = default;
};

// The six bindings used when the file has no `hotkeys` key.
std::vector<HotkeyBinding> default_hotkeys();

// The whole file.
struct Config {
  BrokerConfig broker;
  AccountConfig account;
  TuiConfig tui;
  std::vector<HotkeyBinding> hotkeys = default_hotkeys();
  std::optional<std::string> theme;

  bool operator==(const Config&) const = default;
};

// The platform's path separator: '\\' on Windows, '/' elsewhere.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// The default settings path: the environment variable APPDATA joined with "tidedesk" and
// "config.toml". Fails with CoreError::Config "Cannot determine APPDATA directory" when APPDATA is
// unset or not valid UTF-8.
Result<std::string> default_config_path();

// The path rule behind default_config_path, for a given APPDATA value (null when unset) and
// separator: one separator between the parts, none added after a value that already ends with
// one; an empty value gives a relative path.
Result<std::string> config_path_from_appdata(const char* appdata, char separator = kPathSeparator);

// Reads TOML text into a Config. On failure the error is CoreError::Config whose text is the
// reader's error: for a failure with a position, "TOML parse error at line {}, column {}", the
// offending line drawn with carets under the span, then the reason and a line end. Login values
// found in the file stay in the record (load_config takes them out).
Result<Config> parse_config(std::string_view text);

// The TOML text of a Config in the layout of the rewrite: root lines (an empty `hotkeys`,
// `theme`), then [broker], [account], [tui] and one [[hotkeys]] per binding; keys in declaration
// order, absent optional values left out, defaults written out. The login is never written.
// Fails only for a value that TOML cannot hold (a refresh_ms beyond the signed 64-bit range).
Result<std::string> write_config(const Config& config);

// Whether `text` reads back as `config` without its login (a NaN matching a NaN). Fails with
// CoreError::Config "the new text does not read back" or "the new text reads back as other
// settings". The rewrite checks its text this way before it replaces the file.
Status check_reads_back(const Config& config, std::string_view text);

class SecretStore;

// Loads the settings from `path` (unchanged) or, when absent, from default_config_path. Errors
// are CoreError::Config: "Config file not found: {}. Copy config.example.toml to {}", "Failed to
// read {}: {}", "Failed to parse {}: {}", or that of default_config_path.
//
// When the file holds both `username` and `password` and neither is empty, they are moved into
// the credential store (`username` first) and the file is rewritten without them. That move is
// silent and best effort: a failure stops it, the file keeps the login, and loading still
// succeeds. The returned record never holds a login. The new text must read back as the same
// settings, or the file is left alone and a "[config]" line on standard error says why. Call
// once, on the main thread.
Result<Config> load_config(std::optional<std::string> path);

// The same with the credential store given (tests use an in-memory one). `store` must outlive
// the call.
Result<Config> load_config(std::optional<std::string> path, SecretStore& store);

}  // namespace tidedesk
