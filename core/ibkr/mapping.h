#pragma once

#include <string>
#include <string_view>

#include "core/records.h"

namespace tidedesk::ibkr {

// TWS data into the broker-neutral records. The conversions here are pure; the requests that
// gather TWS answers through the shared client follow further below.

// A managed-account code as an Account: id and account_code are the code, currency "USD", and
// paper_money true exactly when the code begins with "DU".
Account account_from_code(std::string_view code);

// A TWS order-status text as the broker-neutral status: PENDING, WORKING, FILLED, CANCELLED,
// REJECTED, or the text upper-cased when it is none of the known ones.
std::string status_from_ib(std::string_view status);

// A TWS order type as the broker-neutral type: MKT, LMT, STP and "STP LMT" become MARKET,
// LIMIT, STOP and STOP_LIMIT; any other text is kept.
std::string order_type_from_ib(std::string_view order_type);

// A TWS time in force as the broker-neutral one: GTC, IOC and GTD are kept, everything else is
// DAY.
std::string tif_from_ib(std::string_view tif);

// A TWS security-type code as the instrument type text ("Stock", "Option", ...); an unknown code
// gives Other("CODE").
std::string security_type_text(std::string_view sec_type);

}  // namespace tidedesk::ibkr
