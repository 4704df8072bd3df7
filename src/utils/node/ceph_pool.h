#pragma once
// A Ceph pool's usage and the cluster's health, asked of the monitors over
// librados ("df" and "status" in JSON).

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "core/error.h"
#include "model/node.h"

typedef void* rados_t;

namespace vantrel::node {

struct CephClientOptions {
    std::string conf;     // configuration file; empty: librados' own search (CEPH_CONF included)
    std::string user;     // without "client."; empty: the default identity
    std::string keyring;  // empty: the one the configuration names
    // Bounds the connect and each monitor command: librados would wait 300 s
    // for an unreachable cluster.
    std::chrono::seconds timeout = std::chrono::seconds(10);
};

// Owner of a librados cluster handle; shuts it down on destruction.
class RadosCluster {
public:
    RadosCluster() = default;
    explicit RadosCluster(rados_t h) : h_(h) {}
    RadosCluster(RadosCluster&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    RadosCluster& operator=(RadosCluster&& o) noexcept;
    RadosCluster(const RadosCluster&) = delete;
    RadosCluster& operator=(const RadosCluster&) = delete;
    ~RadosCluster();
    rados_t get() const { return h_; }

    // Sends one monitor command (JSON text) and returns its output.
    Result<std::string> MonCommand(const std::string& command) const;

private:
    rados_t h_ = nullptr;
};

// A connected cluster handle. Failures: "创建 rados 连接失败: %v",
// "failed to read ceph config: %v", "failed to connect to ceph cluster: %v"
// (also when the cluster does not answer within the time-out).
Result<RadosCluster> NewCephConn(const CephClientOptions& options);

// The pool's figures from the text of "df": used = stored, or bytes_used when
// stored is 0; GiB cut to two decimals. Failures: "反序列化 ceph df json 失败: %v",
// "未找到存储池:[%s]".
Result<model::CephPoolUsage> PoolUsageFromDf(const std::string& dfJson, const std::string& pool);

// Adds the health from the text of "status" to `usage`: the status, and
// unless it is HEALTH_OK one "[<check>]: <summary>" per check, sorted by
// check name. Failure: "failed to parse ceph status json: %v".
Status AddHealthFromStatus(const std::string& statusJson, model::CephPoolUsage& usage);

// Connects, asks "df" and "status", and shuts the handle down on every path.
// Failures: NewCephConn's, "执行 ceph df 命令失败: %v", "failed to execute
// ceph status: %v", and those of the two parsers.
Result<model::CephPoolUsage> GetPoolUsage(const CephClientOptions& options, const std::string& pool);

}  // namespace vantrel::node
