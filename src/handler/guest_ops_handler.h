#pragma once
// Handlers of the guest operations under "/vm": password, reinstall,
// rescue system.

#include "handler/http_types.h"
#include "model/guest_ops_requests.h"
#include "service/guest_ops_service.h"

namespace vantrel::handler {

class GuestOpsHandler {
public:
    explicit GuestOpsHandler(service::GuestOpsService& service) : service_(service) {}

    // POST /vm/ChangePass: ChangeVmPassReq -> {}.
    Outcome ChangeVmPasswd(model::ChangeVmPassReq req);
    // POST /vm/ReInstall: ReInstallReq -> {"taskid"}.
    Outcome ReInstallVm(model::ReInstallReq req);
    // POST /vm/RescueSys and /vm/ExitRescueSys: RescueSystemReq -> {"taskid"}.
    Outcome RescueSystem(model::RescueSystemReq req);
    Outcome ExitRescueSystem(model::RescueSystemReq req);

private:
    service::GuestOpsService& service_;
};

}  // namespace vantrel::handler
