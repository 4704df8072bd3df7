#pragma once
// The node service: the host's own network (uplink bridges on host NICs).

#include <chrono>
#include <string>

#include "core/error.h"
#include "model/node_requests.h"
#include "service/network_service.h"
#include "utils/network/ovs_bridge.h"
#include "utils/network/ovs_tools.h"

namespace vantrel::service {

class NodeService {
public:
    // `switchWait`: how long a new bridge may take to show among the
    // controller's switches before its base entries go in.
    NodeService(NetworkService& netsvc, const utils::OvsTools& ovs, utils::BridgeOptions bridges,
                std::chrono::milliseconds switchWait = std::chrono::seconds(15))
        : netsvc(netsvc), ovs_(ovs), bridges_(std::move(bridges)), switchWait_(switchWait) {}

    // Creates the uplink bridge `BridgeName` with datapath id `Dpid` over the
    // host NIC `NicName`, moves `IPAddress` from the NIC to the bridge, joins
    // it to "Ovs-Br" by the patch pair (both numbered `Dpid`), writes its
    // ifcfg files and installs its base entries once the controller lists
    // it. Refused before any command: invalid names or address, the names
    // "Ovs-Br"/"Flow-Out", a bridge of that name with another datapath id, a
    // datapath id another bridge has, one above 65279 or already a port
    // number on "Ovs-Br", a NIC already on a bridge, a NIC holding an address
    // the request does not carry over.
    Status CreateAndBindOvsBridge(const model::CreateOvsBridgeReq& req);

    // Deletes the uplink bridge (flows, patch port on "Ovs-Br", bridge, its
    // ifcfg file, the flow records of its datapath id) and puts the bridge's
    // addresses back on its NIC. Refuses "Ovs-Br", "Flow-Out" and a
    // datapath id that is another bridge's.
    Status DeleteOvsBridge(const model::DeleteBridgeRequest& req);

    NetworkService& netsvc;

private:
    const utils::OvsTools& ovs_;
    utils::BridgeOptions bridges_;
    std::chrono::milliseconds switchWait_;
};

}  // namespace vantrel::service
