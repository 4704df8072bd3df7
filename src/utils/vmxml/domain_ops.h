#pragma once
// Operations between domain documents and the hypervisor.

#include <string>

#include <libvirt/libvirt.h>

#include "core/error.h"
#include "utils/libvirt/connection.h"

namespace vantrel::vmxml {

// The target device of the first disk (document order) whose non-empty
// source path (file, else network name, else block device) contains
// `diskName` and whose target is set. None: "在虚拟机中未找到名为 %s 的挂载磁盘".
Result<std::string> FindTargetInXml(const std::string& document, const std::string& diskName);

// The same on a domain's current description. Failures: "获取 XML 失败: %v",
// "解析 XML 失败: %v".
Result<std::string> FindTargetByDiskName(virDomainPtr dom, const std::string& diskName);

// Defines the guest persistently from the document (plain XML) on the
// hypervisor's local connection and boots it. Failures: "定义虚拟机失败: %v",
// "启动虚拟机失败: %v" (the definition stays in place).
Status CreateVMFromBase64XML(libvirt::Hypervisor& hypervisor, const std::string& document);

}  // namespace vantrel::vmxml
