#include "core/log.h"
#include "handler/network_handler.h"
#include "model/network_requests.h"

namespace vantrel::handler {

Reply NetworkHandler::AddVmFlow(const Request& req) {
    Reply reply;
    auto body = BindBody<model::AddFlowRequest>(req, reply);
    if (!body) return reply;
    log::Printf("获取到的信息：{{NetName:{} MacAddr:{} IpAddr:[{}] DPID:{}}}", body->NetName, body->MacAddr,
                fmt::join(body->IpAddr, " "), body->DPID);
    if (auto st = networkSvc_.AddVmNetworkFlows(body->NetName, body->MacAddr, body->IpAddr, body->DPID); !st)
        return Bad(st.error().text());
    return Ok();
}

Reply NetworkHandler::DelVmFlow(const Request& req) {
    Reply reply;
    auto body = BindBody<model::DelFlowRequest>(req, reply);
    if (!body) return reply;
    if (auto st = networkSvc_.DeleteVmNetworkFlows(body->DPID, body->KvmId); !st) return Bad(st.error().text());
    return Ok();
}

}  // namespace vantrel::handler
