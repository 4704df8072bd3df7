/*
 * Turns host readings into JSON objects and byte counts into GiB figures. Json is an ordered type,
 * so keys come out in the order they are first assigned; moving an assignment reorders the output.
 */
#include "model/node.h"

namespace vantrel::model {

Json NodeMetrics::ToJson() const {
    Json j = Json::object();
    j["node_id"] = NodeID;
    j["timestamp"] = FormatRfc3339(Timestamp);
    j["cpu_usage"] = CpuUsage;
    j["load_1"] = Load1;
    j["load_5"] = Load5;
    j["load_15"] = Load15;
    j["mem_total_gb"] = MemTotalGB;
    j["mem_used_gb"] = MemUsedGB;
    j["mem_usage"] = MemUsage;
    j["sys_disk_total_gb"] = DiskTotalGB;
    j["sys_disk_used_gb"] = DiskUsedGB;
    j["sys_disk_usage"] = DiskUsage;
    j["net_rx_rate_mb"] = NetRxRateMB;
    j["net_tx_rate_mb"] = NetTxRateMB;
    j["disk_read_mb"] = DiskReadMB;
    j["disk_write_mb"] = DiskWriteMB;
    return j;
}

Json NodeNICInfo::ToJson() const {
    Json j = Json::object();
    j["name"] = Name;
    j["mac_address"] = MACAddress;
    j["ip_addresses"] = IPAddresses;  // [] when none
    j["mtu"] = MTU;
    j["flags"] = Flags;
    j["type"] = Type;
    j["attached_to"] = AttachedTo;
    return j;
}

Json CephPoolUsage::ToJson() const {
    Json health = Json::object();
    health["Status"] = HealthStatus;
    // The key is written either way: null when Reasons is absent, [] when it is present but empty.
    health["Reasons"] = Reasons ? Json(*Reasons) : Json(nullptr);
    Json j = Json::object();
    j["UsedGB"] = UsedGB;
    j["MaxAvailGB"] = MaxAvailGB;
    j["Cluster_Health"] = std::move(health);
    return j;
}

Json DiskUsageInfo::ToJson() const {
    Json j = Json::object();
    j["Path"] = Path;
    j["Total_GB"] = TotalGB;
    j["Used_GB"] = UsedGB;
    j["Avail_Gb"] = AvailGB;
    j["Usage_Percent"] = UsagePercent;
    return j;
}

// Splitting off the whole GiB first keeps the multiplication by 100 from overflowing, since the
// remainder is below 2^30. For 2147483647 bytes, one short of 2 GiB, this gives 100 + 99 = 199
// hundredths, so 1.99 and not 2.00.
double GiBCut2(uint64_t bytes) {
    constexpr uint64_t kGiB = 1ull << 30;
    // Whole hundredths of a GiB, computed in integers so that no rounding of
    // a double can lift a value over the cut.
    const uint64_t hundredths = (bytes / kGiB) * 100 + ((bytes % kGiB) * 100) / kGiB;
    return static_cast<double>(hundredths) / 100;
}

}  // namespace vantrel::model
