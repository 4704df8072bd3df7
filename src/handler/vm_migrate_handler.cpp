/*
 * Starts a guest migration as a task and cancels one by its task id.
 */
#include "handler/vm_handler.h"

namespace vantrel::handler {

Outcome VmHandler::MigrateVm(model::MigrateVMRequest req) {
    return TaskStarted(vmService_.MigrateVM(std::move(req)));
}

Outcome VmHandler::CancelMigrateVM(const Request& req) {
    // The id is the one that the reply of MigrateVm carried.
    const std::string id = req.Query("taskid");
    if (id.empty()) return Fail("必须提供 taskid");
    if (auto st = vmService_.CancelMigrationTask(id); !st) return Fail(st.error());
    return Done();
}

}  // namespace vantrel::handler
