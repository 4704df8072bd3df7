#pragma once
// A guest's resource settings in its definition: CPU count and memory, the
// CPU cap (scheduler quotas), the boot order and CD-ROM media.

#include <cstdint>
#include <string>

#include "core/error.h"
#include "model/vm_requests.h"
#include "utils/libvirt/handles.h"

namespace vantrel::libvirt {

// The checks of a resize that need no change: memory_mb × 1024 must fit
// libvirt's KiB count (unsigned long), cpu_cores at least 1 and at most
// `maxVcpus`. Refusals: "内存大小 %d MiB 超出上限", "CPU 核心数 %d 超出虚拟化层上限 %d".
Status CheckResizeValues(uint64_t cpuCores, uint64_t memoryMB, int maxVcpus);

// The largest vCPU count the hypervisor allows for the guest's domain type.
// Failure: "获取虚拟化层 CPU 上限失败: %v".
Result<int> MaxVcpusOf(const Connection& conn, virDomainPtr dom);

// Steps 2 and 3 of a resize on the persistent definition (maximum, then
// current memory; maximum, then current vCPUs), with their failure texts.
Status ApplyResizeConfig(virDomainPtr dom, uint64_t cpuCores, uint64_t memoryMB);

// The scheduler values of a CPU cap, all in microseconds.
struct CpuRateValues {
    uint64_t vcpuPeriod = 100000;
    int64_t vcpuQuota = -1;  // -1: no cap
    uint64_t globalPeriod = 100000;
    int64_t globalQuota = -1;  // -1: no cap
    int64_t emulatorQuota = 50000;
};

// libvirt's largest CFS quota (2^44 - 1 µs).
inline constexpr int64_t kMaxCpuQuota = 17592186044415LL;

// limit_per × 1000 per vCPU and cpu_cores times that for the whole guest;
// 0 means no cap (both quotas -1). Refused: cpu_cores 0, and a quota beyond
// kMaxCpuQuota (which would otherwise overflow and turn into "no cap"):
// "CPU 限额 %d%% × %d 核超出上限".
Result<CpuRateValues> CpuRateFromRequest(uint64_t limitPer, uint64_t cpuCores);

// Writes the five values, live and persistent while the guest runs,
// persistent only otherwise. Failures: the lookup's and the state's errors
// unchanged, "设置Cpu速率失效：%v".
Status SetCpuRate(const Connection& conn, const std::string& name, uint64_t limitPer, uint64_t cpuCores);

// True for the four boot presets.
bool IsBootPreset(const std::string& preset);

// Replaces the os section's boot devices in `document` with the preset's.
// Unknown preset: "未知的启动顺序选项: %s".
Result<std::string> ApplyBootPreset(const std::string& document, const std::string& preset);

// Redefines the guest from its persistent definition (read with its secure
// parts, so the console password stays) with the preset's boot order.
Status UpdateVmBootOrder(const Connection& conn, const std::string& name, const std::string& preset);

// Inserts (is_mount) or ejects the CD-ROM drive of the request in the
// persistent definition only. The caller has checked the target and the
// medium. Failures: the lookup's error, "挂载 ISO (添加光驱) 失败: %v",
// "卸载 ISO (添加光驱) 失败: %v".
Status MountIsoMedia(const Connection& conn, const model::MountIsoReq& req);

}  // namespace vantrel::libvirt
