#pragma once
// NodeService: the host itself. Its figures (a collector writing one point
// per period into the node bucket, and live readings), its network
// interfaces, a Ceph pool's usage, the agent's self-upgrade, and the host's
// own network (uplink bridges on host NICs).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/coalesced_call.h"
#include "core/error.h"
#include "core/periodic_task.h"
#include "model/node.h"
#include "model/node_requests.h"
#include "model/records.h"
#include "service/general_service.h"
#include "service/influx_service.h"
#include "service/network_service.h"
#include "service/node_metrics.h"
#include "utils/metrics/host_stats.h"
#include "utils/network/ovs_bridge.h"
#include "utils/network/ovs_tools.h"
#include "utils/node/ceph_pool.h"

namespace vantrel::service {

struct UpgradeOptions {
    // The directory of the agent's executable "vantrel-server"; the archive
    // and the new executable are made beside it.
    std::string dir = "/home/Vantrel-Agent";
    std::vector<std::string> restartCommand = {"systemctl", "restart", "vantrel-server"};
    std::chrono::seconds downloadTimeout = std::chrono::seconds(600);  // the whole download
    uint64_t maxBytes = 256ull << 20;  // the archive, and the executable taken out of it
    // Between the reply and the restart, so that the reply leaves first.
    std::chrono::milliseconds restartDelay = std::chrono::milliseconds(1500);
    std::chrono::seconds restartTimeout = std::chrono::seconds(120);  // the restart command's run
};

class NodeService {
public:
    struct Dependencies {
        GeneralService& general;          // the executor of the restart
        InfluxStore& influx;              // client, organisation, node bucket
        NetworkService& network;          // the uplink bridges' flows and their records
        const utils::OvsTools& ovs;       // the bridges and the topology of the NIC inventory
        metrics::HostStatsSource& stats;  // the host's counters
    };
    struct Options {
        std::string nodeID = "Vantrel-Node-01";
        std::chrono::milliseconds metricsPeriod = std::chrono::seconds(600);
        node::CephClientOptions ceph;
        UpgradeOptions upgrade;
        utils::BridgeOptions bridges;  // ip, ifup, ifcfg files of the uplink bridges
        // How long a new bridge may take to show among the controller's
        // switches before its base entries go in.
        std::chrono::milliseconds switchWait = std::chrono::seconds(15);
        // The host part of the agent's listen address, and the platform
        // address it is bound to (read at each request; empty while
        // unbound): a NIC that carries either is never taken over.
        std::string listenHost;
        std::function<std::string()> platformAddress;
    };

    NodeService(Dependencies deps, Options options);
    ~NodeService();
    NodeService(const NodeService&) = delete;
    NodeService& operator=(const NodeService&) = delete;

    const std::string& NodeID() const { return options_.nodeID; }

    // --- figures (node_service.cpp) ---
    // A reading now against the previous one (the collector's or a route's).
    // Callers at the same time share one reading begun after their call:
    // two readings microseconds apart would give rates over no time at all.
    model::NodeMetrics FetchNodeMetrics();
    // The collector: a reading at once that only sets the baseline, then one
    // per period written with writeToInflux. Idempotent.
    void StartDaemon();
    // No further reading is written (one in progress is dropped).
    void Stop();
    // One node_performance point (tag node_id; cpu_usage, load_1,
    // mem_usage, disk_usage, net_rx_rate_mb, net_tx_rate_mb; the reading's
    // time), sent at once: returns when the writer has sent or given it up.
    void writeToInflux(const model::NodeMetrics& m);
    // Readings the collector took so far (the baseline included).
    uint64_t CollectorCycles() const;

    // --- inventory ---
    Result<std::vector<model::NodeNICInfo>> FetchNodeNICs();
    Result<model::CephPoolUsage> GetPoolUsage(const std::string& pool);

    // --- self-upgrade (node_upgrade.cpp) ---
    // Downloads the archive into a private temporary file in the upgrade
    // directory (a bounded size and time, http and https only), checks the
    // MD5 digest of the stored bytes against `md5` exactly, takes
    // "vantrel-server" out of it into another private file, and renames that
    // onto the executable (fsync before and after). Nothing touches the
    // executable before the digest matched and the extraction finished, and
    // no file of the attempt is left behind on failure. One upgrade at a
    // time: another call meanwhile is refused.
    Status PrepareOtaUpgrade(const model::OtaUpgradeRequest& req);
    // Takes "vantrel-server" out of the archive at `archivePath` into a new
    // file at `targetPath` (created exclusively, mode 0600).
    Status extractBinaryFromTarGz(const std::string& archivePath, const std::string& targetPath);
    // After the restart delay, runs the restart command on the executor and
    // waits for it (the child is reaped); failures are logged.
    void TriggerAsyncRestart();
    std::string ExecutablePath() const { return options_.upgrade.dir + "/vantrel-server"; }

    // --- uplink bridges (node_bridges.cpp) ---
    // One bridge operation at a time.
    //
    // Creates the uplink bridge `BridgeName` with datapath id `Dpid` over the
    // host NIC `NicName`, marked as the agent's and recorded with what the
    // NIC held (addresses, routes, link state, its own ifcfg file); moves
    // `IPAddress` and the NIC's routes to the bridge, joins it to "Ovs-Br" by
    // the patch pair (both numbered `Dpid`), writes its ifcfg files and
    // installs its base entries once the controller lists it. Any failure
    // after the first change undoes the whole creation (the NIC as it was,
    // no bridge, no files, no records), so that it can be tried again.
    // Refused before any change: invalid names or address, the names
    // "Ovs-Br"/"Flow-Out", an existing bridge of that name (or a record of
    // one not yet deleted), an existing bridge file, a datapath id another
    // bridge has, one above 65279 or already a port number on "Ovs-Br", a
    // NIC already on a bridge, a NIC holding an address the request does not
    // carry over, the loopback device, and a NIC that carries a default
    // route, the listen address or the route to the bound platform address.
    Status CreateAndBindOvsBridge(const model::CreateOvsBridgeReq& req);

    // Deletes an uplink bridge the agent made (flows, patch port on
    // "Ovs-Br", bridge, the flow records of its datapath id) and gives its
    // NIC back what the record kept: addresses, routes, link state and its
    // own ifcfg file; only files that still hold what the agent wrote are
    // removed or replaced. A bridge the agent did not make is refused before
    // any change, as are "Ovs-Br", "Flow-Out" and a datapath id that is
    // another bridge's. A name that is neither a bridge nor a record is a
    // success that changes nothing but the flow records of the datapath id.
    Status DeleteOvsBridge(const model::DeleteBridgeRequest& req);

    NetworkService& netsvc;

private:
    void collectCycle();

    GeneralService& general_;
    InfluxStore& influx_;
    const utils::OvsTools& ovs_;
    metrics::HostStatsSource& stats_;
    const Options options_;

    NodeCache nodeCache_;
    CoalescedCall<model::NodeMetrics> reading_;

    mutable std::mutex daemonMutex_;
    std::unique_ptr<PeriodicTask> ticker_;
    bool baselineTaken_ = false;
    bool stopped_ = false;
    std::shared_ptr<influx::BatchWriter> writer_;

    std::mutex upgradeMutex_;  // held through one upgrade
    std::mutex bridgeMutex_;   // held through one bridge creation or deletion

    // A bridge of a requested name as the switch has it: none, one the
    // agent made, or one it did not make.
    enum class BridgeState { Absent, Ours, Foreign };
    Result<BridgeState> bridgeState(const std::string& bridge) const;
    // Takes a bridge of the agent's away (a foreign one is left alone) and
    // gives its NIC back: the NIC's state from `record`, or, for a bridge
    // made before records were kept, what the bridge holds now. The record
    // goes last, once everything is back.
    Status removeUplink(const std::string& bridge, uint64_t dpid, BridgeState state,
                        const std::optional<model::UplinkBridgeRecord>& record);
    // Undoes a creation that failed after its first change.
    void undoCreation(const model::UplinkBridgeRecord& record);

    // Cancels a restart still waiting for its delay at destruction.
    struct RestartGate {
        std::mutex mutex;
        std::condition_variable wake;
        bool closing = false;
    };
    std::shared_ptr<RestartGate> restartGate_ = std::make_shared<RestartGate>();
};

}  // namespace vantrel::service
