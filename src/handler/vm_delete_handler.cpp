/*
 * Submits the deletion of the named guests and answers with a task id.
 */
#include "handler/vm_handler.h"

namespace vantrel::handler {

Outcome VmHandler::DeleteVmHandler(model::BatchDeleteVmReq req) {
    return TaskStarted(vmService_.SubmitDeleteTasks(req.vm_name, req.dpid));
}

}  // namespace vantrel::handler
