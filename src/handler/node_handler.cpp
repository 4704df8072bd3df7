#include "handler/node_handler.h"

namespace vantrel::handler {

Outcome NodeHandler::AddOvsBridge(model::CreateOvsBridgeReq req) {
    if (auto st = nodeSvc_.CreateAndBindOvsBridge(req); !st) return Fail(st.error());
    return Done();
}

Outcome NodeHandler::DeleteOvsBridge(model::DeleteBridgeRequest req) {
    if (auto st = nodeSvc_.DeleteOvsBridge(req); !st) return Fail(st.error());
    return Done();
}

}  // namespace vantrel::handler
