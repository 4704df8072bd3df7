#include "handler/network_handler.h"
#include "model/network_requests.h"

namespace vantrel::handler {

Reply NetworkHandler::ConfigVmNetwork(const Request& req) {
    Reply reply;
    auto body = BindBody<model::ConfigIpsReq>(req, reply);
    if (!body) return reply;
    if (auto st = networkSvc_.UpdateVmNetwork(*body); !st) return Bad(st.error().text());
    return Ok();
}

}  // namespace vantrel::handler
