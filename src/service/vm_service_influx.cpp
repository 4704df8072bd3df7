// VmService's operations on the time-series store, handed to its InfluxStore.

#include "service/vm_service.h"

namespace vantrel::service {
namespace {

Error noStore() { return Error("未配置 InfluxDB 客户端", ErrorKind::Unavailable); }

}  // namespace

Status VmService::InitBucket() {
    if (!options_.influx) return Fail(noStore());
    return options_.influx->InitBucket();
}

Status VmService::SetRetention(const std::string& bucketName, uint64_t days) {
    if (!options_.influx) return Fail(noStore());
    return options_.influx->SetRetention(bucketName, days);
}

void VmService::ClearInfluxDbData(const std::string& vmName) {
    if (!options_.influx) return;
    const auto& o = options_.influx->options();
    service::ClearInfluxDbData(options_.influx->client(), o.org, vmName, o.buckets[0], o.buckets[1]);
}

Status VmService::SyncInfluxVMDataV2(const std::string& vmName, const std::string& peerIp, const std::string& token) {
    if (!options_.influx) return Fail(noStore());
    return options_.influx->SyncInfluxVMDataV2(vmName, peerIp, token);
}

}  // namespace vantrel::service
