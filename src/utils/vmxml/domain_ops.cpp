/*
 * Looks up a disk's target name in a domain document and brings new guests into being from one.
 * The two lookups share findTarget and differ in where the text comes from: the caller or libvirt.
 * Creation takes two libvirt steps, defining and then starting, and stops at the first that fails.
 */
#include "utils/vmxml/domain_ops.h"

#include <pugixml.hpp>

#include "utils/libvirt/error.h"
#include "utils/libvirt/handles.h"

namespace vantrel::vmxml {
namespace {

Result<std::string> findTarget(const std::string& document, const std::string& diskName, const char* parseFailure) {
    pugi::xml_document doc;
    auto parsed = doc.load_buffer(document.data(), document.size());
    if (!parsed) return Failf("{}{}", parseFailure, parsed.description());
    for (auto disk : doc.child("domain").child("devices").children("disk")) {
        auto source = disk.child("source");
        if (!source) continue;
        std::string path = source.attribute("file").as_string();
        // A disk has one of these attributes according to its type, so the first non-empty one is
        // taken as its path: file, then name, then dev.
        if (path.empty()) path = source.attribute("name").as_string();
        if (path.empty()) path = source.attribute("dev").as_string();
        const std::string target = disk.child("target").attribute("dev").as_string();
        if (!path.empty() && !target.empty() && path.find(diskName) != std::string::npos) return target;
    }
    return Fail(fmt::format("在虚拟机中未找到名为 {} 的挂载磁盘", diskName), ErrorKind::NotFound);
}

}  // namespace

Result<std::string> FindTargetInXml(const std::string& document, const std::string& diskName) {
    return findTarget(document, diskName, "解析 XML 失败: ");
}

Result<std::string> FindTargetByDiskName(virDomainPtr dom, const std::string& diskName) {
    // libvirt allocates this string and leaves freeing it to the caller.
    char* xml = virDomainGetXMLDesc(dom, 0);
    if (!xml) return Fail(libvirt::LastError().wrap("获取 XML 失败: "));
    return findTarget(libvirt::TakeText(xml), diskName, "解析 XML 失败: ");
}

Status CreateVMFromBase64XML(libvirt::Hypervisor& hypervisor, const std::string& document) {
    auto conn = hypervisor.GetLibvirtConn();
    if (!conn) return Fail(conn.error().wrap("定义虚拟机失败: "));
    // Defining stores the configuration without starting the guest; virDomainCreate below boots
    // what was stored. The document is passed on as it is, with no Base64 decoding.
    libvirt::Domain dom(virDomainDefineXML(conn->get(), document.c_str()));
    if (!dom) return Fail(libvirt::LastError().wrap("定义虚拟机失败: "));
    if (virDomainCreate(dom.get()) < 0) return Fail(libvirt::LastError().wrap("启动虚拟机失败: "));
    return {};
}

}  // namespace vantrel::vmxml
