/*
 * Finds the TCP port of a guest's VNC console. GetVmVncPort looks the guest up by name and fetches
 * its XML, and VncPortInXml picks the port from that text, so parsing needs no hypervisor
 * connection.
 */
#include "utils/console/vnc_port.h"

#include <libvirt/libvirt.h>

#include <charconv>
#include <string_view>

#include <pugixml.hpp>

#include "utils/libvirt/error.h"

namespace vantrel::console {

Result<int> VncPortInXml(const std::string& domainXml) {
    pugi::xml_document doc;
    if (auto r = doc.load_buffer(domainXml.data(), domainXml.size()); !r)
        return Failf("解析 XML 失败: {}", r.description());
    for (auto g : doc.child("domain").child("devices").children("graphics")) {
        if (std::string_view(g.attribute("type").as_string()) != "vnc") continue;
        const std::string port = g.attribute("port").as_string();
        // libvirt writes -1 for a port not yet assigned, so the search moves on to the next
        // device.
        if (port.empty() || port == "-1") continue;
        int value = 0;
        auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // from_chars stops at the first non-digit, so "5900x" fails the end check, while "70000"
        // parses but fails the range.
        if (ec != std::errc() || ptr != port.data() + port.size() || value < 1 || value > 65535)
            return Failf("VNC 端口无效: {}", port);
        return value;
    }
    return Fail("未找到 VNC 配置", ErrorKind::NotFound);
}

Result<int> GetVmVncPort(const libvirt::Connection& conn, const std::string& name) {
    libvirt::Domain dom(virDomainLookupByName(conn.get(), name.c_str()));
    if (!dom) return Fail(libvirt::LastError().wrap("找不到虚拟机: "));
    char* xml = virDomainGetXMLDesc(dom.get(), 0);
    if (!xml) return Fail(libvirt::LastError().wrap("获取虚拟机 XML 失败: "));
    return VncPortInXml(libvirt::TakeText(xml));
}

}  // namespace vantrel::console
