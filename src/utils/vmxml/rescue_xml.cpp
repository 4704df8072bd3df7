/*
 * Switches a guest between booting from vda and from an extra disk at kRescueTarget. AddRescueDisk
 * trades the hd entry under os for per-device boot orders, rescue disk first and vda second;
 * RemoveRescueDisk drops that disk and vda's order and makes sure an hd entry exists again.
 * ReadRescueView condenses the same parts of the document into a view, which IsRescueDisk compares
 * with a disk from the model. Edits work on a parsed copy and return new text.
 */
#include "utils/vmxml/rescue_xml.h"

#include <sstream>

#include <pugixml.hpp>

namespace vantrel::vmxml {
namespace {

Status load(pugi::xml_document& doc, const std::string& text, unsigned options = pugi::parse_default) {
    auto parsed = doc.load_string(text.c_str(), options);
    if (!parsed) return Fail(parsed.description());
    if (!doc.child("domain")) return Fail("不是虚拟机的 XML 定义 (没有 domain 元素)");
    return {};
}

std::string save(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration);
    return out.str();
}

std::string targetOf(const pugi::xml_node& disk) { return disk.child("target").attribute("dev").as_string(); }

// Returns the first match, or an empty node that tests false when no disk has this target.
pugi::xml_node findDisk(const pugi::xml_node& devices, const char* target) {
    for (auto disk : devices.children("disk"))
        if (targetOf(disk) == target) return disk;
    return {};
}

// Makes image names comparable by dropping a snapshot suffix and filling in the pool: "img@s1"
// becomes "rbd/img", while "pool/img" stays as it is.
std::string canonicalRbd(const std::string& name) {
    std::string n = name.substr(0, name.find('@'));
    return n.find('/') == std::string::npos ? "rbd/" + n : n;
}

}  // namespace

Result<RescueView> ReadRescueView(const std::string& document) {
    pugi::xml_document doc;
    if (auto st = load(doc, document); !st) return Fail(st.error());
    const auto domain = doc.child("domain");
    const auto devices = domain.child("devices");
    RescueView view;
    view.hasDisk = static_cast<bool>(devices.child("disk"));
    view.hasVda = static_cast<bool>(findDisk(devices, "vda"));
    if (auto vdz = findDisk(devices, kRescueTarget)) {
        view.inRescue = true;
        const auto source = vdz.child("source");
        view.vdzCeph = std::string(vdz.attribute("type").as_string()) == "network";
        view.vdzSource = view.vdzCeph ? source.attribute("name").as_string() : source.attribute("file").as_string();
    }
    bool anyBoot = false, onlyHd = true;
    for (auto boot : domain.child("os").children("boot")) {
        anyBoot = true;
        if (std::string(boot.attribute("dev").as_string()) != "hd") onlyHd = false;
    }
    // With no boot entry onlyHd is still true, so anyBoot is needed to keep an empty list from
    // counting as hd only.
    view.osBootOnlyHd = anyBoot && onlyHd;
    for (auto dev : devices.children())
        if (dev.child("boot")) view.deviceBoot = true;
    return view;
}

Result<std::string> AddRescueDisk(const std::string& document, const std::string& rescueDisk) {
    pugi::xml_document doc;
    if (auto st = load(doc, document); !st) return Fail(st.error());
    pugi::xml_document frag;
    if (auto parsed = frag.load_string(rescueDisk.c_str()); !parsed || !frag.child("disk"))
        return Fail("救援盘的 XML 无效");
    auto domain = doc.child("domain");
    auto devices = domain.child("devices");
    auto first = devices.child("disk");
    if (!first) return Fail("虚拟机定义中没有磁盘");

    auto os = domain.child("os");
    // The next sibling is fetched before a removal, since remove_child destroys the node. Entries
    // other than hd stay.
    for (auto boot = os.child("boot"); boot;) {
        auto next = boot.next_sibling("boot");
        if (std::string(boot.attribute("dev").as_string()) == "hd") os.remove_child(boot);
        boot = next;
    }
    // An existing order is overwritten, so a vda that had 1 moves to 2 and leaves 1 to the rescue
    // disk. A new boot element goes right after target, which must exist because findDisk matched
    // on it.
    if (auto vda = findDisk(devices, "vda")) {
        auto boot = vda.child("boot") ? vda.child("boot") : vda.insert_child_after("boot", vda.child("target"));
        if (!boot.attribute("order")) boot.append_attribute("order");
        boot.attribute("order").set_value("2");
    }
    // The node belongs to another document, so it is copied. The fragment's target must already be
    // kRescueTarget, or RemoveRescueDisk will not find the disk later.
    auto added = devices.insert_copy_after(frag.child("disk"), first);
    // A boot element brought by the fragment goes first, so that its order cannot stand beside the
    // 1 set here.
    added.remove_child("boot");
    added.append_child("boot").append_attribute("order").set_value("1");
    return save(doc);
}

Result<std::string> RemoveRescueDisk(const std::string& document) {
    pugi::xml_document doc;
    if (auto st = load(doc, document); !st) return Fail(st.error());
    auto domain = doc.child("domain");
    auto devices = domain.child("devices");
    while (auto vdz = findDisk(devices, kRescueTarget)) devices.remove_child(vdz);
    // vda boots through the hd entry ensured below, so its own order has to go.
    if (auto vda = findDisk(devices, "vda")) vda.remove_child("boot");
    if (auto os = domain.child("os")) {
        // An hd entry is added only when none is left, so running this on a document already
        // restored creates no duplicate.
        bool hasHd = false;
        for (auto boot : os.children("boot"))
            if (std::string(boot.attribute("dev").as_string()) == "hd") hasHd = true;
        if (!hasHd) {
            // After the last boot entry, else after the type: where the
            // hypervisor writes it.
            pugi::xml_node after;
            for (auto boot : os.children("boot")) after = boot;
            if (!after) after = os.child("type");
            auto boot = after ? os.insert_child_after("boot", after) : os.append_child("boot");
            boot.append_attribute("dev").set_value("hd");
        }
    }
    return save(doc);
}

bool IsRescueDisk(const RescueView& view, const model::BaseDisk& disk) {
    // An empty source matches nothing; otherwise a disk with an empty local path would compare
    // equal to it.
    if (!view.inRescue || view.vdzSource.empty()) return false;
    // Ceph names are compared in canonical form, so "rbd/a@s" matches "a". Local paths must be
    // equal character for character.
    if (disk.StorageKind == model::kStorageCeph) return view.vdzCeph && canonicalRbd(view.vdzSource) == canonicalRbd(disk.Path);
    if (disk.StorageKind == model::kStorageLocal) return !view.vdzCeph && view.vdzSource == disk.Path;
    return false;
}

}  // namespace vantrel::vmxml
