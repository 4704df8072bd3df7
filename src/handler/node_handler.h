#pragma once
// Handlers of the "/node" routes: the host's uplink bridges.

#include "handler/http_types.h"
#include "model/node_requests.h"
#include "service/node_service.h"

namespace vantrel::handler {

class NodeHandler {
public:
    explicit NodeHandler(service::NodeService& nodeSvc) : nodeSvc_(nodeSvc) {}

    // POST /node/addovsbr (CreateOvsBridgeReq): data {}.
    Outcome AddOvsBridge(model::CreateOvsBridgeReq req);
    // DELETE /node/delovsbr (DeleteBridgeRequest): data {}.
    Outcome DeleteOvsBridge(model::DeleteBridgeRequest req);

private:
    service::NodeService& nodeSvc_;
};

}  // namespace vantrel::handler
