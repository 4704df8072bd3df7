/*
 * Turns an upload and a download rate into libvirt's interface parameters and applies them to one
 * guest NIC. ComputeBandwidth does the arithmetic and the range check before libvirt is called, so
 * a refused rate changes nothing. SetVmNetworkBandwidth then packs the five values into one list
 * and sets them in a single call.
 */
#include "utils/libvirt/bandwidth.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "core/log.h"
#include "utils/libvirt/error.h"

namespace vantrel::libvirt {

namespace {

constexpr uint64_t kKiBPerMbit = 128;
// 4294967295 / 128 is 33554431, and 33554431 * 128 still fits in 32 bits, so the casts in
// ComputeBandwidth lose nothing.
constexpr uint64_t kMaxMbps = std::numeric_limits<unsigned>::max() / kKiBPerMbit;

// Owns the list that libvirt allocates, and frees it on every way out of the function.
struct TypedParams {
    virTypedParameterPtr params = nullptr;
    int count = 0;
    int capacity = 0;
    ~TypedParams() { virTypedParamsFree(params, count); }
};

}  // namespace

Result<BandwidthParams> ComputeBandwidth(uint64_t uploadMbps, uint64_t downloadMbps) {
    for (uint64_t v : {uploadMbps, downloadMbps})
        if (v > kMaxMbps) return Failf("限速值过大: {} Mbps (上限 {})", v, kMaxMbps);
    const auto up = static_cast<unsigned>(uploadMbps * kKiBPerMbit);
    const auto down = static_cast<unsigned>(downloadMbps * kKiBPerMbit);
    BandwidthParams p;
    p.outAverage = up;
    // The floor holds up to 8 Mbit/s (1024 / 4 = 256); 10 Mbit/s gives 1280 / 4 = 320.
    p.outBurst = std::max(256u, up / 4);
    p.inAverage = down;
    p.inPeak = down;
    // Here the floor holds up to 40 Mbit/s (5120 / 20 = 256); 100 Mbit/s gives 12800 / 20 = 640.
    p.inBurst = std::max(256u, down / 20);
    return p;
}

Status SetVmNetworkBandwidth(virDomainPtr dom, const std::string& mac, uint64_t uploadMbps, uint64_t downloadMbps) {
    auto p = ComputeBandwidth(uploadMbps, downloadMbps);
    if (!p) return Fail(p.error().text(), ErrorKind::Invalid);
    log::Printf("虚拟机上传限速为：{}", uploadMbps);

    TypedParams tp;
    const std::pair<const char*, unsigned> values[] = {
        {VIR_DOMAIN_BANDWIDTH_OUT_AVERAGE, p->outAverage}, {VIR_DOMAIN_BANDWIDTH_OUT_BURST, p->outBurst},
        {VIR_DOMAIN_BANDWIDTH_IN_AVERAGE, p->inAverage},   {VIR_DOMAIN_BANDWIDTH_IN_PEAK, p->inPeak},
        {VIR_DOMAIN_BANDWIDTH_IN_BURST, p->inBurst},
    };
    // An add may reallocate the array, so libvirt gets the addresses of the pointer, count and
    // capacity.
    for (const auto& [name, value] : values)
        if (virTypedParamsAddUInt(&tp.params, &tp.count, &tp.capacity, name, value) < 0)
            return Fail(LastError().wrap("调用 Libvirt API 设置限速失败: "));

    int state = 0, reason = 0;
    if (virDomainGetState(dom, &state, &reason, 0) < 0)
        return Fail(LastError().wrap("调用 Libvirt API 设置限速失败: "));
    unsigned flags = VIR_DOMAIN_AFFECT_CONFIG;
    // A paused guest still has live devices to change. For a stopped one libvirt would refuse the
    // live flag, and the whole call with it.
    if (state == VIR_DOMAIN_RUNNING || state == VIR_DOMAIN_PAUSED) flags |= VIR_DOMAIN_AFFECT_LIVE;
    if (virDomainSetInterfaceParameters(dom, mac.c_str(), tp.params, tp.count, flags) < 0)
        return Fail(LastError().wrap("调用 Libvirt API 设置限速失败: "));
    log::Printf("✅ 双向限速成功应用于网卡(MAC: {}) -> 上传: {} Mbps, 下载: {} Mbps\n", mac, uploadMbps, downloadMbps);
    return {};
}

}  // namespace vantrel::libvirt
