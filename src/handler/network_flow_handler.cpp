/*
 * Installs the flow entries of one guest NIC or removes a guest's entries on one switch, both
 * within the request.
 */
#include "core/log.h"
#include "handler/network_handler.h"

namespace vantrel::handler {

Outcome NetworkHandler::AddVmFlow(model::AddFlowRequest req) {
    log::Printf("获取到的信息：{{NetName:{} MacAddr:{} IpAddr:[{}] DPID:{}}}", req.NetName, req.MacAddr,
                fmt::join(req.IpAddr, " "), req.DPID);
    if (auto st = networkSvc_.AddVmNetworkFlows(req.NetName, req.MacAddr, req.IpAddr, req.DPID); !st)
        return Fail(st.error());
    return Done();
}

Outcome NetworkHandler::DelVmFlow(model::DelFlowRequest req) {
    if (auto st = networkSvc_.DeleteVmNetworkFlows(req.DPID, req.KvmId); !st) return Fail(st.error());
    return Done();
}

}  // namespace vantrel::handler
