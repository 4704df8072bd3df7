/*
 * Turns libvirt's domain and domainsnapshot documents into plain structs. Both entry points share
 * the same steps: parse checks the text, then disksOf walks the disks of a domain element.
 * ParseSnapshotXml runs that walk on the domain embedded in the snapshot description, so the
 * results describe the guest as it was then, while parseVMDisks first fetches the guest's present
 * document from libvirt.
 */
#include "utils/snapshot/snapshot_xml.h"

#include <filesystem>
#include <string_view>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "utils/libvirt/error.h"
#include "utils/libvirt/handles.h"

namespace vantrel::snapshot {

namespace {

Status parse(const std::string& xml, pugi::xml_document& doc) {
    auto r = doc.load_string(xml.c_str());
    if (!r) return Failf("XML 解析失败: {} (偏移 {})", r.description(), r.offset);
    return {};
}

std::vector<VMDisk> disksOf(const pugi::xml_node& domain) {
    std::vector<VMDisk> out;
    for (auto disk : domain.child("devices").children("disk")) {
        // A missing device attribute reads as an empty string, so a disk element without one is
        // left out as well.
        if (std::string(disk.attribute("device").value()) != "disk") continue;
        VMDisk d;
        d.Type = disk.attribute("type").value();
        d.TargetDev = disk.child("target").attribute("dev").value();
        auto source = disk.child("source");
        if (d.Type == "file") {
            d.SourcePath = source.attribute("file").value();
            if (!d.SourcePath.empty()) d.SourceDir = std::filesystem::path(d.SourcePath).parent_path().string();
        }
        if (std::string(source.attribute("protocol").value()) == "rbd") {
            const std::string name = source.attribute("name").value();
            const auto slash = name.find('/');
            // Exactly one slash is needed: "pool/image" splits into both fields, while
            // "pool/ns/image" or "image" leaves both empty and the disk is still listed.
            if (slash != std::string::npos && name.find('/', slash + 1) == std::string::npos) {
                d.CephPool = name.substr(0, slash);
                d.CephImage = name.substr(slash + 1);
            }
        }
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace

Result<std::vector<VMDisk>> ParseSnapshotDisks(const std::string& domainXml) {
    pugi::xml_document doc;
    if (auto st = parse(domainXml, doc); !st) return Fail(st.error());
    return disksOf(doc.child("domain"));
}

Result<std::vector<VMDisk>> parseVMDisks(virDomainPtr dom) {
    // Flags of 0 ask for the live description of a running guest. The returned string is the
    // caller's to free.
    char* raw = virDomainGetXMLDesc(dom, 0);
    if (!raw) return Fail(libvirt::LastError().wrap("获取虚拟机 XML 失败: "));
    return ParseSnapshotDisks(libvirt::TakeText(raw));
}

Result<SnapshotXML> ParseSnapshotXml(const std::string& xml) {
    pugi::xml_document doc;
    if (auto st = parse(xml, doc); !st) return Fail(st.error());
    auto root = doc.child("domainsnapshot");
    if (!root) return Fail("XML 解析失败: 缺少 domainsnapshot 元素");
    SnapshotXML s;
    s.name = root.child_value("name");
    s.state = root.child_value("state");
    // A missing or non-numeric creation time ends up as 0.
    s.creationTime = root.child("creationTime").text().as_llong(0);
    s.parent = root.child("parent").child_value("name");
    for (const auto& d : disksOf(root.child("domain"))) {
        // A network disk has no file path, so it enters diskTargets only. A file disk with target
        // vda enters both.
        if (d.Type == "file" && !d.SourcePath.empty()) s.stateFiles[d.TargetDev] = d.SourcePath;
        if (!d.TargetDev.empty()) s.diskTargets.push_back(d.TargetDev);
    }
    // Lookups on an absent memory element give empty strings in pugixml, so no separate null test
    // is needed and memoryFile stays empty.
    if (auto memory = root.child("memory"); std::string_view(memory.attribute("snapshot").as_string()) == "external")
        s.memoryFile = memory.attribute("file").as_string();
    return s;
}

}  // namespace vantrel::snapshot
