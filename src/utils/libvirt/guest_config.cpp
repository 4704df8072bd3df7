/*
 * Reads and edits a guest's stored definition through libvirt, turning a null or negative result
 * into an Error right after the call that gave it. The setters touch the stored configuration
 * alone, so a running guest keeps its present values until its next start. DropBackingStores makes
 * the full round trip: it fetches the inactive XML, edits it as a tree and defines the guest again
 * from the result.
 */
#include "utils/libvirt/guest_config.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <pugixml.hpp>

#include "utils/libvirt/error.h"

namespace vantrel::libvirt {
namespace {

// The text is allocated by libvirt, so it is copied and freed here and callers own a plain string.
Result<std::string> xmlDesc(virDomainPtr dom, unsigned flags) {
    char* xml = virDomainGetXMLDesc(dom, flags);
    if (!xml) return Fail(LastError());
    std::string out(xml);
    std::free(xml);
    return out;
}

Status ok(int rc) {
    if (rc < 0) return Fail(LastError());
    return {};
}

}  // namespace

Result<std::string> PersistentXml(virDomainPtr dom) {
    return xmlDesc(dom, VIR_DOMAIN_XML_INACTIVE | VIR_DOMAIN_XML_SECURE);
}

Result<std::string> CurrentXml(virDomainPtr dom) { return xmlDesc(dom, VIR_DOMAIN_XML_SECURE); }

Result<int> SnapshotCount(virDomainPtr dom) {
    const int n = virDomainSnapshotNum(dom, 0);
    if (n < 0) return Fail(LastError());
    return n;
}

Result<HostLimits> GetHostLimits(virConnectPtr conn, const std::string& virtType, const std::string& arch,
                                 const std::string& machine) {
    HostLimits limits;
    auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    // A failure here is not reported. If the capabilities are refused, do not parse or lack the
    // max attribute, maxVcpus stays 0 and the connection's maximum is asked for below.
    if (char* caps = virConnectGetDomainCapabilities(conn, nullptr, orNull(arch), orNull(machine), virtType.c_str(), 0)) {
        pugi::xml_document doc;
        if (doc.load_string(caps)) limits.maxVcpus = doc.child("domainCapabilities").child("vcpu").attribute("max").as_ullong();
        std::free(caps);
    }
    if (limits.maxVcpus == 0) {
        const int vcpus = virConnectGetMaxVcpus(conn, virtType.c_str());
        if (vcpus < 0) return Fail(LastError());
        limits.maxVcpus = static_cast<uint64_t>(vcpus);
    }
    virNodeInfo node{};
    if (virNodeGetInfo(conn, &node) < 0) return Fail(LastError());
    limits.memoryKiB = node.memory;
    return limits;
}

Status SetConfigMaxVcpus(virDomainPtr dom, unsigned count) {
    // The MAXIMUM flag moves the ceiling instead of the current count. libvirt refuses a current
    // count above the ceiling, so growing a guest means raising this first; memory follows the
    // same order.
    return ok(virDomainSetVcpusFlags(dom, count, static_cast<unsigned>(VIR_DOMAIN_AFFECT_CONFIG) | VIR_DOMAIN_VCPU_MAXIMUM));
}

Status SetConfigVcpus(virDomainPtr dom, unsigned count) {
    return ok(virDomainSetVcpusFlags(dom, count, VIR_DOMAIN_AFFECT_CONFIG));
}

Status SetConfigMaxMemory(virDomainPtr dom, uint64_t kib) {
    return ok(virDomainSetMemoryFlags(dom, kib, static_cast<unsigned>(VIR_DOMAIN_AFFECT_CONFIG) | VIR_DOMAIN_MEM_MAXIMUM));
}

Status SetConfigMemory(virDomainPtr dom, uint64_t kib) {
    return ok(virDomainSetMemoryFlags(dom, kib, VIR_DOMAIN_AFFECT_CONFIG));
}


Status DropBackingStores(virDomainPtr dom, const std::vector<std::string>& targets) {
    if (targets.empty()) return {};
    auto xml = PersistentXml(dom);
    if (!xml) return Fail(xml.error());
    pugi::xml_document doc;
    if (auto r = doc.load_string(xml->c_str(), pugi::parse_default | pugi::parse_declaration | pugi::parse_comments);
        !r)
        return Failf("解析虚拟机 XML 失败: {}", r.description());
    bool changed = false;
    for (auto disk : doc.child("domain").child("devices").children("disk")) {
        const std::string target = disk.child("target").attribute("dev").value();
        if (std::find(targets.begin(), targets.end(), target) == targets.end()) continue;
        // child() returns the first match, so removing it brings up the next until none is left.
        // Nested backingStore elements go with their parent.
        while (auto bs = disk.child("backingStore")) {
            disk.remove_child(bs);
            changed = true;
        }
    }
    if (!changed) return {};
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default | pugi::format_no_declaration);
    // Defining a document with the guest's own name and UUID replaces its definition. The call
    // returns a further handle, which is freed below; the caller's dom stays the caller's.
    virDomainPtr redefined = virDomainDefineXML(virDomainGetConnect(dom), out.str().c_str());
    if (!redefined) return Fail(LastError().wrap("重新定义虚拟机失败: "));
    virDomainFree(redefined);
    return {};
}

}  // namespace vantrel::libvirt
