#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tidedesk {

// The kind of an operating-system input/output failure carried by CoreError::Io. The names are
// the ones shown where a kind is printed ("ConnectionReset", "TimedOut", ...).
enum class IoErrorKind {
  Other,
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  UnexpectedEof,
};

// The printed name of an I/O error kind ("ConnectionReset").
std::string_view io_error_kind_name(IoErrorKind kind);

// The one error type of the core library. It is a plain value that owns its payload; the caller
// that reports it prints message() and picks the exit code.
struct CoreError {
  struct Config {
    std::string text;
    bool operator==(const Config&) const = default;
  };
  struct Login {
    std::string text;
    bool operator==(const Login&) const = default;
  };
  struct Http {
    std::string text;
    bool operator==(const Http&) const = default;
  };
  struct WebSocket {
    std::string text;
    bool operator==(const WebSocket&) const = default;
  };
  // A failure of the JSON reader or writer, with that library's own message.
  struct Json {
    std::string message;
    bool operator==(const Json&) const = default;
  };
  // An operating-system I/O failure with its own message and kind.
  struct Io {
    std::string message;
    IoErrorKind kind = IoErrorKind::Other;
    bool operator==(const Io&) const = default;
  };
  // The selected account is not a paper account and live trading is not allowed.
  struct LiveAccountGuard {
    std::string account;
    std::optional<bool> paper_money;
    bool operator==(const LiveAccountGuard&) const = default;
  };

  using Variant = std::variant<Config, Login, Http, WebSocket, Json, Io, LiveAccountGuard>;

  CoreError(Config v) : value(std::move(v)) {}
  CoreError(Login v) : value(std::move(v)) {}
  CoreError(Http v) : value(std::move(v)) {}
  CoreError(WebSocket v) : value(std::move(v)) {}
  CoreError(Json v) : value(std::move(v)) {}
  CoreError(Io v) : value(std::move(v)) {}
  CoreError(LiveAccountGuard v) : value(std::move(v)) {}

  // The one-line message text: the variant's prefix and its detail, no line end.
  std::string message() const;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }

  bool operator==(const CoreError&) const = default;

  Variant value;
};

// Shortcuts for the variants that carry one text.
inline CoreError config_error(std::string text) { return CoreError::Config{std::move(text)}; }
inline CoreError login_error(std::string text) { return CoreError::Login{std::move(text)}; }
inline CoreError http_error(std::string text) { return CoreError::Http{std::move(text)}; }
inline CoreError websocket_error(std::string text) { return CoreError::WebSocket{std::move(text)}; }
inline CoreError io_error(std::string message, IoErrorKind kind = IoErrorKind::Other) {
  return CoreError::Io{std::move(message), kind};
}

// An optional value in its printed form: None, or Some(value).
std::string optional_text(const std::optional<bool>& value);

}  // namespace tidedesk
