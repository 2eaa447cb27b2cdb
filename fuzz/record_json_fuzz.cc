// Reads arbitrary bytes as record text and as a generic value; a record read from text must
// equal the one read from the same document's generic value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/trading/epoch_time.h"
#include "core/trading/order_json.h"
#include "core/trading/record_json.h"

namespace {

template <class R>
void check_record(std::string_view text, const nlohmann::json& generic) {
  tidedesk::Result<R> from_text = tidedesk::read_record_text<R>(text);
  if (generic.is_discarded()) {
    if (from_text.ok())
      std::abort();  // Text that is not JSON cannot give a record.
    return;
  }
  tidedesk::Result<R> from_value = tidedesk::read_record<R>(generic);
  if (from_text.ok() && (!from_value.ok() || !(from_text.value() == from_value.value()))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json generic = nlohmann::json::parse(text, nullptr, false);
  check_record<tidedesk::Instrument>(text, generic);
  check_record<tidedesk::Position>(text, generic);
  check_record<tidedesk::Order>(text, generic);
  check_record<tidedesk::AccountMetrics>(text, generic);
  if (!generic.is_discarded()) {
    tidedesk::Result<tidedesk::Order> order = tidedesk::read_order(generic);
    if (order.ok())
      (void)tidedesk::write_order_json(order.value());
    (void)tidedesk::optional_string_or_number(generic);
  }
  if (size >= sizeof(std::int64_t)) {
    std::int64_t ms;
    std::memcpy(&ms, data, sizeof ms);
    (void)tidedesk::format_epoch_ms_utc(ms);
  }
  return 0;
}
