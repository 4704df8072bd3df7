#include "handler/guest_ops_handler.h"

namespace vantrel::handler {

Outcome GuestOpsHandler::ChangeVmPasswd(model::ChangeVmPassReq req) {
    if (auto st = service_.ChangeVmPasswd(req); !st) return Fail(st.error());
    return Done();
}

}  // namespace vantrel::handler
