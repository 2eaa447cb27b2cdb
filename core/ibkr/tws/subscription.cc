/*
 * Builds the texts of the errors that end a subscription's queue: no answer in time, an incomplete
 * answer, too many rows or bytes, or too much waiting unread. Each names the request or stream and
 * the limit it passed.
 */
#include "core/ibkr/tws/subscription.h"

#include <fmt/format.h>

namespace tidedesk::ibkr::tws::detail {

namespace {

// Whole seconds print in seconds, anything else in milliseconds: 5000 gives "5 s", 1500 gives
// "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0)
    return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

TwsError no_answer_error(std::string_view what, std::chrono::milliseconds idle_limit) {
  return {ErrorKind::NoAnswer, fmt::format("TWS sent no answer to the {} request within {}", what,
                                           duration_text(idle_limit))};
}
TwsError incomplete_answer_error(std::string_view what, std::chrono::milliseconds whole_limit) {
  return {ErrorKind::NoAnswer, fmt::format("TWS did not complete the {} answer within {}", what,
                                           duration_text(whole_limit))};
}
TwsError too_many_rows_error(std::string_view what) {
  return {ErrorKind::TooLarge, fmt::format("TWS sent more than {} rows in answer to the {} request",
                                           kMaxAnswerRows, what)};
}
TwsError too_many_bytes_error(std::string_view what) {
  // The byte limit prints in whole MiB; integer division drops any remainder.
  return {ErrorKind::TooLarge, fmt::format("TWS sent more than {} MiB in answer to the {} request",
                                           kMaxAnswerBytes / (1024 * 1024), what)};
}
TwsError unread_error(std::string_view what) {
  return {ErrorKind::TooLarge,
          fmt::format("more than {} MiB of TWS messages for the {} stream were waiting unread",
                      kMaxWaitingBytes / (1024 * 1024), what)};
}

}  // namespace tidedesk::ibkr::tws::detail
