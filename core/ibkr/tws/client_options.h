#pragma once

// The time limits and size bounds of a TWS client: what its waits and the answers it gathers
// may take, whatever the server sends.

#include <chrono>
#include <cstddef>

namespace tidedesk::ibkr::tws {

// Time constants of the client; tests shorten them.
struct ClientOptions {
  // Longest wait for the TCP connection to each resolved address.
  std::chrono::milliseconds connect_timeout{10000};
  // Longest wait for the server's version after the handshake, and for NEXT_VALID_ID after
  // START_API.
  std::chrono::milliseconds handshake_timeout{10000};
  // Longest wait for the next message of a request's answer (managed accounts, positions, open
  // orders, account summary, contract details, matching symbols, cancel): an idle limit, so an
  // answer that keeps arriving is never cut. The P&L and order-update streams have none, since
  // they may stay quiet for hours.
  std::chrono::milliseconds answer_timeout{30000};
  // Longest time the whole answer of such a request may take, counted from the request (its
  // tries after a reset included), so that a server that keeps each message within the idle
  // limit still cannot hold a request for longer. A real answer of the largest size comes in
  // seconds.
  std::chrono::milliseconds answer_deadline{60000};
  // After a reset: how many times to connect again, and the pause before each attempt.
  int reconnect_attempts = 3;
  std::chrono::milliseconds reconnect_delay{200};
};

// Bounds on what the server's answers may take, whatever it sends. Past one, the answer ends
// with a TooLarge error.
// Accounts kept from one MANAGED_ACCTS message (empty names are not counted).
inline constexpr std::size_t kMaxManagedAccounts = 10000;
// Messages in one request's answer, and the bytes of their bodies: together they keep the
// records built from one answer well below 200 MB.
inline constexpr std::size_t kMaxAnswerRows = 100000;
inline constexpr std::size_t kMaxAnswerBytes = 32 * 1024 * 1024;
// Messages that the router has queued for one subscription and its owner has not read yet,
// counted as their records' size plus their bodies' bytes (one message is always taken). A
// request's owner reads its answer to the end, so the router waits for it when the queue is
// full (and the reader, and TCP, wait in turn). The open-ended streams may go unread for the
// whole run, so there a full queue ends the stream instead of stalling every request.
inline constexpr std::size_t kMaxWaitingBytes = 16 * 1024 * 1024;

}  // namespace tidedesk::ibkr::tws
