#pragma once
// libvirt's bandwidth shaping of one guest NIC.

#include <cstdint>
#include <string>

#include <libvirt/libvirt.h>

#include "core/error.h"

namespace vantrel::libvirt {

// The interface parameters of upload U and download D Mbit/s, in libvirt's
// kilobytes per second (1 Mbit/s = 128 KiB/s):
//   outbound average U*128, burst max(256, U*128/4);
//   inbound average D*128, peak D*128, burst max(256, D*128/20).
struct BandwidthParams {
    unsigned outAverage = 0;
    unsigned outBurst = 0;
    unsigned inAverage = 0;
    unsigned inPeak = 0;
    unsigned inBurst = 0;
};

// Refuses a rate whose kilobytes per second exceed libvirt's unsigned
// 32-bit fields: "限速值过大: <n> Mbps (上限 33554431)".
Result<BandwidthParams> ComputeBandwidth(uint64_t uploadMbps, uint64_t downloadMbps);

// Sets the parameters on the interface with MAC `mac` of `dom`, on the
// running guest and its persistent definition together when it runs (only
// the definition otherwise). Failure: "调用 Libvirt API 设置限速失败: <cause>".
Status SetVmNetworkBandwidth(virDomainPtr dom, const std::string& mac, uint64_t uploadMbps, uint64_t downloadMbps);

}  // namespace vantrel::libvirt
