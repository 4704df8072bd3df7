#pragma once
// Counters of the running guests from libvirt's bulk statistics call
// (virConnectGetAllDomainStats), one call for all guests of the host.

#include <libvirt/libvirt.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/task_executor.h"
#include "utils/libvirt/handles.h"

namespace vantrel::metrics {

// Statistics groups: CPU total, balloon, vCPU, interface and block (62) for
// the performance figures; interface only (16) for traffic.
inline constexpr unsigned kPerformanceStats = VIR_DOMAIN_STATS_CPU_TOTAL | VIR_DOMAIN_STATS_BALLOON |
                                              VIR_DOMAIN_STATS_VCPU | VIR_DOMAIN_STATS_INTERFACE |
                                              VIR_DOMAIN_STATS_BLOCK;
inline constexpr unsigned kTrafficStats = VIR_DOMAIN_STATS_INTERFACE;

struct NicCounters {
    std::string name;
    uint64_t rxBytes = 0;
    uint64_t txBytes = 0;
};

// What one guest's statistics record holds; absent values stay 0.
struct DomainCounters {
    std::string name;
    uint64_t cpuTimeNs = 0;          // "cpu.time"
    bool hasBalloon = false;         // any "balloon.*" value present
    uint64_t balloonMaximumKiB = 0;  // "balloon.maximum"
    uint64_t balloonUsableKiB = 0;   // "balloon.usable"
    unsigned vcpuEntries = 0;        // distinct "vcpu.<n>.*" entries
    uint64_t diskReadBytes = 0;      // sum of "block.<n>.rd.bytes"
    uint64_t diskWriteBytes = 0;     // sum of "block.<n>.wr.bytes"
    std::vector<NicCounters> nics;   // "net.<n>.*" in index order
};

// Reads the typed parameters of one statistics record (the name is not
// among them and is left empty).
DomainCounters ParseDomainStats(const virTypedParameter* params, int count);

struct BulkStatsRequest {
    unsigned stats = kPerformanceStats;
    std::chrono::milliseconds wait = std::chrono::seconds(30);
    std::string timeoutText;  // the error when the wait passes (kind Timeout)
    std::string failPrefix;   // put before the hypervisor's error
};

// The counters of every active guest. The call runs on the executor;
// when `wait` passes first, `timeoutText` is returned at once and the call's
// records are released by that thread when it completes. A guest whose name
// cannot be read is left out. Every domain handle is released exactly once.
Result<std::vector<DomainCounters>> FetchDomainStats(const libvirt::Connection& conn, const BulkStatsRequest& req,
                                                     TaskExecutor& executor);

// Bulk statistics calls made by this process so far (for measurements).
uint64_t BulkStatsCalls();

}  // namespace vantrel::metrics
