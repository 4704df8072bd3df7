/*
 * Applies bandwidth limits to a guest's network interface and answers with the outcome.
 */
#include "handler/vm_handler.h"

namespace vantrel::handler {

Outcome VmHandler::SetLimit(model::SetInterfaceParameters req) {
    if (auto st = vmService_.SetVmNetworkBandwidth(req); !st) return Fail(st.error());
    return Done();
}

}  // namespace vantrel::handler
