// NodeService: the node collector, live figures and the inventory.

#include "service/node_service.h"

#include "core/log.h"
#include "utils/influx/batch_writer.h"
#include "utils/node/host_nics.h"

namespace vantrel::service {

NodeService::NodeService(Dependencies deps, Options options)
    : netsvc(deps.network),
      general_(deps.general),
      influx_(deps.influx),
      ovs_(deps.ovs),
      stats_(deps.stats),
      options_(std::move(options)) {}

NodeService::~NodeService() {
    {
        // Set under the gate's mutex, so that a restart job cannot test the flag, miss the wake-up
        // and then sleep through its whole delay.
        std::lock_guard lock(restartGate_->mutex);
        restartGate_->closing = true;
    }
    restartGate_->wake.notify_all();
    std::unique_ptr<PeriodicTask> ticker;
    {
        std::lock_guard lock(daemonMutex_);
        stopped_ = true;
        // Taken out under the lock but destroyed after it: a cycle in progress needs daemonMutex_
        // to finish, and waiting for it with the mutex held would deadlock.
        ticker = std::move(ticker_);
    }
    ticker.reset();  // waits for a cycle in progress
}

model::NodeMetrics NodeService::FetchNodeMetrics() {
    return service::FetchNodeMetrics(options_.nodeID, stats_, nodeCache_);
}

void NodeService::StartDaemon() {
    std::lock_guard lock(daemonMutex_);
    if (ticker_) return;
    stopped_ = false;
    baselineTaken_ = false;
    ticker_ = std::make_unique<PeriodicTask>(options_.metricsPeriod, [this] { collectCycle(); });
    log::Write("节点性能监控后台守护进程已启动 (10分钟/次)...");
}

void NodeService::Stop() {
    std::lock_guard lock(daemonMutex_);
    if (!ticker_) return;
    stopped_ = true;
    ticker_->Stop();
    log::Write("=> [系统服务]节点性能监控后台守护进程已停止");
}

uint64_t NodeService::CollectorCycles() const {
    std::lock_guard lock(daemonMutex_);
    // Reads 0 until StartDaemon has made the ticker.
    return ticker_ ? ticker_->Cycles() : 0;
}

void NodeService::collectCycle() {
    // The reading is taken without the lock, so Stop can come in meanwhile; that is why stopped_
    // is tested after it and not before.
    auto m = FetchNodeMetrics();
    {
        std::lock_guard lock(daemonMutex_);
        if (stopped_) return;
        // The first reading only sets the baseline: its rates would be 0.
        if (!baselineTaken_) {
            baselineTaken_ = true;
            return;
        }
    }
    // Called with the lock released, since writeToInflux takes the same non-recursive mutex.
    writeToInflux(m);
}

void NodeService::writeToInflux(const model::NodeMetrics& m) {
    std::shared_ptr<influx::BatchWriter> writer;
    {
        std::lock_guard lock(daemonMutex_);
        // Made at the first write and kept for the later ones. The local copy of the pointer keeps
        // the writer alive while it is used outside the lock, so a slow database does not hold up
        // StartDaemon, Stop or CollectorCycles.
        if (!writer_) writer_ = influx_.client().Writer(influx_.options().org, influx_.options().buckets[0]);
        writer = writer_;
    }
    influx::Point p;
    p.measurement = "node_performance";
    p.Tag("node_id", m.NodeID)
        .Field("cpu_usage", m.CpuUsage)
        .Field("load_1", m.Load1)
        .Field("mem_usage", m.MemUsage)
        .Field("disk_usage", m.DiskUsage)
        .Field("net_rx_rate_mb", m.NetRxRateMB)
        .Field("net_tx_rate_mb", m.NetTxRateMB);
    p.time = std::chrono::time_point_cast<std::chrono::nanoseconds>(m.Timestamp);
    // A refused point is logged and not returned to the caller; the flush still runs for what the
    // writer already holds.
    if (auto st = writer->Write(p); !st) log::Printf("⚠️ 节点监控数据无法写入: {}", st.error().text());
    writer->Flush();
    log::Write("[监控采集] 已完成本轮抓取，获取并入库宿主机数据");
}

Result<std::vector<model::NodeNICInfo>> NodeService::FetchNodeNICs() { return node::FetchNodeNICs(ovs_); }

Result<model::CephPoolUsage> NodeService::GetPoolUsage(const std::string& pool) {
    return node::GetPoolUsage(options_.ceph, pool);
}

}  // namespace vantrel::service
