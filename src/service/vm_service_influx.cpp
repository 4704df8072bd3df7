// VmService's operations on the time-series store, handed to its InfluxStore.

#include "service/vm_service.h"

namespace vantrel::service {

// Passes bucket set-up, retention and peer sync straight to the InfluxStore; clearing a guest's
// data instead runs through a free function, given the store's client, org and first two buckets.
Status VmService::InitBucket() { return influx_.InitBucket(); }

Status VmService::SetRetention(const std::string& bucketName, uint64_t days) {
    return influx_.SetRetention(bucketName, days);
}

void VmService::ClearInfluxDbData(const std::string& vmName) {
    const auto& o = influx_.options();
    // Without the qualifier the name would find this member, which takes one argument, and the
    // call would not compile.
    service::ClearInfluxDbData(influx_.client(), o.org, vmName, o.buckets[0], o.buckets[1]);
}

Status VmService::SyncInfluxVMDataV2(const std::string& vmName, const std::string& peerIp, const std::string& token) {
    return influx_.SyncInfluxVMDataV2(vmName, peerIp, token);
}

}  // namespace vantrel::service
