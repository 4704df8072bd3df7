/*
 * Lists a guest's disks from its domain document and picks one by name. ListDiskDevices reduces
 * the XML to DiskDevice records, and the two Find functions filter those, one by path or last path
 * element, the other by exact network image name. HasDiskTarget parses for itself because it looks
 * at targets alone, whatever the kind of device.
 */
#include "utils/vmxml/disk_match.h"

#include <pugixml.hpp>

namespace vantrel::vmxml {
namespace {

std::string lastElement(const std::string& source) {
    // "/image/kvm/data1.qcow2" gives "data1.qcow2"; a source without a slash is returned whole.
    const auto slash = source.rfind('/');
    return slash == std::string::npos ? source : source.substr(slash + 1);
}

}  // namespace

Result<std::vector<DiskDevice>> ListDiskDevices(const std::string& domainXml) {
    pugi::xml_document doc;
    auto parsed = doc.load_buffer(domainXml.data(), domainXml.size());
    if (!parsed) return Fail(parsed.description());
    std::vector<DiskDevice> out;
    for (auto disk : doc.child("domain").child("devices").children("disk")) {
        // A missing device attribute counts as "disk", which is libvirt's own default.
        if (std::string(disk.attribute("device").as_string("disk")) != "disk") continue;
        auto source = disk.child("source");
        DiskDevice d;
        d.target = disk.child("target").attribute("dev").as_string();
        // The first attribute present decides the kind, in the order file, name, dev, even when
        // its value is empty; such a disk is then dropped below.
        if (auto f = source.attribute("file")) {
            d.kind = DiskDevice::Source::File;
            d.source = f.as_string();
        } else if (auto n = source.attribute("name")) {
            d.kind = DiskDevice::Source::Network;
            d.source = n.as_string();
            d.protocol = source.attribute("protocol").as_string();
        } else if (auto b = source.attribute("dev")) {
            d.kind = DiskDevice::Source::Block;
            d.source = b.as_string();
        }
        if (d.source.empty() || d.target.empty()) continue;
        out.push_back(std::move(d));
    }
    return out;
}

Result<DiskDevice> FindDiskByName(const std::string& domainXml, const std::string& name) {
    auto disks = ListDiskDevices(domainXml);
    if (!disks) return Fail(disks.error().wrap("解析 XML 失败: "));
    std::vector<DiskDevice> hits;
    // An empty name selects nothing. Without this test it would match a source that ends in a
    // slash, whose last element is empty.
    if (!name.empty())
        for (auto& d : *disks)
            if (d.source == name || lastElement(d.source) == name) hits.push_back(d);
    if (hits.empty()) return Fail(fmt::format("在虚拟机中未找到名为 {} 的挂载磁盘", name), ErrorKind::NotFound);
    // With three or more hits the message still names just the first two, in document order.
    if (hits.size() > 1)
        return Fail(fmt::format("磁盘名 {} 匹配到多块磁盘: {} ({}), {} ({})", name, hits[0].source, hits[0].target,
                                hits[1].source, hits[1].target),
                    ErrorKind::Conflict);
    return hits.front();
}

Result<DiskDevice> FindNetworkDisk(const std::string& domainXml, const std::string& rbdName) {
    auto disks = ListDiskDevices(domainXml);
    if (!disks) return Fail(disks.error());
    // Compares the whole "pool/image" text, so an image name without its pool finds nothing here,
    // unlike in FindDiskByName.
    for (auto& d : *disks)
        if (d.kind == DiskDevice::Source::Network && d.source == rbdName) return d;
    return Fail("", ErrorKind::NotFound);
}

bool HasDiskTarget(const std::string& domainXml, const std::string& target) {
    pugi::xml_document doc;
    if (!doc.load_buffer(domainXml.data(), domainXml.size())) return false;
    // Looks at every disk element, CD-ROMs included, and does not ask for a source, so an empty
    // drive still occupies its target name.
    for (auto disk : doc.child("domain").child("devices").children("disk"))
        if (target == disk.child("target").attribute("dev").as_string()) return true;
    return false;
}

}  // namespace vantrel::vmxml
