#pragma once
// Route installation and request dispatch: guard, handler, recovery.

#include <memory>
#include <optional>

#include "handler/backup_handler.h"
#include "handler/general_handler.h"
#include "handler/guest_ops_handler.h"
#include "handler/image_handler.h"
#include "handler/network_handler.h"
#include "handler/node_handler.h"
#include "handler/snapshot_handler.h"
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
    service::SGManager* secgroup = nullptr;  // security-group routes under "/network"
    service::VmService* vm = nullptr;
    service::NodeService* node = nullptr;          // "/node": the host (figures, inventory, upgrade, uplink bridges)
    service::SnapshotService* snapshot = nullptr;  // snapshot routes under "/vm/snapshot"
    service::ImageService* image = nullptr;        // image store routes under "/node"
    service::GuestOpsService* guestOps = nullptr;  // password, reinstall, rescue under "/vm"
    service::BackupService* backup = nullptr;      // disk backup and restore under "/vm"
};

// Owns the handler objects and the route table.
class Engine {
public:
    Engine(auth::AuthManager& auth) : auth_(auth) {}

    RouteTable& table() { return table_; }

    // The two halves of a request's way through the router, so that the
    // front can refuse a request before it reads the body.
    struct Admission {
        const Route* route = nullptr;           // set when the request may go on
        std::optional<handler::Reply> refusal;  // 404, or the guard's reply
        bool guardRefused = false;              // the guard's: the connection closes after it
    };
    // Finds the route for the request's method and path (filling its path
    // parameters) and runs the route's guard. Needs no body.
    Admission Admit(handler::Request& req) const;
    // Runs the handler of an admitted route; an exception escaping it gets
    // HTTP 500 with an empty body.
    handler::Reply Run(const Route& route, const handler::Request& req) const;
    // Both: a path or method that is not in the table gets 404.
    handler::Reply Dispatch(handler::Request& req) const;
    // Whether Admit may block (the first caller's binding writes the
    // credential file): the front then admits on the handler pool.
    bool AdmitMayBlock() const;
    // The bound platform address; empty while none is bound.
    std::string PlatformAddress() const;

    std::unique_ptr<handler::GeneralHandler> general;
    std::unique_ptr<handler::NetworkHandler> network;
    std::unique_ptr<handler::VmHandler> vm;
    std::unique_ptr<handler::NodeHandler> node;
    std::unique_ptr<handler::SnapshotHandler> snapshot;
    std::unique_ptr<handler::ImageHandler> image;
    std::unique_ptr<handler::GuestOpsHandler> guestOps;
    std::unique_ptr<handler::BackupHandler> backup;

private:
    auth::AuthManager& auth_;
    RouteTable table_;
};

// Builds the engine with the route table: VM routes, general routes, network
// routes, node routes under "/api/v1".
std::unique_ptr<Engine> InitRouter(auth::AuthManager& auth, const Services& services);

}  // namespace vantrel::router
