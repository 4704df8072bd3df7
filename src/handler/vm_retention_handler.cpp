/*
 * Sets how many days a named time-series bucket keeps its data.
 */
#include "handler/vm_handler.h"

namespace vantrel::handler {

Outcome VmHandler::HandleSetRetention(model::RetentionRequest req) {
    if (auto st = vmService_.SetRetention(req.bucket_name, req.days); !st) return Fail(st.error());
    return Done();
}

}  // namespace vantrel::handler
