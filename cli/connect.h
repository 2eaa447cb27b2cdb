#pragma once

#include "core/base/result.h"
#include "core/settings/settings.h"
#include "core/trading/broker.h"

namespace tidedesk::cli {

// Connects to the broker that `broker_type` names (DXtrade by default, or Interactive Brokers)
// and returns its session, or the connector's CoreError.
Result<BrokerSession> connect_broker(const Config& config);

}  // namespace tidedesk::cli
