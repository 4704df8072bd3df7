#pragma once
// Guest figures from the hypervisor's bulk statistics: usage and rates
// calculated against the previous sample of each guest, and the byte
// counters of each guest's first interface.
//
// The previous samples live in one cache (the VM service's) shared by the
// collectors and the live routes; every calculation replaces a guest's
// sample, so rates always cover the time since the previous calculation.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/task_executor.h"
#include "model/vm_metrics.h"
#include "utils/libvirt/handles.h"
#include "utils/metrics/domain_stats.h"

namespace vantrel::service {

// Guest name -> last sample; load and replace are atomic per guest.
class MonitorCache {
public:
    std::optional<model::VmSnapshot> Load(const std::string& name) const;
    void Store(const std::string& name, const model::VmSnapshot& snapshot);
    void Clear();

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, model::VmSnapshot> map_;
};

// Fills the CPU and rate fields of `metrics` from the current counters and
// the previous sample. Nothing changes when no time has passed; a counter
// below its previous value (the guest restarted) gives a rate of 0; CPU use
// needs a vCPU count above 0 and is capped at 100.
void calculateRates(model::VmMetrics& metrics, const model::VmSnapshot& current,
                    std::chrono::steady_clock::time_point now, const model::VmSnapshot& previous, unsigned vcpus);

// The figures of each guest from its counters, all taken at `now`, against
// the previous samples in `cache`, which it updates. Guests seen for the
// first time get CPU and rates of 0.
std::map<std::string, model::VmMetrics> CalculateMetrics(const std::vector<metrics::DomainCounters>& guests,
                                                         std::chrono::steady_clock::time_point now,
                                                         MonitorCache& cache);

// One bulk call (groups 62) for the running guests, then CalculateMetrics.
// Failures: "批量获取虚拟机状态失败: %v"; after 30 s without an answer,
// "拉取虚拟机监控指标超时(30s)，底层 Libvirt 可能卡顿".
Result<std::map<std::string, model::VmMetrics>> FetchAndCalculateMetrics(const libvirt::Connection& conn,
                                                                         TaskExecutor& executor, MonitorCache& cache);

// One bulk call (group 16): the first interface of each running guest that
// has one. Failures: "拉取流量状态失败: %v"; after 30 s without an answer,
// "拉取网卡流量超时(30s)，底层 Libvirt 可能卡顿".
Result<std::map<std::string, model::VmNetworkMetrics>> FetchVmNetFlows(const libvirt::Connection& conn,
                                                                       TaskExecutor& executor);

}  // namespace vantrel::service
