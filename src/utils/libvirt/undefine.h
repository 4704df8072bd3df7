#pragma once
// Reading a domain's description and removing its definition, as guest
// deletion does.

#include <string>

#include "core/error.h"
#include "utils/libvirt/handles.h"

namespace vantrel::libvirt {

// The domain's current description (without secrets). Failure:
// "获取虚拟机 XML 失败: <cause>".
Result<std::string> DomainXml(virDomainPtr dom);

// Undefines the domain together with its managed-save image, snapshot
// metadata and NVRAM; if the hypervisor refuses that, a plain
// undefine. Failure of both: "删除虚拟机XML失败: <cause of the plain undefine>".
Status UndefineGuest(virDomainPtr dom);

}  // namespace vantrel::libvirt
