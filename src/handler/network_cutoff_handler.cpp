/*
 * Cuts a guest off the network, restores it, and takes in flow records sent by another host. The
 * name or body is checked first, so the network service is not called with an empty name or an
 * unreadable body.
 */
#include "handler/network_handler.h"
#include "model/migrated_flows.h"

namespace vantrel::handler {

namespace {

constexpr const char* kNoName = "参数不能为空";

Outcome fromStatus(const Status& st) {
    if (!st) return Fail(st.error());
    return Done();
}

}  // namespace

Outcome NetworkHandler::DisconnectNetwork(const Request& req) {
    const std::string name = req.Query("kvm_name");
    if (name.empty()) return Fail(kNoName, ErrorKind::Invalid);
    return fromStatus(networkSvc_.DisconnectVmNetwork(name));
}

Outcome NetworkHandler::ReconnectNetwork(const Request& req) {
    const std::string name = req.Query("kvm_name");
    if (name.empty()) return Fail(kNoName, ErrorKind::Invalid);
    return fromStatus(networkSvc_.ReconnectVmNetwork(name));
}

Outcome NetworkHandler::ReceiveMigratedFlows(const Request& req) {
    // The raw body is parsed here instead of being bound to a request type by the route.
    auto flows = model::ParseMigratedFlows(req.body);
    if (!flows) return Fail(flows.error());
    return fromStatus(networkSvc_.ProcessMigratedFlows(*flows));
}

}  // namespace vantrel::handler
