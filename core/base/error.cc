/*
 * Turns error values into printed text: the name of an I/O error kind, an optional flag in None or
 * Some form, and the one-line message of each CoreError alternative. The message is chosen by
 * visiting the variant with a visitor that has one overload per alternative.
 */
#include "core/base/error.h"

#include <fmt/format.h>

namespace tidedesk {

// Each enumerator has its own case; the return after the switch covers a value outside the
// enumeration, which prints as Other.
std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Other:
      return "Other";
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::ConnectionRefused:
      return "ConnectionRefused";
    case IoErrorKind::ConnectionReset:
      return "ConnectionReset";
    case IoErrorKind::ConnectionAborted:
      return "ConnectionAborted";
    case IoErrorKind::NotConnected:
      return "NotConnected";
    case IoErrorKind::AddrInUse:
      return "AddrInUse";
    case IoErrorKind::BrokenPipe:
      return "BrokenPipe";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
  }
  return "Other";
}

std::string optional_text(const std::optional<bool>& value) {
  if (!value)
    return "None";
  // This is the form quoted in the live-account guard message, e.g. a false flag prints
  // "Some(false)".
  return *value ? "Some(true)" : "Some(false)";
}

namespace {

// std::visit needs an overload for every alternative of CoreError::Variant, so an alternative
// added without a message here fails to compile.
struct MessageOf {
  std::string operator()(const CoreError::Config& e) const { return "config error: " + e.text; }
  std::string operator()(const CoreError::Login& e) const { return "login failed: " + e.text; }
  std::string operator()(const CoreError::Http& e) const { return "HTTP error: " + e.text; }
  std::string operator()(const CoreError::WebSocket& e) const {
    return "WebSocket error: " + e.text;
  }
  std::string operator()(const CoreError::Json& e) const { return "JSON error: " + e.message; }
  std::string operator()(const CoreError::Io& e) const { return "IO error: " + e.message; }
  // Unlike the others this message also says how to get past the guard; an empty paper_money
  // prints as None.
  std::string operator()(const CoreError::LiveAccountGuard& e) const {
    return fmt::format(
        "live account guard: account {} is not a paper account (paperMoney={}). Set allow_live = "
        "true to trade on live accounts.",
        e.account, optional_text(e.paper_money));
  }
};

}  // namespace

std::string CoreError::message() const { return std::visit(MessageOf{}, value); }

}  // namespace tidedesk
