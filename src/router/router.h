#pragma once
// Route installation and request dispatch: guard, handler, recovery.

#include <memory>

#include "handler/general_handler.h"
#include "handler/network_handler.h"
#include "handler/vm_handler.h"
#include "router/route_table.h"
#include "service/general_service.h"
#include "utils/auth/auth_manager.h"

namespace vantrel::router {

// The service objects the handlers call. Members are filled as their
// subsystems exist; a null member means its routes are not installed.
struct Services {
    service::GeneralService* general = nullptr;
    service::NetworkService* network = nullptr;
    secgroup::SGManager* secgroup = nullptr;  // security-group routes under "/network"
    service::VmService* vm = nullptr;
};

// Owns the handler objects and the route table.
class Engine {
public:
    Engine(auth::AuthManager& auth) : auth_(auth) {}

    RouteTable& table() { return table_; }

    // Finds the route, runs its guard and its handler. A path or method that
    // is not in the table gets 404; an exception escaping a handler gets
    // HTTP 500 with an empty body.
    handler::Reply Dispatch(handler::Request& req) const;

    std::unique_ptr<handler::GeneralHandler> general;
    std::unique_ptr<handler::NetworkHandler> network;
    std::unique_ptr<handler::VmHandler> vm;

private:
    auth::AuthManager& auth_;
    RouteTable table_;
};

// Builds the engine with the route table: VM routes, general routes, network
// routes, node routes under "/api/v1".
std::unique_ptr<Engine> InitRouter(auth::AuthManager& auth, const Services& services);

}  // namespace vantrel::router
