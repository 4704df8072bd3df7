/*
 * Reports on the host and changes its bridges or the agent's own executable. Most requests go
 * through the node service, while the usage of a path is read directly by the handler. Results of
 * the read routes are wrapped in "info".
 */
#include "handler/node_handler.h"

#include <sys/stat.h>

#include <cerrno>

#include "utils/node/dir_usage.h"

namespace vantrel::handler {

Outcome NodeHandler::AddOvsBridge(model::CreateOvsBridgeReq req) {
    if (auto st = nodeSvc_.CreateAndBindOvsBridge(req); !st) return Fail(st.error());
    return Done();
}

Outcome NodeHandler::DeleteOvsBridge(model::DeleteBridgeRequest req) {
    if (auto st = nodeSvc_.DeleteOvsBridge(req); !st) return Fail(st.error());
    return Done();
}

Outcome NodeHandler::GetNodeMetricsHandler(const Request&) {
    // FetchNodeMetrics returns a value and not a result that may hold an error, so there is no
    // failure branch.
    return model::Json{{"info", nodeSvc_.FetchNodeMetrics().ToJson()}};
}

Outcome NodeHandler::GetNodeNICsHandler(const Request&) {
    auto nics = nodeSvc_.FetchNodeNICs();
    if (!nics) return Fail(nics.error());
    model::Json list = model::Json::array();
    for (const auto& n : *nics) list.push_back(n.ToJson());
    return model::Json{{"info", std::move(list)}};
}

Outcome NodeHandler::GetCephInfo(const Request& req) {
    const std::string pool = req.Query("pool");
    if (pool.empty()) return Fail("存储池名称不能为空");
    auto usage = nodeSvc_.GetPoolUsage(pool);
    if (!usage) return Fail(usage.error());
    return model::Json{{"info", usage->ToJson()}};
}

Outcome NodeHandler::GetLocalDiskUsageHandler(const Request& req) {
    const std::string path = req.Query("path");
    struct stat st {};
    // Only ENOENT gets this text, and stat gives it for an empty path too, so that case needs no
    // test of its own. Other failures, such as a denied permission, are left to GetLocalDiskUsage.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Failf("指定路径[{}]不存在", path);
    auto usage = node::GetLocalDiskUsage(path);
    if (!usage) return Fail(usage.error());
    return model::Json{{"info", usage->ToJson()}};
}

Outcome NodeHandler::OtaUpgradeAgent(model::OtaUpgradeRequest req) {
    // A failed preparation returns here, before the restart is triggered, so the running agent
    // carries on.
    if (auto st = nodeSvc_.PrepareOtaUpgrade(req); !st) return Fail(st.error());
    // The restart waits its delay on the executor, long enough for this
    // reply to leave first.
    nodeSvc_.TriggerAsyncRestart();
    return Done();
}

}  // namespace vantrel::handler
