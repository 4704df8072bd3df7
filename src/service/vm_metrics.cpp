/*
 * Turns the hypervisor's cumulative per-guest counters into the figures the service reports.
 * FetchAndCalculateMetrics makes one bulk call and hands the counters to CalculateMetrics, which
 * compares each guest with its cached sample through calculateRates and then replaces that sample.
 * FetchVmNetFlows uses the same kind of bulk call but returns raw byte counters and leaves the
 * cache alone.
 */
#include "service/vm_metrics.h"

#include <algorithm>

namespace vantrel::service {
namespace {

// Serves two conversions: bytes to MiB in the rates, and KiB to GiB in the balloon figures, since
// both steps are 1024 * 1024.
constexpr double kMiB = 1048576.0;

// Needs seconds above 0, which calculateRates ensures. Example: 10485760 bytes more over 5 s is 10
// MiB / 5 = 2.0.
double rate(uint64_t current, uint64_t previous, double seconds) {
    // The counters are unsigned, so without this test the subtraction would wrap to a huge rate.
    if (current < previous) return 0;  // counters restart with the guest
    return model::round2(static_cast<double>(current - previous) / kMiB / seconds);
}

metrics::BulkStatsRequest bulkRequest(unsigned stats, const char* what) {
    metrics::BulkStatsRequest r;
    r.stats = stats;
    // The seconds come from the request's own wait, so the message follows that setting if it
    // changes.
    r.timeoutText = fmt::format("{}超时({}s)，底层 Libvirt 可能卡顿", what,
                                std::chrono::duration_cast<std::chrono::seconds>(r.wait).count());
    return r;
}

}  // namespace

std::optional<model::VmSnapshot> MonitorCache::Load(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(name);
    if (it == map_.end()) return std::nullopt;
    // A copy leaves the lock, so the caller can use the sample while another thread replaces it.
    return it->second;
}

void MonitorCache::Store(const std::string& name, const model::VmSnapshot& snapshot) {
    std::lock_guard lock(mutex_);
    map_[name] = snapshot;
}

// After this every guest counts as first seen, so its next calculation yields no rates.
void MonitorCache::Clear() {
    std::lock_guard lock(mutex_);
    map_.clear();
}

void calculateRates(model::VmMetrics& m, const model::VmSnapshot& cur, std::chrono::steady_clock::time_point now,
                    const model::VmSnapshot& prev, unsigned vcpus) {
    const auto dt = now - prev.Timestamp;
    // Calculations sharing the cache can overlap and find a sample as new as their own; this also
    // keeps the divisions below from dividing by zero.
    if (dt <= std::chrono::steady_clock::duration::zero()) return;
    const double dtNs = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(dt).count());
    const double dtSec = dtNs / 1e9;

    if (cur.CpuTimeNs >= prev.CpuTimeNs && vcpus > 0) {
        // Share of the time all vCPUs had together: 4e9 ns used in 5e9 ns on 2 vCPUs gives 0.8 / 2
        // * 100 = 40.
        const double usage = static_cast<double>(cur.CpuTimeNs - prev.CpuTimeNs) / dtNs / vcpus * 100;
        m.CpuUsageRate = model::round2(std::min(usage, 100.0));
    }
    m.DiskReadRateMB = rate(cur.DiskReadBytes, prev.DiskReadBytes, dtSec);
    m.DiskWriteRateMB = rate(cur.DiskWriteBytes, prev.DiskWriteBytes, dtSec);
    m.NetRxRateMB = rate(cur.NetRxBytes, prev.NetRxBytes, dtSec);
    m.NetTxRateMB = rate(cur.NetTxBytes, prev.NetTxBytes, dtSec);
}

std::map<std::string, model::VmMetrics> CalculateMetrics(const std::vector<metrics::DomainCounters>& guests,
                                                         std::chrono::steady_clock::time_point now,
                                                         MonitorCache& cache) {
    std::map<std::string, model::VmMetrics> out;
    for (const auto& g : guests) {
        model::VmSnapshot cur;
        cur.CpuTimeNs = g.cpuTimeNs;
        cur.DiskReadBytes = g.diskReadBytes;
        cur.DiskWriteBytes = g.diskWriteBytes;
        // Network rates cover all interfaces of the guest together, unlike FetchVmNetFlows, which
        // reports only the first.
        for (const auto& nic : g.nics) {
            cur.NetRxBytes += nic.rxBytes;
            cur.NetTxBytes += nic.txBytes;
        }
        cur.Timestamp = now;

        model::VmMetrics m;
        if (g.hasBalloon) {
            m.MemoryMaxGB = model::round2(static_cast<double>(g.balloonMaximumKiB) / kMiB);
            // Used is the maximum less what is still usable: 4194304 KiB and 1048576 KiB give 4 -
            // 1 = 3.
            m.MemoryUsedGB = model::round2(m.MemoryMaxGB - static_cast<double>(g.balloonUsableKiB) / kMiB);
        }
        // Load must come before Store: otherwise the guest would be compared with its own new
        // sample and no time would have passed.
        if (auto prev = cache.Load(g.name)) calculateRates(m, cur, now, *prev, g.vcpuEntries);
        cache.Store(g.name, cur);
        out[g.name] = m;
    }
    return out;
}

Result<std::map<std::string, model::VmMetrics>> FetchAndCalculateMetrics(const libvirt::Connection& conn,
                                                                         TaskExecutor& executor, MonitorCache& cache) {
    auto req = bulkRequest(metrics::kPerformanceStats, "拉取虚拟机监控指标");
    req.failPrefix = "批量获取虚拟机状态失败: ";
    auto guests = metrics::FetchDomainStats(conn, req, executor);
    // A failed fetch returns before the cache is touched, so the next success covers the whole
    // gap.
    if (!guests) return Fail(guests.error());
    // The monotonic clock keeps adjustments of the system time out of the rates.
    return CalculateMetrics(*guests, std::chrono::steady_clock::now(), cache);
}

Result<std::map<std::string, model::VmNetworkMetrics>> FetchVmNetFlows(const libvirt::Connection& conn,
                                                                       TaskExecutor& executor) {
    auto req = bulkRequest(metrics::kTrafficStats, "拉取网卡流量");
    req.failPrefix = "拉取流量状态失败: ";
    auto guests = metrics::FetchDomainStats(conn, req, executor);
    if (!guests) return Fail(guests.error());
    std::map<std::string, model::VmNetworkMetrics> out;
    for (const auto& g : *guests) {
        // Guards front() below, which is undefined on an empty vector; such guests are absent from
        // the result.
        if (g.nics.empty()) continue;
        out[g.name] = {g.nics.front().name, g.nics.front().rxBytes, g.nics.front().txBytes};
    }
    return out;
}

}  // namespace vantrel::service
