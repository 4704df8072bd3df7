#pragma once
// Handlers of the "/network" routes. The methods are implemented per
// concern: network_flow_handler.cpp (flows, meters, NICs, migrated flows),
// network_secgroup_handler.cpp (security groups).

#include "handler/http_types.h"
#include "service/network_service.h"

namespace vantrel::service {
class SGManager;
}

namespace vantrel::handler {

class NetworkHandler {
public:
    explicit NetworkHandler(service::NetworkService& networkSvc) : networkSvc_(networkSvc) {}

    // POST /network/flow/add (AddFlowRequest) and /network/flow/del
    // (DelFlowRequest): one NIC's entries installed, all of a guest's
    // entries on one switch removed; data {} on success.
    Reply AddVmFlow(const Request& req);
    Reply DelVmFlow(const Request& req);
    // POST /network/confignet (ConfigIpsReq): the guest's network
    // reconfigured (UpdateVmNetwork); data {} on success.
    Reply ConfigVmNetwork(const Request& req);

    // Security groups: the manager the routes below call; set once before
    // the routes serve.
    void SetSGManager(service::SGManager* sgMgr) { sgMgr_ = sgMgr; }
    // GET /network/secgplist: data {"info": [SecurityGroupStatus...]}.
    Reply ListSecurityGroupsHandler(const Request& req);
    // POST /network/secgpcreate (CreateSecGroupRequest): data {}.
    Reply AddSecGroup(const Request& req);
    // DELETE /network/secgpdelete?sgid=<u32>: data {}.
    Reply DeleteSecGroup(const Request& req);
    // POST /network/secgpattach, DELETE /network/secgpdetach
    // (ConfigSecGroupReq in the body): data {}.
    Reply AttachSecGroup(const Request& req);
    Reply DetachSecGroup(const Request& req);
    // POST /network/secruleadd, DELETE /network/secruledel (SecGroupRuleReq
    // in the body; the direction parsed with ParseSgDirection): data {}.
    Reply AddSecGroupRule(const Request& req);
    Reply RemoveSecGroupRule(const Request& req);

private:
    [[maybe_unused]] service::NetworkService& networkSvc_;
    service::SGManager* sgMgr_ = nullptr;
};

}  // namespace vantrel::handler
