/*
 * Load, memory and file system figures come straight from one reading, while CPU use and
 * throughput are differences between two readings. CalculateNodeMetrics therefore swaps the new
 * counters into NodeCache and measures against what comes out; when nothing does, it returns with
 * only the direct figures filled. FetchNodeMetrics supplies the reading and both clocks, so the
 * arithmetic itself can be run on made-up readings and times.
 */
#include "service/node_metrics.h"

#include <algorithm>
#include <utility>

#include "model/vm_metrics.h"

namespace vantrel::service {
namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr double kMiB = 1024.0 * 1024.0;

// The test on the whole keeps an empty total from being a divisor: 3 of 12 gives 25, anything of 0
// gives 0.
double percent(double part, double whole) { return whole > 0 ? part / whole * 100 : 0; }

// The counters are unsigned, so the comparison must come before the subtraction, which would
// otherwise wrap to a huge number. The caller makes sure that seconds is above 0. A growth of
// 10485760 bytes over 4 seconds is 10 MiB / 4 = 2.5.
double rate(uint64_t current, uint64_t previous, double seconds) {
    if (current < previous) return 0;
    return model::round2(static_cast<double>(current - previous) / kMiB / seconds);
}

}  // namespace

std::optional<model::NodeSnapshot> NodeCache::Exchange(const std::string& nodeID, const model::NodeSnapshot& current) {
    std::lock_guard lock(mutex_);
    // An existing entry is left as it is here, so its old value is still there to be handed out
    // below.
    auto [it, inserted] = map_.try_emplace(nodeID, current);
    if (inserted) return std::nullopt;
    return std::exchange(it->second, current);
}

std::optional<model::NodeSnapshot> NodeCache::Load(const std::string& nodeID) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(nodeID);
    if (it == map_.end()) return std::nullopt;
    // A copy made under the lock: no reference into the map leaves the class.
    return it->second;
}

model::NodeMetrics CalculateNodeMetrics(const std::string& nodeID, const metrics::HostReading& reading,
                                        std::chrono::steady_clock::time_point now, SystemTime wallNow,
                                        NodeCache& cache) {
    using model::round2;
    model::NodeMetrics m;
    m.NodeID = nodeID;
    m.Timestamp = wallNow;
    if (reading.load) {
        m.Load1 = round2(reading.load->load1);
        m.Load5 = round2(reading.load->load5);
        m.Load15 = round2(reading.load->load15);
    }
    if (reading.memory) {
        const auto& mem = *reading.memory;
        const uint64_t used = mem.totalBytes > mem.availableBytes ? mem.totalBytes - mem.availableBytes : 0;
        m.MemTotalGB = round2(static_cast<double>(mem.totalBytes) / kGiB);
        m.MemUsedGB = round2(static_cast<double>(used) / kGiB);
        m.MemUsage = round2(percent(static_cast<double>(used), static_cast<double>(mem.totalBytes)));
    }
    if (reading.rootFs) {
        // As df counts it: used = total - free; the share of what users can
        // have (used + available to them).
        const auto& fs = *reading.rootFs;
        const uint64_t used = fs.totalBytes > fs.freeBytes ? fs.totalBytes - fs.freeBytes : 0;
        m.DiskTotalGB = round2(static_cast<double>(fs.totalBytes) / kGiB);
        m.DiskUsedGB = round2(static_cast<double>(used) / kGiB);
        // With total 100, free 30 and available 25, used is 70 and the share is 70 / 95, about
        // 73.7%, not 70%.
        m.DiskUsage = round2(percent(static_cast<double>(used), static_cast<double>(used + fs.availBytes)));
    }

    model::NodeSnapshot current;
    current.Timestamp = now;
    if (reading.net) {
        current.NetRxBytes = reading.net->rx;
        current.NetTxBytes = reading.net->tx;
    }
    if (reading.disk) {
        current.DiskReadBytes = reading.disk->rx;
        current.DiskWriteBytes = reading.disk->tx;
    }
    if (reading.cpu) {
        current.HasCpu = true;
        current.CpuTotal = reading.cpu->total;
        current.CpuIdle = reading.cpu->idle;
    }

    const auto previous = cache.Exchange(nodeID, current);
    if (!previous) return m;
    // The interval is measured on the monotonic clock: a step of the wall
    // clock can neither turn it negative nor stretch it.
    const double seconds = std::chrono::duration<double>(now - previous->Timestamp).count();
    if (seconds > 0) {
        m.NetRxRateMB = rate(current.NetRxBytes, previous->NetRxBytes, seconds);
        m.NetTxRateMB = rate(current.NetTxBytes, previous->NetTxBytes, seconds);
        m.DiskReadMB = rate(current.DiskReadBytes, previous->DiskReadBytes, seconds);
        m.DiskWriteMB = rate(current.DiskWriteBytes, previous->DiskWriteBytes, seconds);
    }
    // The total is the divisor and must have grown; the idle count must not have dropped, or its
    // unsigned difference would wrap. From total 1000 to 1400 and idle 700 to 1000, 100 of 400
    // ticks were busy: 25%.
    if (current.HasCpu && previous->HasCpu && current.CpuTotal > previous->CpuTotal &&
        current.CpuIdle >= previous->CpuIdle) {
        const double total = static_cast<double>(current.CpuTotal - previous->CpuTotal);
        const double idle = static_cast<double>(current.CpuIdle - previous->CpuIdle);
        // Idle may grow by more than the total between two readings; the negative share that gives
        // is held at 0.
        m.CpuUsage = round2(std::clamp(percent(total - idle, total), 0.0, 100.0));
    }
    return m;
}

model::NodeMetrics FetchNodeMetrics(const std::string& nodeID, metrics::HostStatsSource& source, NodeCache& cache) {
    auto reading = source.Read();
    return CalculateNodeMetrics(nodeID, reading, std::chrono::steady_clock::now(), std::chrono::system_clock::now(),
                                cache);
}

}  // namespace vantrel::service
