#include "handler/vm_handler.h"
#include "model/retention_requests.h"

namespace vantrel::handler {

Reply VmHandler::HandleSetRetention(const Request& req) {
    Reply reply;
    auto body = BindBody<model::RetentionRequest>(req, reply);
    if (!body) return reply;
    if (auto st = vmService_.SetRetention(body->bucket_name, body->days); !st) return Bad(st.error().text());
    return Ok();
}

}  // namespace vantrel::handler
