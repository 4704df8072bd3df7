#pragma once
// The TCP port of a guest's VNC console, from its live definition.

#include <string>

#include "core/error.h"
#include "utils/libvirt/handles.h"

namespace vantrel::console {

// The first VNC graphics device's port (present, not empty, not "-1").
// Failures: "找不到虚拟机: %v", "获取虚拟机 XML 失败: %v", "解析 XML 失败: %v",
// a port that is not a number 1..65535, "未找到 VNC 配置" (a shut-off guest
// has no port in its live definition).
Result<int> VncPortInXml(const std::string& domainXml);
Result<int> GetVmVncPort(const libvirt::Connection& conn, const std::string& name);

}  // namespace vantrel::console
