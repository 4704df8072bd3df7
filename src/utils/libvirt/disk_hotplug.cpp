/*
 * Attaches disks to a guest, detaches them and limits their throughput through libvirt. Each
 * operation looks the guest up by name, reads its current XML, works out the disk's target name
 * from it, and only then calls libvirt to make the change, so an error before that last call
 * leaves the guest as it was. Detaching has one step more: it polls the XML until the device has
 * left the running guest. Nothing is cached between calls.
 */
#include "utils/libvirt/disk_hotplug.h"

#include <libvirt/libvirt.h>

#include <cstdio>
#include <iterator>
#include <limits>
#include <thread>

#include "core/log.h"
#include "utils/libvirt/error.h"
#include "utils/vmxml/disk_match.h"
#include "utils/vmxml/domain_xml.h"

namespace vantrel::libvirt {
namespace {

// Returns the bare libvirt error, so that each caller can put its own text in front.
Result<Domain> lookup(const Connection& conn, const std::string& name) {
    virDomainPtr p = virDomainLookupByName(conn.get(), name.c_str());
    if (!p) return Fail(LastError());
    return Domain(p);
}

// With flags 0, libvirt describes the live devices of an active guest and the persistent
// definition of a stopped one.
Result<std::string> liveXml(virDomainPtr dom) {
    char* xml = virDomainGetXMLDesc(dom, 0);
    if (!xml) return Fail(LastError());
    return TakeText(xml);
}

// The persistent definition always; the live guest too while it runs.
Result<unsigned> changeFlags(virDomainPtr dom) {
    int state = 0, reason = 0;
    if (virDomainGetState(dom, &state, &reason, 0) < 0) return Fail(LastError());
    unsigned flags = VIR_DOMAIN_AFFECT_CONFIG;
    if (state == VIR_DOMAIN_RUNNING) flags |= VIR_DOMAIN_AFFECT_LIVE;
    return flags;
}

// Detaches `fragment` and, when the live guest was changed, waits for the
// device to leave it: libvirt may return while the guest still holds it.
Status detachAndWait(virDomainPtr dom, const std::string& name, const std::string& fragment,
                     const std::string& target, unsigned flags, std::chrono::milliseconds wait,
                     const char* failurePrefix) {
    // The prefix may be empty, as it is for local disks; the error text then starts with libvirt's
    // own words.
    if (virDomainDetachDeviceFlags(dom, fragment.c_str(), flags) < 0) return Fail(LastError().wrap(failurePrefix));
    // On a time-out the detach request has already been accepted and the persistent definition
    // changed; the error says only that the running guest still held the device at the end of the
    // wait.
    if ((flags & VIR_DOMAIN_AFFECT_LIVE) && !WaitDiskGone(dom, target, wait))
        return Failf("卸载磁盘超时: 设备 {} 仍在虚拟机 {} 中", target, name);
    return {};
}

}  // namespace

// Polls about every 100 ms and looks before it checks the clock, so even a wait of zero gets one
// look. With 250 ms and quick calls it looks at about 0, 100, 200 and 300 ms, then gives up; the
// wait can thus run over by one pause and the time of the libvirt calls. The caller's thread is
// blocked meanwhile.
bool WaitDiskGone(virDomainPtr dom, const std::string& target, std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (true) {
        // The XML alone would not do: once a persistent guest has stopped, it shows the definition
        // and no longer the live devices, so the state is asked as well.
        auto xml = liveXml(dom);
        // A guest that stopped meanwhile holds nothing any more.
        if (!xml || virDomainIsActive(dom) != 1) return true;
        if (!vmxml::HasDiskTarget(*xml, target)) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

Status AttachLocalDiskToVm(const Connection& conn, const std::string& name, const std::string& path) {
    auto dom = lookup(conn, name);
    if (!dom) return Fail(dom.error().wrap("找不到虚拟机: "));
    auto xml = liveXml(dom->get());
    if (!xml) return Fail(xml.error().wrap("获取虚拟机XML描述失败: "));
    // The name is taken from the XML just read, so it reflects the guest's disks at this moment;
    // the fragment and the log line below both use it.
    auto dev = vmxml::getNextVirtioDeviceName(*xml);
    if (!dev) return Fail(dev.error().wrap("计算可用盘符失败: "));
    auto fragment = vmxml::GenerateLocalDiskXml(path, *dev);
    if (!fragment) return Fail(fragment.error());
    auto flags = changeFlags(dom->get());
    if (!flags) return Fail(flags.error());
    // One call covers both the definition and, if flagged, the live guest, so the disk has the
    // same target name in each.
    if (virDomainAttachDeviceFlags(dom->get(), fragment->c_str(), *flags) < 0)
        return Fail(LastError().wrap("挂载磁盘失败: "));
    log::Printf("✅ 已将磁盘 {} 挂载到虚拟机 {} ({})", path, name, *dev);
    return {};
}

// Takes the same steps as AttachLocalDiskToVm; the fragment differs, being built from the secret's
// UUID, the image name and the monitors, and so do some error texts.
Status AttachCephDiskToVm(const Connection& conn, const std::string& name, const std::string& secretUuid,
                          const std::string& rbdName, const std::vector<std::string>& monitors) {
    auto dom = lookup(conn, name);
    if (!dom) return Fail(dom.error().wrap("找不到虚拟机: "));
    auto xml = liveXml(dom->get());
    if (!xml) return Fail(xml.error().wrap("获取虚拟机XML描述失败: "));
    auto dev = vmxml::getNextVirtioDeviceName(*xml);
    if (!dev) return Fail(dev.error());
    auto fragment = vmxml::GenerateCephDiskXml(secretUuid, rbdName, monitors, *dev);
    if (!fragment) return Fail(fragment.error());
    auto flags = changeFlags(dom->get());
    if (!flags) return Fail(flags.error().wrap("获取虚拟机状态失败: "));
    if (virDomainAttachDeviceFlags(dom->get(), fragment->c_str(), *flags) < 0)
        return Fail(LastError().wrap("挂载 Ceph 磁盘失败: "));
    log::Printf("✅ 已将 Ceph 磁盘 {} 挂载到虚拟机 {} ({})", rbdName, name, *dev);
    return {};
}

// `diskName` only serves to find the disk in the XML. From then on its target name identifies it,
// both in the detach fragment and in the wait.
Status DetachLocalDiskByName(const Connection& conn, const std::string& name, const std::string& diskName,
                             std::chrono::milliseconds wait) {
    auto dom = lookup(conn, name);
    if (!dom) return Fail(dom.error());
    auto xml = liveXml(dom->get());
    if (!xml) return Fail(xml.error().wrap("获取 XML 失败: "));
    auto disk = vmxml::FindDiskByName(*xml, diskName);
    if (!disk) return Fail(disk.error());
    auto fragment = vmxml::LocalDetachXml(disk->target);
    if (!fragment) return Fail(fragment.error());
    // A state that cannot be read counts as not running.
    const unsigned flags = changeFlags(dom->get()).value_or(VIR_DOMAIN_AFFECT_CONFIG);
    // Without the live flag this returns as soon as libvirt has changed the definition, and `wait`
    // is not used.
    if (auto st = detachAndWait(dom->get(), name, *fragment, disk->target, flags, wait, ""); !st) return st;
    log::Printf("✅ 已从虚拟机 {} 卸载磁盘 {} ({})", name, disk->source, disk->target);
    return {};
}

Status DetachCephDiskFromVm(const Connection& conn, const std::string& name, const std::string& rbdName,
                            std::chrono::milliseconds wait) {
    auto dom = lookup(conn, name);
    if (!dom) return Fail(dom.error().wrap("找不到虚拟机: "));
    auto xml = liveXml(dom->get());
    if (!xml) return Fail(xml.error().wrap("获取虚拟机XML失败: "));
    auto disk = vmxml::FindNetworkDisk(*xml, rbdName);
    if (!disk) {
        // A missing disk keeps its NotFound kind and gets a message naming the image, so callers
        // can tell it from XML that could not be read.
        if (disk.error().kind() == ErrorKind::NotFound)
            return Fail(fmt::format("虚拟机中未找到路径为 [{}] 的磁盘", rbdName), ErrorKind::NotFound);
        return Fail(disk.error().wrap("解析XML失败: "));
    }
    // This fragment needs the image name as well as the target, where the local one is built from
    // the target alone.
    auto fragment = vmxml::CephDetachXml(rbdName, disk->target);
    if (!fragment) return Fail(fragment.error());
    auto flags = changeFlags(dom->get());
    if (!flags) return Fail(flags.error());
    if (auto st = detachAndWait(dom->get(), name, *fragment, disk->target, *flags, wait, "执行卸载失败: "); !st)
        return st;
    log::Printf("✅ 已从虚拟机 {} 卸载 Ceph 磁盘 {} ({})", name, rbdName, disk->target);
    return {};
}

// Byte rates arrive in MiB/s and leave in bytes per second, so 100 becomes 104857600; operation
// rates keep their number. A value above the limit is refused, not cut down, and the error names
// the request field.
Result<DiskRateValues> DiskRateFromLimit(const model::SingelDiskLimit& l) {
    constexpr uint64_t kMiB = 1048576;
    auto bytes = [&](const char* key, uint64_t mib) -> Result<uint64_t> {
        // Dividing the limit avoids multiplying first, which could wrap round: 17592186044416 MiB
        // times 1048576 is 2 to the power of 64, which would end up as 0 and pass the check.
        if (mib > kMaxThrottleValue / kMiB)
            return Fail(fmt::format("限速值 {}={} MiB/s 超出上限 {} 字节/秒", key, mib, kMaxThrottleValue),
                        ErrorKind::Invalid);
        return mib * kMiB;
    };
    auto ops = [&](const char* key, uint64_t n) -> Result<uint64_t> {
        if (n > kMaxThrottleValue)
            return Fail(fmt::format("限速值 {}={} 超出上限 {}", key, n, kMaxThrottleValue), ErrorKind::Invalid);
        return n;
    };
    DiskRateValues v{};
    // Pairs a converted value with the field it belongs to, so one loop can check and store them
    // all.
    struct Entry {
        uint64_t* out;
        Result<uint64_t> value;
    };
    // All eight conversions run before the loop starts; when several values are too large, the
    // first in this order is reported. The partly filled `v` is then discarded.
    for (auto& e : {Entry{&v.readBytes, bytes("read_rate", l.ReadRate)},
                    Entry{&v.readBytesMax, bytes("read_rate_burst", l.ReadRateBurst)},
                    Entry{&v.writeBytes, bytes("write_rate", l.WriteRate)},
                    Entry{&v.writeBytesMax, bytes("write_rate_burst", l.WriteRateBurst)},
                    Entry{&v.readIops, ops("read_iorate", l.ReadIORate)},
                    Entry{&v.readIopsMax, ops("read_iorate_burst", l.ReadIORateBurst)},
                    Entry{&v.writeIops, ops("write_iorate", l.WriteIORate)},
                    Entry{&v.writeIopsMax, ops("write_iorate_burst", l.WriteIORateBurst)}}) {
        if (!e.value) return Fail(e.value.error());
        *e.out = *e.value;
    }
    return v;
}

Status SetDiskRate(const Connection& conn, const model::SetDiskRateReq& req) {
    // The request is checked and converted before libvirt is asked anything, so a bad one fails
    // the same way whether or not the guest exists.
    if (!req.DisksLimit) return Fail("缺少 disks_limit", ErrorKind::Invalid);
    auto values = DiskRateFromLimit(*req.DisksLimit);
    if (!values) return Fail(values.error());
    auto dom = lookup(conn, req.Name);
    if (!dom) return Fail(dom.error().wrap(fmt::format("找不到虚拟机 [{}]: ", req.Name)));
    // Decides the flags further down. Should the guest stop in between, libvirt refuses the live
    // flag and the call returns its error.
    const bool active = virDomainIsActive(dom->get()) == 1;
    auto xml = liveXml(dom->get());
    if (!xml) return Fail(xml.error().wrap("获取 XML 失败: "));
    auto disk = vmxml::FindDiskByName(*xml, req.DisksLimit->DiskPath);
    if (!disk) return Fail(disk.error());

    struct Param {
        const char* field;
        uint64_t value;
    };
    // All eight values are sent each time, zeros included; libvirt takes a zero as no limit, so an
    // earlier limit is lifted and not kept.
    const Param params[] = {
        {VIR_DOMAIN_BLOCK_IOTUNE_READ_BYTES_SEC, values->readBytes},
        {VIR_DOMAIN_BLOCK_IOTUNE_READ_BYTES_SEC_MAX, values->readBytesMax},
        {VIR_DOMAIN_BLOCK_IOTUNE_WRITE_BYTES_SEC, values->writeBytes},
        {VIR_DOMAIN_BLOCK_IOTUNE_WRITE_BYTES_SEC_MAX, values->writeBytesMax},
        {VIR_DOMAIN_BLOCK_IOTUNE_READ_IOPS_SEC, values->readIops},
        {VIR_DOMAIN_BLOCK_IOTUNE_READ_IOPS_SEC_MAX, values->readIopsMax},
        {VIR_DOMAIN_BLOCK_IOTUNE_WRITE_IOPS_SEC, values->writeIops},
        {VIR_DOMAIN_BLOCK_IOTUNE_WRITE_IOPS_SEC_MAX, values->writeIopsMax},
    };
    // The vector owns the parameters and their names sit inside the structs, so there is nothing
    // for virTypedParamsFree to release.
    std::vector<virTypedParameter> typed(std::size(params));
    for (size_t i = 0; i < std::size(params); ++i) {
        virTypedParameter& p = typed[i];
        p = {};
        // The name is a fixed-size array within the struct; the bound keeps the copy inside it and
        // ends it with a null.
        std::snprintf(p.field, VIR_TYPED_PARAM_FIELD_LENGTH, "%s", params[i].field);
        p.type = VIR_TYPED_PARAM_ULLONG;
        // `value` is a union: the member written must be the one that the type set above
        // announces.
        p.value.ul = params[i].value;
    }
    const unsigned flags = active ? (VIR_DOMAIN_AFFECT_LIVE | VIR_DOMAIN_AFFECT_CONFIG) : VIR_DOMAIN_AFFECT_CONFIG;
    // The target name, not the path from the request, tells libvirt which disk to limit.
    if (virDomainSetBlockIoTune(dom->get(), disk->target.c_str(), typed.data(), static_cast<int>(typed.size()),
                                flags) < 0)
        return Fail(LastError());
    log::Write("设置限速成功");
    return {};
}

}  // namespace vantrel::libvirt
