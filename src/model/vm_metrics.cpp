/*
 * Copies a guest's calculated figures into a JSON object and supplies the two-decimal rounding
 * helper. ToJson does not round, so the fields must already hold rounded values.
 */
#include "model/vm_metrics.h"

#include <cmath>

namespace vantrel::model {

Json VmMetrics::ToJson() const {
    Json j = Json::object();
    j["cpu_usage_rate"] = CpuUsageRate;
    j["memory_max_gb"] = MemoryMaxGB;
    j["memory_used_gb"] = MemoryUsedGB;
    j["disk_read_rate_mb"] = DiskReadRateMB;
    j["disk_write_rate_mb"] = DiskWriteRateMB;
    j["net_rx_rate_mb"] = NetRxRateMB;
    j["net_tx_rate_mb"] = NetTxRateMB;
    return j;
}

double round2(double x) { return std::round(x * 100) / 100; }

}  // namespace vantrel::model
