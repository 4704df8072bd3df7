/*
 * Builds the small disk elements used to attach and detach guest disks. Each generator first runs
 * CheckXmlText on values from its caller, then fills a fresh pugixml document through the helpers
 * child and attr, and returns it as text. The attach forms describe the whole device, while the
 * detach forms carry just the parts that identify it.
 */
#include "utils/vmxml/disk_fragments.h"

#include <sstream>

#include <pugixml.hpp>

#include "utils/vmxml/xml_text.h"

namespace vantrel::vmxml {
namespace {

pugi::xml_node child(pugi::xml_node parent, const char* name) { return parent.append_child(name); }
// Appends without looking for an attribute of the same name, so setting one twice on a node would
// write it twice and make the XML malformed.
void attr(pugi::xml_node n, const char* name, const std::string& value) {
    n.append_attribute(name).set_value(value.c_str());
}

std::string serialize(const pugi::xml_document& doc) {
    std::ostringstream out;
    // Without format_no_declaration, save would put an XML declaration in front, and the result is
    // meant to be a bare device element.
    doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration);
    return out.str();
}

pugi::xml_node diskElement(pugi::xml_document& doc, const char* type) {
    auto disk = child(doc, "disk");
    attr(disk, "type", type);
    attr(disk, "device", "disk");
    return disk;
}

void virtioTarget(pugi::xml_node disk, const std::string& dev) {
    auto target = child(disk, "target");
    attr(target, "dev", dev);
    attr(target, "bus", "virtio");
}

}  // namespace

Result<std::string> GenerateLocalDiskXml(const std::string& path, const std::string& dev) {
    if (auto st = CheckXmlText(path, "disk_path"); !st) return Fail(st.error());
    pugi::xml_document doc;
    auto disk = diskElement(doc, "file");
    auto driver = child(disk, "driver");
    attr(driver, "name", "qemu");
    attr(driver, "type", "qcow2");
    // child returns the node it has just added, so an element with a single attribute needs no
    // variable of its own.
    attr(child(disk, "source"), "file", path);
    virtioTarget(disk, dev);
    return serialize(doc);
}

Result<std::string> GenerateCephDiskXml(const std::string& secretUuid, const std::string& rbdName,
                                        const std::vector<std::string>& monitors, const std::string& dev) {
    // All the checks come before the first node is built. One bad monitor entry refuses the whole
    // request, even an entry the loop below would skip.
    if (auto st = CheckXmlText(secretUuid, "secret_uuid"); !st) return Fail(st.error());
    if (auto st = CheckXmlText(rbdName, "disk_name"); !st) return Fail(st.error());
    for (const auto& m : monitors)
        if (auto st = CheckXmlText(m, "ceph_monitors"); !st) return Fail(st.error());
    pugi::xml_document doc;
    auto disk = diskElement(doc, "network");
    auto driver = child(disk, "driver");
    attr(driver, "name", "qemu");
    attr(driver, "type", "raw");
    attr(driver, "cache", "none");
    attr(driver, "io", "native");
    attr(driver, "discard", "unmap");
    // The document names the libvirt secret by its UUID only; the key itself never appears in this
    // text.
    auto auth = child(disk, "auth");
    attr(auth, "username", "admin");
    auto secret = child(auth, "secret");
    attr(secret, "type", "ceph");
    attr(secret, "uuid", secretUuid);
    auto source = child(disk, "source");
    attr(source, "protocol", "rbd");
    attr(source, "name", rbdName);
    for (const auto& m : monitors) {
        const auto colon = m.find(':');
        // An entry with two or more colons cannot be split into host and port unambiguously, so it
        // adds no host element and raises no error.
        if (colon != std::string::npos && m.find(':', colon + 1) != std::string::npos) continue;
        auto host = child(source, "host");
        // "mon1:3300" has its colon at 4 and gives name "mon1" and port "3300"; plain "mon1" has
        // none and gets the default port 6789.
        attr(host, "name", colon == std::string::npos ? m : m.substr(0, colon));
        attr(host, "port", colon == std::string::npos ? std::string("6789") : m.substr(colon + 1));
    }
    virtioTarget(disk, dev);
    return serialize(doc);
}

Result<std::string> LocalDetachXml(const std::string& dev) {
    if (auto st = CheckXmlText(dev, "target"); !st) return Fail(st.error());
    pugi::xml_document doc;
    // Uses child rather than diskElement, so the element has no type or device attribute and the
    // target name alone identifies the disk.
    auto disk = child(doc, "disk");
    attr(child(disk, "target"), "dev", dev);
    return serialize(doc);
}

Result<std::string> CephDetachXml(const std::string& rbdName, const std::string& dev) {
    if (auto st = CheckXmlText(rbdName, "disk_name"); !st) return Fail(st.error());
    if (auto st = CheckXmlText(dev, "target"); !st) return Fail(st.error());
    pugi::xml_document doc;
    // Carries neither driver, auth nor monitor hosts: the image name and the target are what tell
    // this disk from others.
    auto disk = diskElement(doc, "network");
    auto source = child(disk, "source");
    attr(source, "protocol", "rbd");
    attr(source, "name", rbdName);
    virtioTarget(disk, dev);
    return serialize(doc);
}

}  // namespace vantrel::vmxml
