#pragma once
// Handlers of the "/network" routes. The methods are implemented per
// concern: network_flow_handler.cpp (flows, meters, NICs, migrated flows),
// network_secgroup_handler.cpp (security groups).

#include "handler/http_types.h"
#include "service/network_service.h"

namespace vantrel::handler {

class NetworkHandler {
public:
    explicit NetworkHandler(service::NetworkService& networkSvc) : networkSvc_(networkSvc) {}

    // POST /network/flow/add (AddFlowRequest) and /network/flow/del
    // (DelFlowRequest): one NIC's entries installed, all of a guest's
    // entries on one switch removed; data {} on success.
    Reply AddVmFlow(const Request& req);
    Reply DelVmFlow(const Request& req);

private:
    [[maybe_unused]] service::NetworkService& networkSvc_;
};

}  // namespace vantrel::handler
