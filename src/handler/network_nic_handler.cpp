/*
 * Adds or removes a guest's NIC within the request. Both take the guest's whole target
 * configuration, so a removal describes what stays, not what goes.
 */
#include "handler/network_handler.h"

namespace vantrel::handler {

Outcome NetworkHandler::AddNic(model::ConfigIpsReq req) {
    if (auto st = networkSvc_.AddNicAndApplyNetwork(req); !st) return Fail(st.error());
    return Done();
}

Outcome NetworkHandler::RemoveNic(model::ConfigIpsReq req) {
    if (auto st = networkSvc_.RemoveNicAndApplyNetwork(req); !st) return Fail(st.error());
    return Done();
}

}  // namespace vantrel::handler
