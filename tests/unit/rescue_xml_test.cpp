// Rescue mode in a domain document: what the checks read, and that going in
// and out leaves the document as it was (the console password included).

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "utils/vmxml/domain_xml.h"
#include "utils/vmxml/rescue_xml.h"

namespace vantrel {
namespace {

// A guest as the agent defines it: the seed CD-ROM first, then vda, vdb.
const std::string kGuest = R"(<domain type="qemu">
  <name>kvm12</name>
  <os>
    <type arch="x86_64" machine="pc">hvm</type>
    <boot dev="hd"/>
  </os>
  <devices>
    <disk type="file" device="cdrom">
      <source file="/g/kvm12/config/Cloud-Init.iso"/>
      <target dev="hdd" bus="ide"/>
    </disk>
    <disk type="file" device="disk">
      <driver name="qemu" type="qcow2"/>
      <source file="/g/kvm12/sys.qcow2"/>
      <target dev="vda" bus="virtio"/>
    </disk>
    <disk type="file" device="disk">
      <source file="/g/kvm12/data.qcow2"/>
      <target dev="vdb" bus="virtio"/>
    </disk>
    <graphics type="vnc" port="-1" passwd="s3cret&amp;&lt;x"/>
  </devices>
</domain>
)";

// Parses and writes the document again so that two texts can be compared without their layout:
// pugixml's default parse drops whitespace between elements. The order of elements and attributes
// and their values still count. Without format_no_declaration, save would add an XML declaration
// to the output.
std::string normalised(const std::string& xml) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(xml.c_str()));
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration);
    return out.str();
}

// Sets only the storage kind and the path; the other fields keep their defaults.
model::BaseDisk localDisk(const std::string& path) {
    model::BaseDisk d;
    d.StorageKind = model::kStorageLocal;
    d.Path = path;
    return d;
}

TEST(RescueXml, EnterThenExitLeavesTheDocumentAsItWas) {
    // The element is generated for vdz, the target name that marks a rescue disk in the view read
    // further down.
    auto element = vmxml::generateSingleDiskXml("vdz", localDisk("/g/rescue.qcow2"));
    ASSERT_TRUE(element);
    auto in = vmxml::AddRescueDisk(kGuest, *element);
    ASSERT_TRUE(in) << in.error().text();

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(in->c_str()));
    const auto devices = doc.child("domain").child("devices");
    std::vector<std::string> targets;
    // Targets are collected in document order, because the place of the new disk matters as well
    // as its presence.
    for (auto d : devices.children("disk")) targets.push_back(d.child("target").attribute("dev").as_string());
    EXPECT_EQ(targets, (std::vector<std::string>{"hdd", "vdz", "vda", "vdb"})) << "after the first disk";
    // The first file disk is the seed CD-ROM, so its next sibling has to be the inserted vdz, and
    // the one after that the guest's own vda.
    auto vdz = devices.find_child_by_attribute("disk", "type", "file").next_sibling("disk");
    EXPECT_STREQ(vdz.child("source").attribute("file").as_string(), "/g/rescue.qcow2");
    EXPECT_STREQ(vdz.child("boot").attribute("order").as_string(), "1");
    // The rescue disk boots first and the guest's system disk moves to second place.
    EXPECT_STREQ(vdz.next_sibling("disk").child("boot").attribute("order").as_string(), "2");
    EXPECT_FALSE(doc.child("domain").child("os").child("boot")) << "libvirt refuses os boot beside per-device boot";
    // pugixml unescapes on reading, so this compares the real password. A document escaped twice
    // on the way would give "s3cret&amp;&lt;x" here.
    EXPECT_STREQ(devices.child("graphics").attribute("passwd").as_string(), "s3cret&<x");

    auto view = vmxml::ReadRescueView(*in);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->inRescue);
    EXPECT_TRUE(vmxml::IsRescueDisk(*view, localDisk("/g/rescue.qcow2")));
    // The guest's system disk is in the same document and must not be taken for the rescue disk.
    EXPECT_FALSE(vmxml::IsRescueDisk(*view, localDisk("/g/kvm12/sys.qcow2")));

    auto out = vmxml::RemoveRescueDisk(*in);
    ASSERT_TRUE(out) << out.error().text();
    // Equality needs more than vdz being gone: the per-device boot orders must be removed and the
    // os boot entry must be back in its place after the type element.
    EXPECT_EQ(normalised(*out), normalised(kGuest));
}

// What entry checks: a disk at all, vdz free, the boot list only "hd" and
// no device with its own boot order.
TEST(RescueXml, ViewOfTheChecks) {
    // Takes the document by value, so kGuest stays as it is, and changes the first match only. The
    // text searched for must occur: otherwise find gives npos and std::string::replace throws
    // out_of_range.
    auto replace = [](std::string s, const std::string& from, const std::string& to) {
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Case {
        const char* name;
        std::string xml;
        bool hasDisk, inRescue, onlyHd, deviceBoot;
    };
    // An absent boot list does not count as "only hd", and neither does one where hd comes second.
    // The "vdz taken" row only renames the target of the data disk, and that is enough for
    // inRescue: the target name decides, not the file behind it. The last row shows that the boot
    // list is judged even when the guest has no disk.
    const std::vector<Case> cases = {
        {"as defined", kGuest, true, false, true, false},
        {"no boot entry", replace(kGuest, "<boot dev=\"hd\"/>", ""), true, false, false, false},
        {"cdrom first", replace(kGuest, "<boot dev=\"hd\"/>", "<boot dev=\"cdrom\"/><boot dev=\"hd\"/>"), true, false,
         false, false},
        {"device boot order", replace(kGuest, "<target dev=\"vdb\" bus=\"virtio\"/>",
                                      "<target dev=\"vdb\" bus=\"virtio\"/><boot order=\"1\"/>"),
         true, false, true, true},
        {"vdz taken", replace(kGuest, "\"vdb\"", "\"vdz\""), true, true, true, false},
        {"no disk", "<domain><os><boot dev=\"hd\"/></os><devices/></domain>", false, false, true, false},
    };
    for (const auto& c : cases) {
        auto v = vmxml::ReadRescueView(c.xml);
        // ASSERT comes before the view is dereferenced; a failed read has no view.
        ASSERT_TRUE(v) << c.name;
        EXPECT_EQ(v->hasDisk, c.hasDisk) << c.name;
        EXPECT_EQ(v->inRescue, c.inRescue) << c.name;
        EXPECT_EQ(v->osBootOnlyHd, c.onlyHd) << c.name;
        EXPECT_EQ(v->deviceBoot, c.deviceBoot) << c.name;
    }
    // A truncated document is an error, not a view with every flag false, which a caller could
    // take for a guest without disks.
    EXPECT_FALSE(vmxml::ReadRescueView("<domain><devices>"));
    EXPECT_FALSE(vmxml::AddRescueDisk("<domain><os/><devices/></domain>", "<disk/>")) << "no disk to follow";
}

}  // namespace
}  // namespace vantrel
