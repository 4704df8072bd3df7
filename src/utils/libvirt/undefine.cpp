/*
 * Reads a domain's XML and removes its definition, keeping the libvirt error kind in what it
 * returns so callers can recognise a domain that is already gone.
 */
#include "utils/libvirt/undefine.h"

#include "core/log.h"
#include "utils/libvirt/error.h"

namespace vantrel::libvirt {

Result<std::string> DomainXml(virDomainPtr dom) {
    char* xml = virDomainGetXMLDesc(dom, 0);
    if (!xml) {
        Error e = LastError();
        return Fail(Error("获取虚拟机 XML 失败: " + e.text(), e.kind()));
    }
    return TakeText(xml);
}

Status UndefineGuest(virDomainPtr dom) {
    const unsigned flags =
        VIR_DOMAIN_UNDEFINE_MANAGED_SAVE | VIR_DOMAIN_UNDEFINE_SNAPSHOTS_METADATA | VIR_DOMAIN_UNDEFINE_NVRAM;
    if (virDomainUndefineFlags(dom, flags) == 0) return {};
    // Logged before the plain undefine, whose error is the one returned.
    log::Printf("带清理选项的取消定义失败，改用普通取消定义: {}", LastError().text());
    if (virDomainUndefine(dom) == 0) return {};
    Error e = LastError();
    return Fail(Error("删除虚拟机XML失败: " + e.text(), e.kind()));
}

}  // namespace vantrel::libvirt
