#pragma once
// Handlers of the "/node" routes: the host's live figures, its inventory
// (interfaces, a Ceph pool, a path's usage), the self-upgrade and the
// host's uplink bridges.

#include "handler/http_types.h"
#include "model/node.h"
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

    // GET /node/metrics: {"info": NodeMetrics}.
    Outcome GetNodeMetricsHandler(const Request& req);
    // GET /node/nics: {"info": [NodeNICInfo...]}.
    Outcome GetNodeNICsHandler(const Request& req);
    // GET /node/cephinfo?pool=: {"info": pool usage}; empty pool: "存储池名称不能为空".
    Outcome GetCephInfo(const Request& req);
    // GET /node/dirinfo?path=: {"info": path usage}; a path that does not
    // exist (empty included): "指定路径[%s]不存在".
    Outcome GetLocalDiskUsageHandler(const Request& req);
    // POST /node/NodeUpgrade (OtaUpgradeRequest): {} once the new executable
    // is in place; the restart follows the reply after a delay.
    Outcome OtaUpgradeAgent(model::OtaUpgradeRequest req);

private:
    service::NodeService& nodeSvc_;
};

}  // namespace vantrel::handler
