#pragma once
// Host records: the node's figures and the cumulative reading they are
// measured against, its network interfaces, a Ceph pool's usage with the
// cluster's health and a path's file-system usage.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/timefmt.h"
#include "model/response.h"

namespace vantrel::model {

// The previous cumulative reading of the host. Times are monotonic: only the
// difference between two readings matters, and a step of the wall clock
// changes nothing. CPU times are in clock ticks (USER_HZ).
struct NodeSnapshot {
    std::chrono::steady_clock::time_point Timestamp{};
    uint64_t NetRxBytes = 0;  // all interfaces together
    uint64_t NetTxBytes = 0;
    uint64_t DiskReadBytes = 0;  // every block device
    uint64_t DiskWriteBytes = 0;
    bool HasCpu = false;
    uint64_t CpuTotal = 0;  // all CPU time
    uint64_t CpuIdle = 0;   // idle and waiting for I/O
};

// The host's figures of one reading, each rounded to two decimals (half away
// from zero); a figure that could not be read is 0.
struct NodeMetrics {
    std::string NodeID;
    SystemTime Timestamp{};
    double CpuUsage = 0;  // percent, since the previous reading
    double Load1 = 0, Load5 = 0, Load15 = 0;
    double MemTotalGB = 0, MemUsedGB = 0;  // GiB; used = total - available
    double MemUsage = 0;                   // percent
    double DiskTotalGB = 0, DiskUsedGB = 0;  // the file system of "/", GiB
    double DiskUsage = 0;                    // percent
    double NetRxRateMB = 0, NetTxRateMB = 0;  // MiB/s, all interfaces
    double DiskReadMB = 0, DiskWriteMB = 0;   // MiB/s, all block devices

    // {"node_id", "timestamp", "cpu_usage", "load_1", "load_5", "load_15",
    //  "mem_total_gb", "mem_used_gb", "mem_usage", "sys_disk_total_gb",
    //  "sys_disk_used_gb", "sys_disk_usage", "net_rx_rate_mb",
    //  "net_tx_rate_mb", "disk_read_mb", "disk_write_mb"}
    Json ToJson() const;
};

// One network interface of the host.
struct NodeNICInfo {
    std::string Name;
    std::string MACAddress;                // as the system reports it; empty without one
    std::vector<std::string> IPAddresses;  // IPv4 without prefix length, in system order
    int MTU = 0;
    std::string Flags;  // "up" or "down"
    std::string Type;   // "Bridge" (an OVS bridge's own interface) or "PhyNet"
    std::string AttachedTo;  // the OVS bridge a "PhyNet" interface is a port of

    // {"name", "mac_address", "ip_addresses", "mtu", "flags", "type", "attached_to"}
    Json ToJson() const;
};

// The usage of one Ceph pool and the cluster's health.
struct CephPoolUsage {
    double UsedGB = 0;      // GiB, cut to two decimals
    double MaxAvailGB = 0;  // GiB, cut to two decimals
    std::string HealthStatus;
    // One "[<check>]: <summary>" per health check, sorted by check name;
    // absent (null) when the status is HEALTH_OK.
    std::optional<std::vector<std::string>> Reasons;

    // {"UsedGB", "MaxAvailGB", "Cluster_Health": {"Status", "Reasons"}}
    Json ToJson() const;
};

// The usage of the file system holding a path.
struct DiskUsageInfo {
    std::string Path;
    double TotalGB = 0, UsedGB = 0, AvailGB = 0;  // GiB, cut to two decimals
    std::string UsagePercent;                     // "%.2f%%"

    // {"Path", "Total_GB", "Used_GB", "Avail_Gb", "Usage_Percent"}
    Json ToJson() const;
};

// Bytes as GiB, cut (not rounded) to two decimals.
double GiBCut2(uint64_t bytes);

}  // namespace vantrel::model
