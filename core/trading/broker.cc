#include "core/trading/broker.h"

#include "core/base/output.h"

namespace tidedesk {

Result<StreamHandles> StreamStarter::operator()() {
  if (!impl_)
    internal_failure("the update stream was started twice");
  // Release what the starter holds once it has run, whatever the outcome.
  std::unique_ptr<Concept> impl = std::move(impl_);
  return impl->start();
}

}  // namespace tidedesk
