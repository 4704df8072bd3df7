#include "utils/libvirt/guest_config.h"

#include <cstdlib>

#include <pugixml.hpp>

#include "utils/libvirt/error.h"

namespace vantrel::libvirt {
namespace {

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

}  // namespace vantrel::libvirt
