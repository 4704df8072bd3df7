// VmService's guest collectors and live metric queries.

#include <chrono>

#include "core/log.h"
#include "service/vm_service.h"
#include "utils/influx/batch_writer.h"

namespace vantrel::service {
namespace {

// Stored points need calendar time, so this reads the system clock, not the monotonic one the
// rates are measured with.
influx::Timestamp writeTime() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

// Created on first use and then shared by both collectors; the lock keeps two first calls from
// each making a writer.
std::shared_ptr<influx::BatchWriter> VmService::vmWriter() {
    std::lock_guard lock(metricsMutex_);
    if (!vmWriter_) {
        const auto& o = influx_.options();
        // Guest points go to the second configured bucket, so the options must hold at least two.
        vmWriter_ = influx_.client().Writer(o.org, o.buckets[1]);
    }
    return vmWriter_;
}

void VmService::StartMetricsDaemon() {
    std::lock_guard lock(metricsMutex_);
    // A repeated start finds the ticker and returns, so one collector never runs twice side by
    // side. The callback holds a bare this, so the service must outlive the ticker.
    if (metricsTicker_) return;
    log::Write("=> [系统服务] 虚拟机后台监控调度进程已启动...");
    metricsTicker_ = std::make_unique<PeriodicTask>(options_.metricsPeriod, [this] { executeMetricsCollectTask(); });
}

void VmService::StartNetworkTrafficDaemon() {
    std::lock_guard lock(metricsMutex_);
    if (networkTrafficTicker_) return;
    log::Write("=> [系统服务] 虚拟机网络流量后台监控调度进程已启动...");
    networkTrafficTicker_ =
        std::make_unique<PeriodicTask>(options_.metricsPeriod, [this] { executeNetworkCollectTasks(); });
}

void VmService::Stop() {
    std::lock_guard lock(metricsMutex_);
    if (metricsTicker_) {
        metricsTicker_->Stop();
        log::Write("=> [系统服务] 虚拟机后台监控调度进程已停止");
    }
    if (networkTrafficTicker_) {
        networkTrafficTicker_->Stop();
        log::Write("=> [系统服务] 虚拟机网络流量后台监控调度进程已停止");
    }
}

// One collection round: connect, fetch, calculate, write. A failure has no caller to go to, so it
// is logged and the round ends without writing points.
void VmService::executeMetricsCollectTask() {
    auto conn = hypervisor_.GetLibvirtConn();
    if (!conn) {
        log::Printf("监控采集失败: 无法连接 Libvirt: {}", conn.error().text());
        return;
    }
    // Shares monitor_ with the live queries: a query 3 s before this round leaves the round's
    // rates covering just those 3 s.
    auto all = FetchAndCalculateMetrics(*conn, general_.Executor(), monitor_);
    if (!all) {
        log::Printf("监控采集失败: 计算指标异常: {}", all.error().text());
        return;
    }
    // Taken once per round, so the points of all guests carry the same time and line up in
    // queries.
    const auto t = writeTime();
    std::vector<influx::Point> points;
    points.reserve(all->size());
    for (const auto& [name, m] : *all) {
        influx::Point p;
        p.measurement = "vm_performance";
        p.Tag("kvm_name", name)
            .Field("cpu_usage_rate", m.CpuUsageRate)
            .Field("memory_used_gb", m.MemoryUsedGB)
            .Field("disk_read_rate_mb", m.DiskReadRateMB);
        p.time = t;
        points.push_back(std::move(p));
    }
    vmWriter()->WriteBatch(points);
    log::Printf("[监控采集] 已完成本轮抓取，共获取并入库 {} 台虚拟机数据", all->size());
}

void VmService::executeNetworkCollectTasks() {
    auto conn = hypervisor_.GetLibvirtConn();
    if (!conn) {
        log::Printf("网络监控采集失败: 无法连接 Libvirt: {}", conn.error().text());
        return;
    }
    auto flows = FetchVmNetFlows(*conn, general_.Executor());
    if (!flows) {
        log::Printf("网络监控采集失败: 拉取指标异常: {}", flows.error().text());
        return;
    }
    const auto t = writeTime();
    std::vector<influx::Point> points;
    points.reserve(flows->size());
    for (const auto& [name, f] : *flows) {
        influx::Point p;
        p.measurement = "vm_network_traffic";
        // The interface is a tag and thus part of the series' identity: if a guest's first
        // interface changes its name, its points start a new series. The fields are cumulative
        // byte counts, not rates, so readers must take differences and expect a drop after a guest
        // restarts.
        p.Tag("kvm_name", name)
            .Tag("interface", f.InterfaceName)
            .Field("rx_bytes", f.RxBytes)
            .Field("tx_bytes", f.TxBytes);
        p.time = t;
        points.push_back(std::move(p));
    }
    vmWriter()->WriteBatch(points);
    log::Printf("[网络采集] 已完成本轮抓取，共获取并入库 {} 台开机虚拟机的流量数据", flows->size());
}

// Not a pure read: each call replaces the cached samples, so the rates cover the time since the
// last calculation, whether that was a query or a collection round. A guest sampled for the first
// time shows rates of 0 until the next call.
Result<std::map<std::string, model::VmMetrics>> VmService::GetAllVmMetrics() {
    auto conn = hypervisor_.GetLibvirtConn();
    if (!conn) return Fail(conn.error().wrap("获取 Libvirt 连接失败: "));
    auto all = FetchAndCalculateMetrics(*conn, general_.Executor(), monitor_);
    if (!all) return Fail(all.error().wrap("拉取底层指标失败: "));
    return all;
}

// Asking for one guest still runs the bulk call and replaces the samples of all guests returned,
// so it costs as much as GetAllVmMetrics.
Result<model::VmMetrics> VmService::GetVmMetricsByName(const std::string& name) {
    auto all = GetAllVmMetrics();
    // The error already carries the prefixes added in GetAllVmMetrics and is passed on unchanged.
    if (!all) return Fail(all.error());
    auto it = all->find(name);
    // The bulk call covers running guests, so a shut-down guest and a name that does not exist
    // both end here with the same message.
    if (it == all->end()) return Failf("虚拟机 [{}] 未运行或无实时指标", name);
    return it->second;
}

}  // namespace vantrel::service
