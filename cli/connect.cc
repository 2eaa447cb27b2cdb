/*
 * Picks the connector from the configured broker type; a value outside the enum gets a config
 * error instead of a session.
 */
#include "cli/connect.h"

#include "core/dxtrade/auth.h"
#include "core/ibkr/connector.h"

namespace tidedesk::cli {

Result<BrokerSession> connect_broker(const Config& config) {
  switch (config.broker.broker_type) {
    case BrokerType::Ibkr:
      return ibkr::connect_ibkr(config);
    case BrokerType::DxTrade:
      return dxtrade::connect_dxtrade(config);
  }
  return config_error("unknown broker type");
}

}  // namespace tidedesk::cli
