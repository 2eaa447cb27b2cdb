#include "cli/connect.h"

namespace tidedesk::cli {

Result<BrokerSession> connect_broker(const Config& config) {
  switch (config.broker.broker_type) {
    case BrokerType::Ibkr:
      // TODO: call the Interactive Brokers connect once that connector lands.
      return config_error("Interactive Brokers connector not available yet");
    case BrokerType::DxTrade:
      // TODO: call the DXtrade connect once that connector lands.
      return config_error("DXtrade connector not available yet");
  }
  return config_error("unknown broker type");
}

}  // namespace tidedesk::cli
