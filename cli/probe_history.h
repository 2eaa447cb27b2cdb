#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/trading/broker.h"

namespace tidedesk::cli {

// How long the probe listens for pushed orders after the history request.
inline constexpr std::chrono::seconds PROBE_LISTEN_WINDOW{10};

// The history request's window: from 00:00 New York time on the local calendar date to now.
struct HistoryWindow {
  std::int64_t from_ms = 0;  // Unix epoch milliseconds of that New York midnight
  std::int64_t to_ms = 0;    // Unix epoch milliseconds of now, truncated
  std::string from_text;     // "2026-12-15 00:00:00 EST": New York date, time and abbreviation
  std::string to_text;       // "2026-12-15 07:09:37.123 +02:00": local date, time and offset

  bool operator==(const HistoryWindow&) const = default;
};

// The window for `now` seen in the time zone `local_zone` (an IANA name). Absent when the New
// York midnight of that local date does not exist or exists twice, or a zone is unknown.
std::optional<HistoryWindow> history_window(std::chrono::system_clock::time_point now,
                                            std::string_view local_zone);

// The machine's time zone: the TZ variable when set (a leading ':' dropped; empty or unknown
// means UTC, as the C library reads it), else the system's zone.
std::string local_zone_name();

// The command probe-history: prints the orders of the connect's synchronisation, starts the
// stream, asks for the order history of the window and prints every ORDERS batch that arrives
// within `listen_window`. Takes the session over and releases it. Returns the exit code: 0, or 1
// when the stream cannot start or the request fails. A window that cannot be computed is an
// internal failure ("failed to compute midnight ET").
int probe_history(BrokerSession session,
                  std::chrono::milliseconds listen_window = PROBE_LISTEN_WINDOW);

}  // namespace tidedesk::cli
