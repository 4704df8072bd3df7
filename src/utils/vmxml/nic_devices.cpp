/*
 * Reads guest NICs from the domain description and attaches or detaches them through libvirt.
 * ParseInterfaces is the common reader: DetachNetworkInterface uses it to find the NIC and build
 * its removal fragment, and LiveHasInterface to see whether the guest still holds it. Attaching
 * takes an index from the caller, for which NextNicIndex gives the next number. Both changes
 * choose their flags from the run state, queried just before the libvirt call.
 */
#include "utils/vmxml/nic_devices.h"

#include <cctype>
#include <sstream>

#include <pugixml.hpp>

#include "core/log.h"
#include "utils/libvirt/error.h"
#include "utils/libvirt/handles.h"

namespace vantrel::vmxml {

namespace {

// The cast matters: tolower is undefined for negative values, which a plain char can hold.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string print(const pugi::xml_node& node) {
    std::ostringstream out;
    node.print(out, "  ", pugi::format_indent | pugi::format_no_declaration);
    return out.str();
}

// Appends a new child on every call, so two calls with one element name give two elements, and
// call order is document order.
void setAttr(pugi::xml_node parent, const char* element, const char* name, const std::string& value) {
    parent.append_child(element).append_attribute(name).set_value(value.c_str());
}

const char* stateWord(bool running) { return running ? "开机" : "关机"; }

// The persistent definition is always changed. The live flag is added only for a running guest,
// since libvirt refuses it for an inactive one.
unsigned deviceFlags(bool running) {
    return static_cast<unsigned>(VIR_DOMAIN_AFFECT_CONFIG) | (running ? static_cast<unsigned>(VIR_DOMAIN_AFFECT_LIVE) : 0u);
}

// Refuses tab and newline too. Bytes from 0x80 up pass, so UTF-8 text is accepted; reading them as
// unsigned keeps them from comparing below 0x20.
bool safeText(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

Result<std::vector<DomainInterface>> ParseInterfaces(const std::string& domainXml) {
    pugi::xml_document doc;
    auto parsed = doc.load_buffer(domainXml.data(), domainXml.size());
    if (!parsed) return Fail(std::string(parsed.description()), ErrorKind::Invalid);
    std::vector<DomainInterface> out;
    // Missing nodes read as empty handles in pugixml, so an absent element leaves its field "" and
    // a document without devices gives an empty list.
    for (auto iface : doc.child("domain").child("devices").children("interface")) {
        DomainInterface d;
        d.type = iface.attribute("type").as_string();
        d.mac = iface.child("mac").attribute("address").as_string();
        d.bridge = iface.child("source").attribute("bridge").as_string();
        d.portType = iface.child("virtualport").attribute("type").as_string();
        d.targetDev = iface.child("target").attribute("dev").as_string();
        d.model = iface.child("model").attribute("type").as_string();
        out.push_back(std::move(d));
    }
    return out;
}

// With targets "g-7.0" and "g-7.2" the result is 3: the gap at 1 is not reused, so a new name
// cannot repeat an index still in use.
size_t NextNicIndex(const std::vector<DomainInterface>& interfaces) {
    bool any = false;
    size_t highest = 0;
    for (const auto& i : interfaces) {
        auto dot = i.targetDev.rfind('.');
        if (dot == std::string::npos) continue;
        const std::string last = i.targetDev.substr(dot + 1);
        // At most nine digits keeps stoul within range even where unsigned long has 32 bits.
        // Longer suffixes are ignored, like names with no dot.
        if (last.empty() || last.size() > 9) continue;
        bool digits = true;
        for (char c : last) digits = digits && std::isdigit(static_cast<unsigned char>(c));
        if (!digits) continue;
        const size_t n = std::stoul(last);
        if (!any || n > highest) highest = n;
        any = true;
    }
    // The flag tells a highest index of 0 from no index at all: "g-7.0" alone gives 1, no match
    // gives 0.
    return any ? highest + 1 : 0;
}

Result<std::string> NewNicFragment(const std::string& mac, const std::string& targetDev) {
    if (!safeText(mac) || !safeText(targetDev)) return Fail("网卡定义含有控制字符", ErrorKind::Invalid);
    pugi::xml_document doc;
    auto iface = doc.append_child("interface");
    iface.append_attribute("type").set_value("bridge");
    setAttr(iface, "mac", "address", lower(mac));
    setAttr(iface, "source", "bridge", "Ovs-Br");
    setAttr(iface, "virtualport", "type", "openvswitch");
    setAttr(iface.append_child("vlan"), "tag", "id", "233");
    setAttr(iface, "target", "dev", targetDev);
    setAttr(iface, "model", "type", "virtio");
    return print(iface);
}

// Empty fields are left out so the fragment claims nothing the interface lacks. The MAC keeps the
// letter case of the description.
std::string RemovedNicFragment(const DomainInterface& d) {
    pugi::xml_document doc;
    auto iface = doc.append_child("interface");
    iface.append_attribute("type").set_value(d.type.c_str());
    setAttr(iface, "mac", "address", d.mac);
    if (!d.bridge.empty()) setAttr(iface, "source", "bridge", d.bridge);
    if (!d.portType.empty()) setAttr(iface, "virtualport", "type", d.portType);
    if (!d.targetDev.empty()) setAttr(iface, "target", "dev", d.targetDev);
    if (!d.model.empty()) setAttr(iface, "model", "type", d.model);
    return print(iface);
}

// Only VIR_DOMAIN_RUNNING counts, so a paused guest gives false.
bool DomainRunning(virDomainPtr dom) {
    int state = 0, reason = 0;
    return virDomainGetState(dom, &state, &reason, 0) == 0 && state == VIR_DOMAIN_RUNNING;
}

Status AttachNetworkInterface(virDomainPtr dom, const std::string& vmName, const std::string& mac, uint64_t dpid,
                              size_t index) {
    const std::string dev = fmt::format("{}-{}.{}", vmName, dpid, index);
    // A bad fragment is reported only after the state query, because the message names the state.
    auto fragment = NewNicFragment(mac, dev);
    int state = 0, reason = 0;
    if (virDomainGetState(dom, &state, &reason, 0) < 0)
        return Fail(libvirt::LastError().wrap("获取虚拟机状态失败: "));
    const bool running = state == VIR_DOMAIN_RUNNING;
    if (!fragment) return Failf("在 [{}] 状态下挂载网卡硬件失败 (MAC: {}): {}", stateWord(running), mac,
                                fragment.error().text());
    if (virDomainAttachDeviceFlags(dom, fragment->c_str(), deviceFlags(running)) < 0)
        return Failf("在 [{}] 状态下挂载网卡硬件失败 (MAC: {}): {}", stateWord(running), mac,
                     libvirt::LastError().text());
    return {};
}

Status DetachNetworkInterface(virDomainPtr dom, const std::string& mac) {
    // For a persistent guest this is the stored definition, not the live one, so a NIC present
    // only in the running guest ends as not found.
    char* xml = virDomainGetXMLDesc(dom, VIR_DOMAIN_XML_INACTIVE);
    if (!xml) return Fail(libvirt::LastError().wrap("获取虚拟机 XML 失败: "));
    auto ifaces = ParseInterfaces(libvirt::TakeText(xml));
    if (!ifaces) return Fail(ifaces.error().wrap("解析虚拟机 XML 失败: "));
    // Points into the parsed list, which must stay alive until the log line at the end.
    const DomainInterface* found = nullptr;
    for (const auto& i : *ifaces)
        if (lower(i.mac) == lower(mac)) {
            found = &i;
            break;
        }
    if (!found) return Fail(fmt::format("未找到 MAC 地址为 {} 的网卡", mac), ErrorKind::NotFound);
    const std::string fragment = RemovedNicFragment(*found);

    int state = 0, reason = 0;
    if (virDomainGetState(dom, &state, &reason, 0) < 0)
        return Fail(libvirt::LastError().wrap("获取虚拟机状态失败: "));
    const bool running = state == VIR_DOMAIN_RUNNING;
    if (virDomainDetachDeviceFlags(dom, fragment.c_str(), deviceFlags(running)) < 0)
        return Failf("在 [{}] 状态下卸载网卡硬件失败 (MAC: {}): {}", stateWord(running), mac,
                     libvirt::LastError().text());
    log::Printf("✅ 成功从虚拟机卸载网卡 (MAC: {}, Dev: {})", mac, found->targetDev);
    return {};
}

bool LiveHasInterface(virDomainPtr dom, const std::string& mac) {
    // Without flags libvirt describes a running guest as it is now. A detach changes this view
    // only once the guest has released the device, so a failed read must not pass for a finished
    // removal.
    char* xml = virDomainGetXMLDesc(dom, 0);
    if (!xml) return true;
    auto ifaces = ParseInterfaces(libvirt::TakeText(xml));
    if (!ifaces) return true;
    for (const auto& i : *ifaces)
        if (lower(i.mac) == lower(mac)) return true;
    return false;
}

}  // namespace vantrel::vmxml
