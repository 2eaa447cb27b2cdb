#include "core/trading/broker.h"

#include "core/base/output.h"

namespace tidedesk {

bool send_update(const Sender<StateUpdate>& sender, StateUpdate update) {
  return for_each_update_part(std::move(update), kUpdatePartRecords,
                              [&](StateUpdate part) { return sender.send(std::move(part)); });
}

Result<StreamHandles> StreamStarter::operator()() {
  if (!impl_)
    internal_failure("the update stream was started twice");
  // Release what the starter holds once it has run, whatever the outcome.
  std::unique_ptr<Concept> impl = std::move(impl_);
  return impl->start();
}

}  // namespace tidedesk
