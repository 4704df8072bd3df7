#include "handler/vm_handler.h"
#include "model/vm_delete_requests.h"

namespace vantrel::handler {

Reply VmHandler::DeleteVmHandler(const Request& req) {
    auto body = bind::FromJson<model::BatchDeleteVmReq>(req.body);
    // One fixed text for every binding failure.
    if (!body) return Bad("必须提供 vm_names 列表，且不能为空");
    auto id = vmService_.SubmitDeleteTasks(body->vm_name, body->dpid);
    if (!id) return Bad(id.error().text());
    return Ok({{"taskid", *id}});
}

}  // namespace vantrel::handler
