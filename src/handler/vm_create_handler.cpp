// POST /vm/CreateVm.

#include "handler/vm_handler.h"
#include "model/vm_requests.h"

namespace vantrel::handler {

Reply VmHandler::CreateVm(const Request& req) {
    Reply reply;
    auto body = BindBody<model::CreateVMRequest>(req, reply);
    if (!body) return reply;
    if (auto st = model::ValidateCreateVMRequest(*body); !st) return Bad(st.error().text());
    auto id = vmService_.CreateVirtualMachine(std::move(*body));
    if (!id) return Bad(id.error().text());
    return Ok({{"taskid", *id}});
}

}  // namespace vantrel::handler
