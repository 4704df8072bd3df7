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

private:
    [[maybe_unused]] service::NetworkService& networkSvc_;
};

}  // namespace vantrel::handler
