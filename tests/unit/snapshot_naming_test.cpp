// Snapshot file naming, request-name checks, the backing-store clean-up of
// a rewritten description, the snapshot description view and the
// per-guest operation claim.

#include <gtest/gtest.h>

#include "service/guest_claims.h"
#include "utils/snapshot/snapshot_naming.h"
#include "utils/snapshot/snapshot_ops.h"
#include "utils/snapshot/snapshot_xml.h"

namespace vantrel::snapshot {
namespace {

// The parts of a snapshot file name are split at '@': the stem ends at the first one, and the
// snapshot name runs from there to the next '@' or to the extension.
TEST(SnapshotNaming, StemsPhysicalNamesAndDerivedFiles) {
    struct Case {
        std::string path, stem, physical, overlay;
    };
    // An overlay name is built from the stem, so the new snapshot replaces an old one in the name
    // instead of piling up: vm1-sys@snap-100 becomes vm1-sys@snap-1. In disk.v2.qcow2 just the
    // last extension is cut, leaving disk.v2, and a path without an extension still gets an
    // overlay ending in .qcow2.
    const std::vector<Case> cases = {
        {"/image/kvm/vm1/vm1-sys.qcow2", "vm1-sys", "", "/image/kvm/vm1/vm1-sys@snap-1.qcow2"},
        {"/image/kvm/vm1/vm1-sys@snap-100.qcow2", "vm1-sys", "snap-100", "/image/kvm/vm1/vm1-sys@snap-1.qcow2"},
        {"/d/a@snap-1@x.qcow2", "a", "snap-1", "/d/a@snap-1.qcow2"},
        {"/d/disk.v2.qcow2", "disk.v2", "", "/d/disk.v2@snap-1.qcow2"},
        {"/d/noext", "noext", "", "/d/noext@snap-1.qcow2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DiskStem(c.path), c.stem) << c.path;
        EXPECT_EQ(PhysicalSnapshotName(c.path), c.physical) << c.path;
        EXPECT_EQ(OverlayPath(c.path, "snap-1"), c.overlay) << c.path;
    }
    // The name is made from whole seconds, so two calls with the same second give the same name.
    EXPECT_EQ(SnapshotNameAt(1700000000), "snap-1700000000");
    // The guest name is also cut at its '@', so vm1@x yields vm1@snap-1.mem; otherwise the result
    // would hold two separators.
    EXPECT_EQ(MemoryImagePath("/image/kvm/vm1", "vm1@x", "snap-1"), "/image/kvm/vm1/vm1@snap-1.mem");
    EXPECT_EQ(RbdSnapName("pool1", "vm1-data", "snap-1"), "pool1/vm1-data@snap-1");
    // virsh splits its option lists at single commas.
    EXPECT_EQ(EscapeOptionValue("/a,b/c,,d"), "/a,,b/c,,,,d");
}

// Creation times have a resolution of one second, so they cannot order a quick series by
// themselves; the parent links settle the ties.
TEST(SnapshotNaming, SnapshotsOfOneSecondListParentFirst) {
    auto snap = [](std::string name, int64_t at, std::string parent) {
        model::VMSnapshotInfo s;
        s.Name = std::move(name);
        s.CreationTime = at;
        s.Parent = std::move(parent);
        return s;
    };
    // Taken in one second (names chosen earlier, under load), listed in hash order.
    std::vector<model::VMSnapshotInfo> snaps = {snap("snap-9", 20, "snap-8"), snap("snap-10", 20, "snap-9"),
                                                snap("snap-8", 20, ""), snap("snap-1", 5, "")};
    // snap-1 comes first by its time of 5. The other three share time 20 and follow their links:
    // snap-8 has no parent, snap-9 follows snap-8, and snap-10 follows snap-9. Comparing names as
    // text would wrongly put snap-10 before snap-8.
    SortOldestFirst(snaps);
    std::vector<std::string> order;
    for (const auto& s : snaps) order.push_back(s.Name);
    EXPECT_EQ(order, (std::vector<std::string>{"snap-1", "snap-8", "snap-9", "snap-10"}));
}

TEST(SnapshotNaming, RequestNamesThatCouldLeaveTheirPlaceAreRefused) {
    // The explicit length of 3 keeps the NUL byte and the 'b' in the string; built from the bare
    // literal it would end after "a" and be a valid name. A hyphen is refused at the front, yet
    // "x-" below passes.
    for (const auto& bad : std::vector<std::string>{"", "../x", "a/b", "-x", ".hidden", std::string("a\0b", 3)})
        EXPECT_FALSE(CheckSnapshotRequestName(bad, "快照名称")) << bad;
    for (const auto& good : std::vector<std::string>{"snap-1700000000", "kvm12", "a.b", "x-"})
        EXPECT_TRUE(CheckSnapshotRequestName(good, "快照名称")) << good;
}

TEST(SnapshotXml, StateFilesComeFromTheEmbeddedDomain) {
    const std::string xml = R"(<domainsnapshot><name>snap-2</name><state>running</state>
<parent><name>snap-1</name></parent><creationTime>1700000002</creationTime>
<memory snapshot='external' file='/g/kvm1@snap-2.mem'/>
<disks><disk name='vda' snapshot='external' type='file'><source file='/g/sys@snap-2.qcow2'/></disk></disks>
<domain type='qemu'><name>kvm1</name><devices>
<disk type='file' device='cdrom'><source file='/g/config/Cloud-Init.iso'/><target dev='hdd'/></disk>
<disk type='file' device='disk'><source file='/g/sys@snap-1.qcow2'/><target dev='vda'/></disk>
<disk type='network' device='disk'><source protocol='rbd' name='pool1/img'/><target dev='vdb'/></disk>
</devices></domain></domainsnapshot>)";
    auto s = ParseSnapshotXml(xml);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->name, "snap-2");
    EXPECT_EQ(s->parent, "snap-1");
    EXPECT_EQ(s->creationTime, 1700000002);
    EXPECT_EQ(s->state, "running");
    // The state belongs to the file the guest was using when the snapshot was taken, snap-1 in the
    // embedded domain, and not to the new snap-2 overlay listed under disks. The cdrom and the rbd
    // disk have no entry in the map.
    EXPECT_EQ(s->stateFiles, (std::map<std::string, std::string>{{"vda", "/g/sys@snap-1.qcow2"}}));
    EXPECT_FALSE(ParseSnapshotXml("<domainsnapshot><name>"));

    auto clean = ParseSnapshotDisks(
        "<domain><devices><disk type='network' device='disk'><source protocol='rbd' name='pool1/img'/>"
        "<target dev='vdb'/></disk><disk type='network' device='disk'><source protocol='rbd' name='a/b/c'/>"
        "<target dev='vdc'/></disk></devices></domain>");
    ASSERT_TRUE(clean);
    // The disk with the unusable name a/b/c is still listed, just without a pool. The size must
    // hold before the elements are indexed.
    ASSERT_EQ(clean->size(), 2u);
    EXPECT_EQ((*clean)[0].CephPool, "pool1");
    EXPECT_EQ((*clean)[0].CephImage, "img");
    EXPECT_EQ((*clean)[1].CephPool, "") << "three parts name no pool/image pair";
}

TEST(SnapshotXml, BackingStoresAreDroppedAndEverythingElseKept) {
    // The backing store here contains a nested, self-closed one, so the removal has to take the
    // whole subtree. The source of the disk itself lies outside it and must survive.
    auto out = cleanXMLBackingStore(
        "<domain><devices><disk type='file'><source file='/a@s.qcow2'/><backingStore type='file'>"
        "<source file='/a.qcow2'/><backingStore/></backingStore><target dev='vda'/></disk>"
        "<graphics type='vnc' passwd='p&amp;w'/></devices></domain>");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->find("backingStore"), std::string::npos) << *out;
    EXPECT_EQ(out->find("/a.qcow2"), std::string::npos) << *out;
    EXPECT_NE(out->find("/a@s.qcow2"), std::string::npos) << *out;
    // The ampersand has to be escaped again on output; a bare '&' would make the document
    // malformed.
    EXPECT_NE(out->find("p&amp;w"), std::string::npos) << *out;
    EXPECT_NE(out->find("vda"), std::string::npos) << *out;
    EXPECT_FALSE(cleanXMLBackingStore("<domain>"));
}

TEST(GuestClaims, OneOperationPerGuestUntilTheLastHolderLetsGo) {
    service::GuestClaims claims;
    auto first = claims.Take("kvm1", "创建快照");
    ASSERT_TRUE(first);
    auto second = claims.Take("kvm1", "回滚快照");
    ASSERT_FALSE(second);
    // The refusal names the operation that holds the guest, not the one that was just asked for.
    EXPECT_NE(second.error().text().find("创建快照"), std::string::npos) << second.error().text();
    // This claim is a temporary and ends with the statement, so kvm2 is not left claimed.
    EXPECT_TRUE(claims.Take("kvm2", "删除快照")) << "other guests are free";
    {
        // A follow-up job shares the claim; the guest stays claimed while
        // any holder lives.
        service::GuestClaims::Claim shared = *first;
        *first = service::GuestClaims::Claim{};
        // The original holder has been overwritten with an empty claim, so the copy alone keeps
        // kvm1 claimed until the block ends.
        EXPECT_TRUE(claims.IsClaimed("kvm1"));
    }
    EXPECT_FALSE(claims.IsClaimed("kvm1"));
    // With the last holder gone, the operation refused earlier is now granted.
    EXPECT_TRUE(claims.Take("kvm1", "回滚快照"));
}

}  // namespace
}  // namespace vantrel::snapshot
