/*
 * Asks a Ceph cluster for one pool's figures and its overall health over a single librados
 * connection. The connection handle lives in a move-only owner, so each early return shuts it
 * down. Fetching and parsing are separate: the two parsers take plain JSON text and need no
 * cluster. The df parser creates the usage value, and the status parser then fills in the health
 * fields of that same value.
 */
#include "utils/node/ceph_pool.h"

#include <rados/librados.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace vantrel::node {
namespace {

// librados returns negative errno values, so the sign is flipped for the text: ret=-2 is described
// as errno 2.
std::string radosError(int ret) { return fmt::format("rados: ret={}, {}", ret, ErrnoText(-ret)); }

// Tolerant read: a missing key, a non-number, a negative or a fractional value gives 0. The parser
// stores non-negative integers as unsigned, so ordinary counters pass.
uint64_t u64(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) return 0;
    return it->get<uint64_t>();
}

std::string text(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

RadosCluster& RadosCluster::operator=(RadosCluster&& o) noexcept {
    // Without this check a self-move would shut the handle down and then keep it.
    if (this != &o) {
        if (h_) rados_shutdown(h_);
        h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
}

RadosCluster::~RadosCluster() {
    // The handle is null after a move or default construction, so a cluster is shut down only by
    // its last owner.
    if (h_) rados_shutdown(h_);
}

Result<std::string> RadosCluster::MonCommand(const std::string& command) const {
    const char* cmd[] = {command.c_str()};
    char* out = nullptr;
    size_t outLen = 0;
    char* status = nullptr;
    size_t statusLen = 0;
    const int ret = rados_mon_command(h_, cmd, 1, "", 0, &out, &outLen, &status, &statusLen);
    // Both buffers are copied by length and then released before the return code is looked at, so
    // a failed command frees them too.
    std::string output = out ? std::string(out, outLen) : std::string();
    std::string message = status ? std::string(status, statusLen) : std::string();
    if (out) rados_buffer_free(out);
    if (status) rados_buffer_free(status);
    if (ret < 0) return Fail(radosError(ret) + (message.empty() ? "" : ": " + message));
    return output;
}

Result<RadosCluster> NewCephConn(const CephClientOptions& options) {
    rados_t raw = nullptr;
    int ret = rados_create(&raw, options.user.empty() ? nullptr : options.user.c_str());
    if (ret < 0) return Failf("创建 rados 连接失败: {}", radosError(ret));
    // From here on the owner shuts the handle down on each failed return; `raw` stays usable as an
    // alias because `cluster` keeps the same handle.
    RadosCluster cluster(raw);
    ret = rados_conf_read_file(raw, options.conf.empty() ? nullptr : options.conf.c_str());
    if (ret < 0) return Failf("failed to read ceph config: {}", radosError(ret));
    // Set after the file is read so that it overrides the keyring named there.
    if (!options.keyring.empty()) rados_conf_set(raw, "keyring", options.keyring.c_str());
    // A timeout of 0 or less becomes 1 second, because 0 would mean no limit for the operation
    // timeouts. The options have to be set before the connect that they bound.
    const std::string secs = std::to_string(std::max<int64_t>(options.timeout.count(), 1));
    for (const char* key : {"client_mount_timeout", "rados_mon_op_timeout", "rados_osd_op_timeout"})
        rados_conf_set(raw, key, secs.c_str());
    ret = rados_connect(raw);
    if (ret < 0) return Failf("failed to connect to ceph cluster: {}", radosError(ret));
    return cluster;
}

Result<model::CephPoolUsage> PoolUsageFromDf(const std::string& dfJson, const std::string& pool) {
    // With exceptions turned off, bad text yields a discarded value, which the next line tests.
    auto df = nlohmann::json::parse(dfJson, nullptr, false);
    if (df.is_discarded() || !df.is_object()) return Failf("反序列化 ceph df json 失败: {}", "invalid JSON");
    auto pools = df.find("pools");
    // A missing or null list is not a format error; it falls through to the "pool not found"
    // failure.
    if (pools != df.end() && !pools->is_array() && !pools->is_null())
        return Failf("反序列化 ceph df json 失败: {}", "\"pools\" is not a list");
    if (pools != df.end() && pools->is_array()) {
        for (const auto& p : *pools) {
            if (!p.is_object()) continue;
            // A missing name would read as empty text and match an empty `pool`, hence the
            // separate test for the key.
            if (!p.contains("name") || text(p, "name") != pool) continue;
            // Static, so the reference below can bind to it; a pool without a stats object then
            // reports zeros.
            static const nlohmann::json kNone = nlohmann::json::object();
            auto found = p.find("stats");
            const auto& stats = found != p.end() && found->is_object() ? *found : kNone;
            // Example: stored 0 and bytes_used 4096 gives 4096; stored 1024 gives 1024 whatever
            // bytes_used says.
            uint64_t used = u64(stats, "stored");
            if (used == 0) used = u64(stats, "bytes_used");
            model::CephPoolUsage u;
            u.UsedGB = model::GiBCut2(used);
            u.MaxAvailGB = model::GiBCut2(u64(stats, "max_avail"));
            return u;
        }
    }
    return Failf("未找到存储池:[{}]", pool);
}

// Only the health fields of `usage` are touched, and on a parse failure nothing is. A status
// without a health object gives an empty health text, which is not HEALTH_OK, so Reasons ends up
// as an empty list rather than unset.
Status AddHealthFromStatus(const std::string& statusJson, model::CephPoolUsage& usage) {
    auto st = nlohmann::json::parse(statusJson, nullptr, false);
    if (st.is_discarded() || !st.is_object()) return Failf("failed to parse ceph status json: {}", "invalid JSON");
    const auto health = st.find("health");
    if (health == st.end() || !health->is_object()) {
        usage.HealthStatus.clear();
    } else {
        usage.HealthStatus = text(*health, "status");
    }
    usage.Reasons.reset();
    if (usage.HealthStatus == "HEALTH_OK") return {};
    std::vector<std::string> reasons;
    if (health != st.end() && health->is_object()) {
        auto checks = health->find("checks");
        // nlohmann's objects keep their keys sorted: the reasons come out in
        // the order of the check names.
        if (checks != health->end() && checks->is_object()) {
            for (const auto& [name, check] : checks->items()) {
                std::string message;
                if (check.is_object()) {
                    auto summary = check.find("summary");
                    if (summary != check.end() && summary->is_object()) message = text(*summary, "message");
                }
                // A check without a readable summary is still listed, with nothing after the
                // colon.
                reasons.push_back(fmt::format("[{}]: {}", name, message));
            }
        }
    }
    usage.Reasons = std::move(reasons);
    return {};
}

Result<model::CephPoolUsage> GetPoolUsage(const CephClientOptions& options, const std::string& pool) {
    auto cluster = NewCephConn(options);
    if (!cluster) return Fail(cluster.error());
    auto df = cluster->MonCommand(R"({"prefix": "df", "format": "json"})");
    if (!df) return Fail(df.error().wrap("执行 ceph df 命令失败: "));
    // An unknown pool ends the call here, before the status command is sent.
    auto usage = PoolUsageFromDf(*df, pool);
    if (!usage) return usage;
    auto status = cluster->MonCommand(R"({"prefix": "status", "format": "json"})");
    if (!status) return Fail(status.error().wrap("failed to execute ceph status: "));
    if (auto st = AddHealthFromStatus(*status, *usage); !st) return Fail(st.error());
    return usage;
}

}  // namespace vantrel::node
