#pragma once
// Handlers of the "/network" routes. The methods are implemented per
// concern: network_flow_handler.cpp (flows, meters, NICs, migrated flows),
// network_secgroup_handler.cpp (security groups).

#include "handler/http_types.h"
#include "model/meter_requests.h"
#include "model/network_requests.h"
#include "model/secgroup_requests.h"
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
    Outcome AddVmFlow(model::AddFlowRequest req);
    Outcome DelVmFlow(model::DelFlowRequest req);
    // POST /network/confignet (ConfigIpsReq): the guest's network
    // reconfigured (UpdateVmNetwork); data {} on success.
    Outcome ConfigVmNetwork(model::ConfigIpsReq req);

    // Meters (network_meter_handler.cpp): POST, PUT, DELETE /network/meter
    // (data {}), GET /network/meter (data {"info": records, newest first});
    // POST /network/qosflow/add, DELETE /network/qosflow/del (data {}; a
    // direction other than "upload"/"download" is refused first).
    Outcome AddMeter(model::AddMeterRequest req);
    Outcome UpdateMeter(model::AddMeterRequest req);
    Outcome DeleteMeter(model::DeleteMeterRequest req);
    Outcome ListMeters(const Request& req);
    Outcome AddQosFlow(model::AddQosFlowRequest req);
    Outcome DeleteQosFlow(model::DeleteQosFlowRequest req);

    // NICs (network_nic_handler.cpp): POST /network/addnic, DELETE
    // /network/delnic (ConfigIpsReq, the guest's whole target
    // configuration); data {}.
    Outcome AddNic(model::ConfigIpsReq req);
    Outcome RemoveNic(model::ConfigIpsReq req);

    // Cut-off and restore (network_cutoff_handler.cpp): POST
    // /network/DisConnetNetwork and /network/ReConnectNetwork with the query
    // parameter "kvm_name" (missing or empty: "参数不能为空"); data {}.
    Outcome DisconnectNetwork(const Request& req);
    Outcome ReconnectNetwork(const Request& req);
    // POST /network/flowrecive: another host's flow records of one guest (a
    // JSON array) installed and recorded here; data {}.
    Outcome ReceiveMigratedFlows(const Request& req);

    // Security groups: the manager the routes below call; set once before
    // the routes serve.
    void SetSGManager(service::SGManager* sgMgr) { sgMgr_ = sgMgr; }
    // GET /network/secgplist: data {"info": [SecurityGroupStatus...]}.
    Outcome ListSecurityGroupsHandler(const Request& req);
    // POST /network/secgpcreate (CreateSecGroupRequest): data {}.
    Outcome AddSecGroup(model::CreateSecGroupRequest req);
    // DELETE /network/secgpdelete?sgid=<u32>: data {}.
    Outcome DeleteSecGroup(const Request& req);
    // POST /network/secgpattach, DELETE /network/secgpdetach
    // (ConfigSecGroupReq in the body): data {}.
    Outcome AttachSecGroup(model::ConfigSecGroupReq req);
    Outcome DetachSecGroup(model::ConfigSecGroupReq req);
    // POST /network/secruleadd, DELETE /network/secruledel (SecGroupRuleReq
    // in the body; the direction parsed with ParseSgDirection): data {}.
    Outcome AddSecGroupRule(model::SecGroupRuleReq req);
    Outcome RemoveSecGroupRule(model::SecGroupRuleReq req);

private:
    [[maybe_unused]] service::NetworkService& networkSvc_;
    service::SGManager* sgMgr_ = nullptr;
};

}  // namespace vantrel::handler
