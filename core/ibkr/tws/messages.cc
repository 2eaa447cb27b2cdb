#include "core/ibkr/tws/messages.h"

#include <array>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/ibkr/tws/field_io.h"

namespace tidedesk::ibkr::tws {

namespace {

// Incoming and Outgoing are read and written by the same code: each alternative but the last
// (OtherMessage, OtherRequest) names its id and wire name, so the variant is the one list of
// messages. `kWhat` is the word for one of them in error texts.
template <class Variant>
inline constexpr std::string_view kWhat = std::is_same_v<Variant, Incoming> ? "message" : "request";

template <class Variant>
inline constexpr std::size_t kKnown = std::variant_size_v<Variant> - 1;

// Every message of a family list is in the set of its direction (by the type of its id): one
// left out of Incoming or Outgoing would have layouts that nothing reads or writes.
template <class M, class Variant>
inline constexpr bool kIsAlternative = false;
template <class M, class... T>
inline constexpr bool kIsAlternative<M, std::variant<T...>> = (std::is_same_v<M, T> || ...);
template <class M>
using SetOf = std::conditional_t<std::is_same_v<std::remove_cv_t<decltype(M::kId)>, InMsg>,
                                 Incoming, Outgoing>;
#define TIDEDESK_TWS_CHECK_IN_ITS_SET(M)     \
  static_assert(kIsAlternative<M, SetOf<M>>, \
                #M " is in a family list but not in Incoming or Outgoing, as its id says");
TIDEDESK_TWS_ACCOUNT_MESSAGES(TIDEDESK_TWS_CHECK_IN_ITS_SET)
TIDEDESK_TWS_CONTRACT_MESSAGES(TIDEDESK_TWS_CHECK_IN_ITS_SET)
TIDEDESK_TWS_ORDER_MESSAGES(TIDEDESK_TWS_CHECK_IN_ITS_SET)
TIDEDESK_TWS_SESSION_MESSAGES(TIDEDESK_TWS_CHECK_IN_ITS_SET)
#undef TIDEDESK_TWS_CHECK_IN_ITS_SET

// Every message id is below this; an id past it is a message this client does not read.
inline constexpr int32_t kIdLimit = 128;

template <class Variant>
using Reader = void (*)(FieldIn&, Variant&, int);

// Builds the message of alternative I in place inside `out` and reads its fields into it.
template <class Variant, std::size_t I>
void read_in_place(FieldIn& in, Variant& out, int server_version) {
  layout(in, out.template emplace<I>(), server_version);
}

// The reader of each known id, found by one index instead of a search.
template <class Variant>
constexpr std::array<Reader<Variant>, kIdLimit> make_readers() {
  std::array<Reader<Variant>, kIdLimit> readers{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((readers[static_cast<std::size_t>(std::variant_alternative_t<I, Variant>::kId)] =
          &read_in_place<Variant, I>),
     ...);
  }
  (std::make_index_sequence<kKnown<Variant>>{});
  return readers;
}

template <class Variant>
inline constexpr auto kReaders = make_readers<Variant>();

template <class Variant>
std::string_view message_name(const Variant& message) {
  return std::visit(
      [](const auto& m) -> std::string_view {
        using M = std::decay_t<decltype(m)>;
        if constexpr (requires { M::kName; })
          return M::kName;
        else
          return "OTHER";
      },
      message);
}

template <class Variant>
TwsResult<Variant> decode_message(std::string_view body, int server_version) {
  constexpr std::string_view what = kWhat<Variant>;
  // One result, returned as it stands: the record is built in its final place.
  TwsResult<Variant> result(std::in_place);
  FieldIn in(body);
  int32_t id = in.reader().integer();
  if (!in.ok()) {
    result = protocol_error(fmt::format("unreadable {} id: {}", what, *in.reader().problem()));
    return result;
  }
  Reader<Variant> read = id >= 0 && id < kIdLimit ? kReaders<Variant>[id] : nullptr;
  if (read == nullptr) {
    result->template emplace<kKnown<Variant>>(
        std::variant_alternative_t<kKnown<Variant>, Variant>{id});
    return result;
  }
  read(in, *result, server_version);
  if (!in.ok()) {
    result = protocol_error(fmt::format("could not read {} {}: {}", message_name(*result), what,
                                        *in.reader().problem()));
  }
  return result;
}

template <class Variant>
std::string encode_message(const Variant& message, int server_version) {
  if (message.index() == kKnown<Variant>)
    return {};
  // The layouts visit fields by reference in both directions, so they write from a copy.
  Variant copy = message;
  FieldOut out;
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (requires { M::kId; }) {
          auto id = static_cast<int32_t>(M::kId);
          out.integer(id);
          layout(out, m, server_version);
        }
      },
      copy);
  return out.body();
}

}  // namespace

TwsResult<Incoming> decode_incoming(std::string_view body, int server_version) {
  return decode_message<Incoming>(body, server_version);
}

std::string encode_incoming(const Incoming& message, int server_version) {
  return encode_message(message, server_version);
}

std::string encode_outgoing(const Outgoing& request, int server_version) {
  return encode_message(request, server_version);
}

TwsResult<Outgoing> decode_outgoing(std::string_view body, int server_version) {
  return decode_message<Outgoing>(body, server_version);
}

std::string_view incoming_name(const Incoming& message) { return message_name(message); }

std::string_view outgoing_name(const Outgoing& request) { return message_name(request); }

}  // namespace tidedesk::ibkr::tws
