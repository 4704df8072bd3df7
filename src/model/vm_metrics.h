#pragma once
// Guest metrics: the cumulative sample kept between two readings, the
// figures calculated from two samples, and the traffic record of a guest.

#include <chrono>
#include <cstdint>
#include <string>

#include "model/response.h"

namespace vantrel::model {

// The previous sample of one guest; counters are cumulative since the guest
// started. The time is monotonic: only differences between samples matter.
struct VmSnapshot {
    uint64_t CpuTimeNs = 0;
    uint64_t DiskReadBytes = 0;  // summed over all block devices
    uint64_t DiskWriteBytes = 0;
    uint64_t NetRxBytes = 0;  // summed over all interfaces
    uint64_t NetTxBytes = 0;
    std::chrono::steady_clock::time_point Timestamp{};
};

// Figures of one guest, each rounded to two decimals (half away from zero).
struct VmMetrics {
    double CpuUsageRate = 0;    // percent of the guest's vCPUs, 0..100
    double MemoryMaxGB = 0;     // GiB
    double MemoryUsedGB = 0;    // GiB
    double DiskReadRateMB = 0;  // MiB/s
    double DiskWriteRateMB = 0;
    double NetRxRateMB = 0;
    double NetTxRateMB = 0;

    // {"cpu_usage_rate", "memory_max_gb", "memory_used_gb",
    //  "disk_read_rate_mb", "disk_write_rate_mb", "net_rx_rate_mb",
    //  "net_tx_rate_mb"}
    Json ToJson() const;
};

// Cumulative byte counters of a guest's first interface.
struct VmNetworkMetrics {
    std::string InterfaceName;
    uint64_t RxBytes = 0;
    uint64_t TxBytes = 0;
};

// x rounded to two decimals, half away from zero.
double round2(double x);

}  // namespace vantrel::model
