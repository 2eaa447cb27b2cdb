#include "cli/connect.h"

#include "core/dxtrade/auth.h"

namespace tidedesk::cli {

Result<BrokerSession> connect_broker(const Config& config) {
  switch (config.broker.broker_type) {
    case BrokerType::Ibkr:
      // TODO: call the Interactive Brokers connect once that connector lands.
      return config_error("Interactive Brokers connector not available yet");
    case BrokerType::DxTrade:
      return dxtrade::connect_dxtrade(config);
  }
  return config_error("unknown broker type");
}

}  // namespace tidedesk::cli
