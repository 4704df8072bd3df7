/*
 * Forwards guest requests to GuestOpsService. A password change replies once its service call
 * returns, while the other routes reply with a task id.
 */
#include "handler/guest_ops_handler.h"

namespace vantrel::handler {

Outcome GuestOpsHandler::ChangeVmPasswd(model::ChangeVmPassReq req) {
    if (auto st = service_.ChangeVmPasswd(req); !st) return Fail(st.error());
    return Done();
}

Outcome GuestOpsHandler::ReInstallVm(model::ReInstallReq req) {
    return TaskStarted(service_.AsyncReInstallSys(req));
}

Outcome GuestOpsHandler::RescueSystem(model::RescueSystemReq req) {
    return TaskStarted(service_.AsyncRescueSystem(req));
}

// Shares its request type with RescueSystem; only the service call differs.
Outcome GuestOpsHandler::ExitRescueSystem(model::RescueSystemReq req) {
    return TaskStarted(service_.AsyncExitRescueSystem(req));
}

}  // namespace vantrel::handler
