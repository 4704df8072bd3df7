/*
 * Turns a domain document into a list of classified disk elements plus the backing files named
 * beneath them. ParseGuestStorage visits the disks in document order, picks a kind from type,
 * device and source, then hands the same node to collectBacking, which appends to one list shared
 * by all disks.
 */
#include "utils/vmxml/guest_storage.h"

#include <pugixml.hpp>

#include "utils/guest/guest_layout.h"

namespace vantrel::vmxml {
namespace {

// Recurses because a backingStore nests the next one: a disk over a.qcow2 over b.qcow2 yields a,
// then b. A level without a file source adds no path but is still descended into.
void collectBacking(const pugi::xml_node& holder, std::vector<std::string>& out) {
    for (const auto& backing : holder.children("backingStore")) {
        if (auto f = backing.child("source").attribute("file")) out.emplace_back(f.value());
        collectBacking(backing, out);
    }
}

}  // namespace

Result<GuestStorage> ParseGuestStorage(const std::string& domainXml) {
    pugi::xml_document doc;
    auto parsed = doc.load_buffer(domainXml.data(), domainXml.size());
    if (!parsed) return Fail(std::string(parsed.description()));
    auto domain = doc.child("domain");
    if (!domain) return Fail("缺少 domain 元素");

    GuestStorage out;
    for (const auto& disk : domain.child("devices").children("disk")) {
        const std::string device = disk.attribute("device").as_string("disk");
        const std::string type = disk.attribute("type").as_string();
        auto source = disk.child("source");
        StorageElement e;
        e.target = disk.child("target").attribute("dev").as_string();
        if (type == "file" && source.attribute("file")) {
            e.source = source.attribute("file").as_string();
            if (device == "cdrom" || device == "floppy") {
                const bool seed = guest::GuestLayout::IsSeedIso(e.source);
                e.kind = seed && device == "cdrom" ? StorageElement::Kind::SeedIso : StorageElement::Kind::OtherMedia;
            } else if (device == "disk") {
                e.kind = StorageElement::Kind::LocalDisk;
            }
        } else if (type == "network" && std::string_view(source.attribute("protocol").as_string()) == "rbd" &&
                   source.attribute("name")) {
            e.source = source.attribute("name").as_string();
            e.kind = StorageElement::Kind::CephDisk;
        }
        // An element that matched no branch, such as an empty CD-ROM, is still listed, with kind
        // Other and an empty source.
        out.elements.push_back(std::move(e));
        collectBacking(disk, out.backingFiles);
    }
    return out;
}

}  // namespace vantrel::vmxml
