// POST /vm/CreateVm.

#include "handler/vm_handler.h"

namespace vantrel::handler {

// Validation must come first, because the request is then moved into the service and cannot be
// read afterwards.
Outcome VmHandler::CreateVm(model::CreateVMRequest req) {
    if (auto st = model::ValidateCreateVMRequest(req); !st) return Fail(st.error());
    return TaskStarted(vmService_.CreateVirtualMachine(std::move(req)));
}

}  // namespace vantrel::handler
