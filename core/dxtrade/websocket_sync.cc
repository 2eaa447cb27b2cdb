/*
 * Builds the handshake for the account push stream from a base URL and a cookie, opens the stream,
 * and reads the first pushes until a deadline, applying each message's state updates to a fresh
 * account state. connect_websocket drives the whole flow. build_request checks the URL and the
 * headers, and the connection opens with the handshake limit. A read loop then splits each text
 * frame into messages, lets the tracking-id rule see them, and applies them through
 * apply_message_updates with one reused update list. The deadline starts at the limit and moves to
 * now plus the tail once a frame brings the first accounts message.
 */
#include "core/dxtrade/websocket_sync.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/dxtrade/frames.h"
#include "core/dxtrade/http_session.h"
#include "core/dxtrade/push_updates.h"

namespace tidedesk::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;

// The {} takes the tracking id, and websocket_url always fills it with "0".
constexpr std::string_view kConnectorQuery =
    "/client/connector?X-Atmosphere-tracking-id={}&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
    "&sessionState=dx-new&guest-mode=false";

CoreError build_error(std::string_view detail) {
  return websocket_error(fmt::format("Failed to build WS request: {}", detail));
}

// The handshake request, or why it cannot be sent.
Result<platform::WsRequest> build_request(const std::string& base_url,
                                          const std::string& cookie_text) {
  platform::WsRequest request{websocket_url(base_url),
                              {{"Host", websocket_host(base_url)},
                               {"Cookie", cookie_text},
                               {"Origin", base_url},
                               {"Connection", "Upgrade"},
                               {"Upgrade", "websocket"},
                               {"Sec-WebSocket-Version", "13"},
                               {"Sec-WebSocket-Key", ""}}};
  auto url = platform::parse_ws_url(request.url);
  if (!url.ok()) {
    const auto* text = url.error().get_if<CoreError::WebSocket>();
    // The WebSocket variant's bare text is taken because its message() already starts with
    // "WebSocket error: ", a prefix that the wrapping error produced by build_error carries too.
    return build_error(text != nullptr ? text->text : url.error().message());
  }
  // A value holding a line break, such as a cookie with "\r\n", is refused here, before any
  // connection is tried, so the server never sees a handshake.
  for (const auto& [name, value] : request.headers) {
    if (!platform::is_valid_header_value(value)) {
      return build_error(fmt::format("invalid value for header {}", name));
    }
  }
  return request;
}

}  // namespace

std::string websocket_url(std::string_view base_url) {
  std::string ws_base(base_url);
  // Only the scheme changes: an "http://" further on (in a path) is part of the address.
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"https://", "wss://"},
                          {"http://", "ws://"}}) {
    if (starts_with_scheme(ws_base, from)) {
      ws_base.replace(0, from.size(), to);
      break;
    }
  }
  return ws_base + fmt::format(fmt::runtime(kConnectorQuery), "0");
}

std::string websocket_host(std::string_view base_url) {
  std::string_view rest = base_url;
  if (auto sep = rest.find("://"); sep != std::string_view::npos)
    rest = rest.substr(sep + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

void set_read_timeout_secs(platform::WebSocketConnection& connection, std::uint64_t seconds) {
  if (seconds == 0)
    return;
  connection.set_read_timeout(std::chrono::seconds(seconds));
}

void apply_frame_updates(AccountState& state, WsMessage message) {
  std::vector<StateUpdate> updates;
  apply_message_updates(state, std::move(message), updates);
}

void apply_message_updates(AccountState& state, WsMessage message,
                           std::vector<StateUpdate>& updates) {
  // Cleared first so that updates left in the caller's list are not applied to this state, and
  // cleared again after so the list comes back empty with its capacity kept.
  updates.clear();
  append_message_updates(std::move(message), updates);
  for (StateUpdate& update : updates)
    state.apply(std::move(update));
  updates.clear();
}

Result<SyncedStream> connect_websocket(const std::string& base_url, const std::string& cookie_text,
                                       const SyncTimes& times) {
  auto request = build_request(base_url, cookie_text);
  if (!request.ok())
    return request.error();
  request.value().handshake_timeout = times.handshake;
  auto connection = platform::WebSocketConnection::connect(request.value());
  if (!connection.ok())
    return connection.error();

  // connection_status is set only after the reads, so it reads "Connected" even when a close ended
  // them early.
  SyncedStream out{AccountState{}, "", std::move(connection).value()};
  out.connection->set_read_timeout(times.read_timeout);
  // The deadline is checked before each read, not during one, so a read blocked until its time-out
  // can end past it.
  auto deadline = Clock::now() + times.limit;
  TrackingIdRule tracking;
  SplitFrame split;
  std::vector<StateUpdate> updates;
  while (Clock::now() <= deadline) {
    auto frame = out.connection->read();
    if (!frame.ok()) {
      // A time-out only returns to the deadline check, so a quiet server ends the sync at the
      // limit rather than failing it.
      if (platform::is_read_timeout(frame.error()))
        continue;
      // A broken frame (masked, bad UTF-8, a bad close) is the server's fault: name it, rather
      // than go on with a half-read state that the live-account guard would misreport.
      if (frame.error().is<CoreError::WebSocket>())
        return frame.error();
      // Other read errors, such as a reset or a TLS failure, end the reads and keep what was
      // applied so far.
      break;
    }
    if (frame->kind == platform::WsFrame::Kind::Close)
      break;
    // Binary and control frames carry no pushes and are skipped.
    if (frame->kind != platform::WsFrame::Kind::Text)
      continue;
    split_frame_into(frame->payload, split, frame->payload.capacity() - frame->payload.size());
    // take must see the frame's messages before the loop below moves them into the state.
    const bool first_accounts = tracking.take(split);
    for (WsMessage& message : split.messages)
      apply_message_updates(out.state, std::move(message), updates);
    if (first_accounts)
      deadline = Clock::now() + times.tail;
  }
  out.tracking_id = std::move(tracking.kept);
  out.state.connection_status = "Connected";
  return out;
}

}  // namespace tidedesk::dxtrade
