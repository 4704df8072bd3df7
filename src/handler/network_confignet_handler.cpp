/*
 * Hands a guest's network configuration to the network service and answers with the outcome.
 */
#include "handler/network_handler.h"

namespace vantrel::handler {

Outcome NetworkHandler::ConfigVmNetwork(model::ConfigIpsReq req) {
    if (auto st = networkSvc_.UpdateVmNetwork(req); !st) return Fail(st.error());
    return Done();
}

}  // namespace vantrel::handler
