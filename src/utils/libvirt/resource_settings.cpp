/*
 * Changes a guest's CPU, memory, CPU cap, boot order and CD-ROM settings through libvirt. A resize
 * is split into MaxVcpusOf, which finds the limit, CheckResizeValues, which tests the request
 * against it, and ApplyResizeConfig, which writes without checking again, so they belong in that
 * order. SetCpuRate computes its quotas before it touches the guest. The boot order is changed by
 * editing the domain document and defining it again. Only the CPU cap reaches a running guest at
 * once; the other writes go to the persistent definition.
 */
#include "utils/libvirt/resource_settings.h"

#include <libvirt/libvirt.h>

#include <climits>
#include <cstdio>
#include <sstream>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "core/log.h"
#include "model/vm_settings_requests.h"
#include "utils/libvirt/error.h"
#include "utils/vmxml/domain_xml.h"

namespace vantrel::libvirt {
namespace {

Result<Domain> lookup(const Connection& conn, const std::string& name) {
    virDomainPtr p = virDomainLookupByName(conn.get(), name.c_str());
    if (!p) return Fail(LastError());
    return Domain(p);
}

// The type tag tells libvirt which union member to read, so p.type and the member assigned must
// agree. Periods use this unsigned form; quotas use llParam, since -1 has to be representable.
virTypedParameter ullParam(const char* field, uint64_t v) {
    virTypedParameter p{};
    std::snprintf(p.field, VIR_TYPED_PARAM_FIELD_LENGTH, "%s", field);
    p.type = VIR_TYPED_PARAM_ULLONG;
    p.value.ul = v;
    return p;
}

virTypedParameter llParam(const char* field, int64_t v) {
    virTypedParameter p{};
    std::snprintf(p.field, VIR_TYPED_PARAM_FIELD_LENGTH, "%s", field);
    p.type = VIR_TYPED_PARAM_LLONG;
    p.value.l = v;
    return p;
}

// The lists are static, so the returned pointer stays valid after the call. Their order is the
// boot order, and null marks an unknown preset.
const std::vector<const char*>* presetDevices(const std::string& preset) {
    static const std::vector<const char*> hdOnly{"hd"}, cdromOnly{"cdrom"}, cdromHd{"cdrom", "hd"},
        hdCdrom{"hd", "cdrom"};
    if (preset == model::kBootHdOnly) return &hdOnly;
    if (preset == model::kBootCdromOnly) return &cdromOnly;
    if (preset == model::kBootCdromHd) return &cdromHd;
    if (preset == model::kBootHdCdrom) return &hdCdrom;
    return nullptr;
}

}  // namespace

Status CheckResizeValues(uint64_t cpuCores, uint64_t memoryMB, int maxVcpus) {
    // Dividing the limit instead of multiplying the request keeps the test itself from
    // overflowing.
    if (memoryMB > ULONG_MAX / 1024) return Fail(fmt::format("内存大小 {} MiB 超出上限", memoryMB), ErrorKind::Invalid);
    // maxVcpus is tested for being positive before the cast, which would turn a negative value
    // into a huge limit.
    if (cpuCores == 0 || maxVcpus <= 0 || cpuCores > static_cast<uint64_t>(maxVcpus))
        return Fail(fmt::format("CPU 核心数 {} 超出虚拟化层上限 {}", cpuCores, maxVcpus), ErrorKind::Invalid);
    return {};
}

// Reads emulator, architecture, machine and domain type from the guest's persistent definition,
// then asks for the capabilities of exactly that combination, because the vCPU limit depends on
// it.
Result<int> MaxVcpusOf(const Connection& conn, virDomainPtr dom) {
    char* raw = virDomainGetXMLDesc(dom, VIR_DOMAIN_XML_INACTIVE);
    if (!raw) return Fail(LastError().wrap("获取虚拟化层 CPU 上限失败: "));
    const std::string xml = TakeText(raw);
    pugi::xml_document doc;
    if (auto r = doc.load_buffer(xml.data(), xml.size()); !r)
        return Failf("获取虚拟化层 CPU 上限失败: {}", r.description());
    auto domain = doc.child("domain");
    auto type = domain.child("os").child("type");
    const std::string emulator = domain.child("devices").child_value("emulator");
    const std::string arch = type.attribute("arch").as_string();
    const std::string machine = type.attribute("machine").as_string();
    const std::string virtType = domain.attribute("type").as_string();
    // Passes null for a value the definition lacks, which lets libvirt pick its default. The
    // pointers refer to the local strings above, which outlive the call.
    auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    char* capsRaw = virConnectGetDomainCapabilities(conn.get(), orNull(emulator), orNull(arch), orNull(machine),
                                                    orNull(virtType), 0);
    if (!capsRaw) return Fail(LastError().wrap("获取虚拟化层 CPU 上限失败: "));
    const std::string caps = TakeText(capsRaw);
    pugi::xml_document capsDoc;
    if (auto r = capsDoc.load_buffer(caps.data(), caps.size()); !r)
        return Failf("获取虚拟化层 CPU 上限失败: {}", r.description());
    // A missing element or attribute reads as 0 and is refused below, so callers get a positive
    // limit or an error.
    const int max = capsDoc.child("domainCapabilities").child("vcpu").attribute("max").as_int(0);
    if (max <= 0) return Fail("获取虚拟化层 CPU 上限失败: 能力描述中没有 vcpu 上限");
    return max;
}

Status ApplyResizeConfig(virDomainPtr dom, uint64_t cpuCores, uint64_t memoryMB) {
    // 4096 MiB becomes 4194304 KiB. The product fits only because CheckResizeValues has bounded
    // memoryMB.
    const unsigned long kib = static_cast<unsigned long>(memoryMB * 1024);
    // The maximum goes first, since a current value above the old maximum would be refused when
    // growing. The vCPU calls follow the same order. Steps done before a failing one are not
    // rolled back.
    if (virDomainSetMemoryFlags(dom, kib, unsigned(VIR_DOMAIN_AFFECT_CONFIG) | unsigned(VIR_DOMAIN_MEM_MAXIMUM)) < 0)
        return Fail(LastError().wrap("扩大内存上限失败: "));
    if (virDomainSetMemoryFlags(dom, kib, VIR_DOMAIN_AFFECT_CONFIG) < 0)
        return Fail(LastError().wrap("修改当前内存失败: "));
    const auto n = static_cast<unsigned>(cpuCores);
    if (virDomainSetVcpusFlags(dom, n, unsigned(VIR_DOMAIN_AFFECT_CONFIG) | unsigned(VIR_DOMAIN_VCPU_MAXIMUM)) < 0)
        return Fail(LastError().wrap("扩大 CPU 核心数上限失败: "));
    if (virDomainSetVcpusFlags(dom, n, VIR_DOMAIN_AFFECT_CONFIG) < 0)
        return Fail(LastError().wrap("修改当前 CPU 核心数失败: "));
    return {};
}

Result<CpuRateValues> CpuRateFromRequest(uint64_t limitPer, uint64_t cpuCores) {
    if (cpuCores == 0) return Fail("cpu_cores 不能为 0", ErrorKind::Invalid);
    CpuRateValues v;
    // The defaults already mean no cap, with both quotas at -1.
    if (limitPer == 0) return v;
    const auto maxQuota = static_cast<uint64_t>(kMaxCpuQuota);
    auto refuse = [&] {
        return Fail(fmt::format("CPU 限额 {}% × {} 核超出上限 (配额最大 {} 微秒)", limitPer, cpuCores, kMaxCpuQuota),
                    ErrorKind::Invalid);
    };
    // Bounds the per-vCPU quota and also keeps the multiplication by 100000 below from
    // overflowing.
    if (limitPer > maxQuota / 1000) return refuse();
    // A limit of 50 gives 50000 µs per 100000 µs period, half a core per vCPU. With 4 cores the
    // global quota is 200000, two full cores for the guest.
    const uint64_t vcpuQuota = limitPer * 100000 / 100;
    // Tests the global product by division, so it cannot wrap; cpuCores is known to be nonzero
    // here.
    if (vcpuQuota > maxQuota / cpuCores) return refuse();
    v.vcpuQuota = static_cast<int64_t>(vcpuQuota);
    v.globalQuota = static_cast<int64_t>(vcpuQuota * cpuCores);
    return v;
}

Status SetCpuRate(const Connection& conn, const std::string& name, uint64_t limitPer, uint64_t cpuCores) {
    auto values = CpuRateFromRequest(limitPer, cpuCores);
    if (!values) return Fail(values.error());
    auto dom = lookup(conn, name);
    if (!dom) return Fail(dom.error());
    const int active = virDomainIsActive(dom->get());
    if (active < 0) return Fail(LastError());
    unsigned flags = VIR_DOMAIN_AFFECT_CONFIG;
    // The live flag is added only for an active guest, as libvirt rejects it for an inactive one.
    if (active == 1) {
        log::Printf("检测到虚拟机 [{}] 正在运行，准备进行【动态热更新 + 持久化】...", name);
        flags |= VIR_DOMAIN_AFFECT_LIVE;
    } else {
        log::Printf("检测到虚拟机 [{}] 处于关机状态，准备进行【离线持久化】...", name);
    }
    virTypedParameter params[] = {
        ullParam(VIR_DOMAIN_SCHEDULER_VCPU_PERIOD, values->vcpuPeriod),
        llParam(VIR_DOMAIN_SCHEDULER_VCPU_QUOTA, values->vcpuQuota),
        ullParam(VIR_DOMAIN_SCHEDULER_GLOBAL_PERIOD, values->globalPeriod),
        llParam(VIR_DOMAIN_SCHEDULER_GLOBAL_QUOTA, values->globalQuota),
        llParam(VIR_DOMAIN_SCHEDULER_EMULATOR_QUOTA, values->emulatorQuota),
    };
    if (virDomainSetSchedulerParametersFlags(dom->get(), params, static_cast<int>(std::size(params)), flags) < 0)
        return Fail(LastError().wrap("设置Cpu速率失效："));
    if (values->vcpuQuota == -1)
        log::Printf("✅ 已成功解除虚拟机 [{}] 的 CPU 速率限制", name);
    else
        log::Printf("✅ 已成功设置虚拟机 [{}] 最高可使用{}% CPU核心的算力", name, limitPer);
    return {};
}

bool IsBootPreset(const std::string& preset) { return presetDevices(preset) != nullptr; }

// Keeps whitespace nodes when parsing and saves raw, so the text outside the boot elements keeps
// its layout. An unknown preset is refused before the document is changed.
Result<std::string> ApplyBootPreset(const std::string& document, const std::string& preset) {
    pugi::xml_document doc;
    if (auto r = doc.load_buffer(document.data(), document.size(), pugi::parse_default | pugi::parse_ws_pcdata); !r)
        return Fail(std::string(r.description()));
    const auto* devices = presetDevices(preset);
    if (!devices) return Failf("未知的启动顺序选项: {}", preset);
    auto os = doc.child("domain").child("os");
    if (!os) return Fail("虚拟机定义中没有 os 段");
    while (auto boot = os.child("boot")) os.remove_child(boot);
    // After the os type (and loader/kernel elements), where libvirt keeps them.
    pugi::xml_node after = os.child("type");
    // The last loader or nvram child becomes the anchor; with neither, it stays at the type
    // element.
    for (auto n : os.children())
        if (std::string_view(n.name()) == "loader" || std::string_view(n.name()) == "nvram") after = n;
    for (const char* dev : *devices) {
        auto boot = after ? os.insert_child_after("boot", after) : os.append_child("boot");
        boot.append_attribute("dev").set_value(dev);
        // Moving the anchor keeps the preset's order; inserting each one after the same node would
        // reverse it.
        after = boot;
    }
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
}

Status UpdateVmBootOrder(const Connection& conn, const std::string& name, const std::string& preset) {
    auto dom = lookup(conn, name);
    if (!dom) return Fail(dom.error());
    // The inactive form is read so that runtime-only details of a running guest do not end up in
    // its stored definition.
    char* raw = virDomainGetXMLDesc(dom->get(), VIR_DOMAIN_XML_INACTIVE | VIR_DOMAIN_XML_SECURE);
    if (!raw) return Fail(LastError());
    auto updated = ApplyBootPreset(TakeText(raw), preset);
    if (!updated) return Fail(updated.error());
    // Defining a document with the same name and UUID replaces the stored definition. A running
    // guest uses the new order from its next start.
    Domain defined(virDomainDefineXML(conn.get(), updated->c_str()));
    if (!defined) return Fail(LastError().wrap("保存新配置失败: "));
    log::Printf("✅ 虚拟机 {} 启动顺序已更新为 {}", name, preset);
    return {};
}

Status MountIsoMedia(const Connection& conn, const model::MountIsoReq& req) {
    auto dom = lookup(conn, req.VmName);
    if (!dom) return Fail(dom.error());
    auto element = vmxml::GenerateIsoXml(req);
    if (!element) return Fail(element.error());
    // An absent IsMount counts as false and therefore ejects. Both branches use the same generated
    // element, which for the detach serves to identify the drive.
    if (req.IsMount.value_or(false)) {
        log::Printf("开始挂载ISO：{}", req.IsoPath);
        if (virDomainAttachDeviceFlags(dom->get(), element->c_str(), VIR_DOMAIN_AFFECT_CONFIG) < 0)
            return Fail(LastError().wrap("挂载 ISO (添加光驱) 失败: "));
    } else {
        log::Write("开始卸载ISO:");
        if (virDomainDetachDeviceFlags(dom->get(), element->c_str(), VIR_DOMAIN_AFFECT_CONFIG) < 0)
            return Fail(LastError().wrap("卸载 ISO (添加光驱) 失败: "));
    }
    log::Write("更新ISO设备成功");
    return {};
}

}  // namespace vantrel::libvirt
