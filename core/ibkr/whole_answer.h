#pragma once

// Gathering one TWS answer whole. When the connection is reset in the middle of an answer, the
// client repairs it, but the rows that came before the reset are only the start of the answer:
// the request is sent again on the repaired connection and gathered from the start, so that a
// cut answer is never taken for the whole one.

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "core/ibkr/tws/client.h"

namespace tidedesk::ibkr {

// Tries in all for an answer that resets keep cutting: the first and 3 more, as for the managed
// accounts.
inline constexpr int kAnswerAttempts = 4;

// The error for an answer that could not be gathered whole after `tries` tries, the last of
// which ended with `last`: "TWS did not complete the positions answer: {}".
tws::TwsError cut_answer_error(std::string_view name, int tries, const tws::TwsError& last);

struct GatherOutcome {
  // False when the first request could not be sent (for another reason than a reset being
  // repaired); `error` then says why. Callers keep their own rule for that case.
  bool sent = true;
  // Set when the answer is not whole: a bound of the client, or a cut that tries did not mend.
  std::optional<tws::TwsError> error;
};

// Sends a request with `ask` (a function giving tws::TwsResult<tws::Subscription<T>>) and hands
// every item of its answer to `take`. An answer cut by a reset is asked for again, after
// `restart` has dropped what the cut try gave, at most kAnswerAttempts tries in all and within
// the whole-answer limit of the first try; an answer cut by the end of the connection fails.
// An error for the request from TWS itself ends the answer where it stands, as before. `name`
// is the request's name in error texts ("positions").
template <class Ask, class Take, class Restart>
GatherOutcome gather_whole(std::string_view name, Ask ask, Take take, Restart restart) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (int tries = 1;; ++tries) {
    std::optional<tws::TwsError> why;
    {
      auto stream = ask();
      if (!stream.ok()) {
        if (tries == 1 && stream.error().kind != tws::ErrorKind::ConnectionReset)
          return {false, stream.error()};
        why = stream.error();
      } else {
        if (deadline)
          stream->limit_until(*deadline);
        else
          deadline = stream->deadline();
        while (auto item = stream->next())
          take(std::move(*item));
        why = stream->error();
      }
      // The stream of a cut try is released (and its request cancelled) before the next try.
    }
    if (!why || why->kind == tws::ErrorKind::Server || why->kind == tws::ErrorKind::Protocol)
      return {};
    if (tws::is_bound_error(*why))
      return {true, std::move(why)};
    if (why->kind != tws::ErrorKind::ConnectionReset || tries == kAnswerAttempts)
      return {true, cut_answer_error(name, tries, *why)};
    restart();
  }
}

}  // namespace tidedesk::ibkr
