/*
 * Reads and edits the domain document of a guest on the move. Both public functions parse through
 * load, which also insists on a domain root, and take a disk's source from sourceAttr, so a file
 * or block path reported by ReadGuestDisks can serve as a key for RewriteForPeer. The rewrite
 * changes the parsed tree and prints it only once every key has been matched.
 */
#include "utils/vmxml/migration_xml.h"

#include <set>
#include <sstream>

#include <pugixml.hpp>

namespace vantrel::vmxml {
namespace {

Status load(pugi::xml_document& doc, const std::string& text) {
    auto parsed = doc.load_string(text.c_str(), pugi::parse_default);
    if (!parsed) return Fail(parsed.description());
    if (!doc.child("domain")) return Fail("不是虚拟机的 XML 定义 (没有 domain 元素)");
    return {};
}

// The attribute that names a disk's source: file, dev (block) or name
// (network).
pugi::xml_attribute sourceAttr(const pugi::xml_node& disk) {
    auto src = disk.child("source");
    for (const char* a : {"file", "dev", "name"})
        if (auto attr = src.attribute(a)) return attr;
    // A disk without a source gets an empty attribute, which tests false and reads as "".
    return {};
}

void setAttr(pugi::xml_node node, const char* name, const char* value) {
    auto attr = node.attribute(name);
    if (!attr) attr = node.append_attribute(name);
    attr.set_value(value);
}

}  // namespace

Result<std::vector<GuestDiskSource>> ReadGuestDisks(const std::string& document) {
    pugi::xml_document doc;
    if (auto st = load(doc, document); !st) return Fail(st.error());
    std::vector<GuestDiskSource> disks;
    for (auto disk : doc.child("domain").child("devices").children("disk")) {
        disks.push_back(GuestDiskSource{disk.attribute("device").as_string("disk"), disk.attribute("type").as_string(),
                                        sourceAttr(disk).as_string(), disk.child("target").attribute("dev").as_string()});
    }
    return disks;
}

Result<std::string> RewriteForPeer(const std::string& document, const std::map<std::string, std::string>& peerPaths) {
    pugi::xml_document doc;
    if (auto st = load(doc, document); !st) return Fail(st.error());
    auto devices = doc.child("domain").child("devices");
    for (auto g : devices.children("graphics")) {
        if (std::string(g.attribute("type").as_string()) != "vnc") continue;
        setAttr(g, "port", "-1");
        setAttr(g, "autoport", "yes");
    }
    std::set<std::string> found;
    for (auto disk : devices.children("disk")) {
        const std::string type = disk.attribute("type").as_string();
        // Network disks are passed over: their source is an image name, so it stays even if it
        // equals a key.
        if (type != "file" && type != "block") continue;
        auto attr = sourceAttr(disk);
        auto it = peerPaths.find(attr.as_string());
        if (!attr || it == peerPaths.end()) continue;
        attr.set_value(it->second.c_str());
        // Records the key, not the new path, for the check below. Two disks with the same source
        // are both rewritten and count as one match.
        found.insert(it->first);
    }
    // On a missing key the edited tree is dropped, so the caller never receives a partly rewritten
    // document.
    for (const auto& [local, peer] : peerPaths)
        if (!found.count(local)) return Fail("XML 中找不到磁盘 " + local);
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration);
    return out.str();
}

}  // namespace vantrel::vmxml
