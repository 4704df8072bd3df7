// The checks a reinstall makes before it touches a guest: only the guest's
// own disks are replaced, nobody else's files, and the template is real and
// not one of the guest's disks. Real qcow2 files in a temporary storage
// root; the guests' disks come from a lister over their documents.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "../support/temp_dir.h"
#include "core/process.h"
#include "utils/disk/disk_guard.h"
#include "utils/disk/disk_tools.h"
#include "utils/disk/own_disks.h"
#include "utils/disk/storage_roots.h"

namespace vantrel {
namespace {

using test::TempDir;

// Builds the smallest domain document the disk checks can read. The seed CD-ROM comes first, so
// code that took the first disk element for the system disk would pick the ISO. With an empty vdb
// the guest has vda alone. Paths are pasted in unescaped, so a file name must hold no quote,
// ampersand or angle bracket.
std::string domain(const std::string& name, const std::string& vda, const std::string& vdb = "") {
    auto disk = [](const std::string& file, const char* dev) {
        return "<disk type='file' device='disk'><source file='" + file + "'/><target dev='" + dev + "'/></disk>";
    };
    return "<domain><name>" + name + "</name><devices>" +
           "<disk type='file' device='cdrom'><source file='/g/seed.iso'/><target dev='hdd'/></disk>" +
           disk(vda, "vda") + (vdb.empty() ? "" : disk(vdb, "vdb")) + "</devices></domain>";
}

// The images form one chain, template.qcow2 under kvm1-sys.qcow2, beside two images without a
// backing file. kvm1's document names the sys and data images; the host image belongs to no guest.
class ReinstallDisks : public ::testing::Test {
protected:
    void SetUp() override {
        // The template has to be assigned before the system disk is made: image() takes an empty
        // backing as none, so in the other order sys would have no layer under it and the frozen
        // layer case would test nothing.
        tmpl = image("template.qcow2");
        sys = image("kvm1-sys.qcow2", tmpl);
        data = image("kvm1-data.qcow2");
        host = image("host.qcow2");
        ASSERT_EQ(::symlink(sys.c_str(), dir.file("link.qcow2").c_str()), 0);
    }
    // Returns the path even when qemu-img fails. The check is an EXPECT because a gtest ASSERT can
    // only be used in a function that returns void.
    std::string image(const std::string& name, const std::string& backing = "") {
        const std::string path = dir.file(name);
        std::vector<std::string> argv = {"qemu-img", "create", "-q", "-f", "qcow2"};
        if (!backing.empty()) argv.insert(argv.end(), {"-F", "qcow2", "-b", backing});
        argv.insert(argv.end(), {path, "16M"});
        auto r = RunProcess(argv, std::chrono::seconds(60));
        EXPECT_TRUE(r && r->ok()) << name;
        return path;
    }
    // Tools over the temporary root whose guests are kvm1 and `others`.
    disk::DiskTools tools(std::vector<std::pair<std::string, std::string>> others = {}) const {
        // The document is built here and the lister captures it and the other guests by copy, so
        // the lister stays valid after this method has returned.
        const std::string own = domain("kvm1", sys, data);
        return disk::DiskTools({}, disk::StorageRoots({dir.path().string()}),
                               [own, others]() -> Result<std::vector<disk::GuestDiskRef>> {
                                   // A document that fails to parse fails the whole listing; a
                                   // shortened list would hide the disks of a guest.
                                   auto refs = disk::ParseGuestDiskRefs("kvm1", own);
                                   if (!refs) return refs;
                                   for (const auto& [name, xml] : others) {
                                       auto more = disk::ParseGuestDiskRefs(name, xml);
                                       if (!more) return more;
                                       refs->insert(refs->end(), more->begin(), more->end());
                                   }
                                   return refs;
                               });
    }
    // Only the request varies. The guest's own document always has sys as vda and data as vdb,
    // whatever sysPath and toFormat name, so each case sets one request against the same guest.
    Status check(const disk::DiskTools& t, const std::string& sysPath, const std::string& backing,
                 const std::vector<std::string>& toFormat = {}, const std::string& kind = "Local") const {
        model::SystemDisk s;
        s.StorageKind = kind;
        s.Path = sysPath;
        s.SizeGB = 1;
        s.BackingFile = backing;
        std::vector<model::DataDisk> disks;
        for (const auto& p : toFormat) {
            model::DataDisk d;
            // Data disks stay Local even when the system disk is asked for as another kind.
            d.StorageKind = "Local";
            d.Path = p;
            d.SizeGB = 1;
            disks.push_back(d);
        }
        return disk::CheckReinstallDisks(t, "kvm1", domain("kvm1", sys, data), s, disks);
    }

    TempDir dir;
    std::string tmpl, sys, data, host;
};

TEST_F(ReinstallDisks, OnlyTheGuestsOwnDisksAndARealTemplate) {
    // No other guests are listed, so every refusal in the table comes from kvm1's own disks or
    // from the template.
    const auto t = tools();
    // An overlay whose backing file is the disk to be replaced: on-sys over kvm1-sys over
    // template. Used as a template, it would read the very file the reinstall overwrites.
    const std::string onSys = image("on-sys.qcow2", sys);
    struct Case {
        const char* name;
        std::string sys, backing;
        std::vector<std::string> toFormat;
        std::string kind;
        const char* error;  // nullptr: accepted
    };
    // The frozen layer is part of vda's chain but is not the file the document names, so it is
    // refused like a foreign one. The link leads to the right file and is still refused, with a
    // text of its own. In the last two rows the error has to name the disk the template collides
    // with: vdb when it is the data disk itself, vda when it only reads that disk as a backing
    // file.
    const std::vector<Case> cases = {
        {"its vda", sys, tmpl, {}, "Local", nullptr},
        {"its vda and its data disk", sys, tmpl, {data}, "Local", nullptr},
        {"the frozen layer under vda", tmpl, tmpl, {}, "Local", "不是虚拟机 kvm1 的系统盘"},
        {"a host file", host, tmpl, {}, "Local", "不是虚拟机 kvm1 的系统盘"},
        {"a file outside the roots", "/etc/hostname", tmpl, {}, "Local", "不是虚拟机 kvm1 的系统盘"},
        {"a link to its vda", dir.file("link.qcow2"), tmpl, {}, "Local", "不是普通文件"},
        {"its vda as data disk", sys, tmpl, {sys}, "Local", "不是虚拟机 kvm1 的数据盘"},
        {"a host file as data disk", sys, tmpl, {host}, "Local", "不是虚拟机 kvm1 的数据盘"},
        {"an RBD image for a file vda", "rbd/kvm1-sys", "rbd/tmpl@v1", {}, "Ceph", "不是虚拟机 kvm1 的系统盘"},
        {"a missing template", sys, dir.file("missing.qcow2"), {}, "Local", "母盘路径"},
        {"its data disk as template", sys, data, {}, "Local", "自己的磁盘 vdb"},
        {"a template over its vda", sys, onSys, {}, "Local", "自己的磁盘 vda"},
    };
    for (const auto& c : cases) {
        auto st = check(t, c.sys, c.backing, c.toFormat, c.kind);
        if (!c.error) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on an accepted status.
            EXPECT_TRUE(st) << c.name << ": " << st.error().text();
            continue;
        }
        // ASSERT stops the test here, since the next line reads the error and an accepted request
        // has none.
        ASSERT_FALSE(st) << c.name;
        EXPECT_NE(st.error().text().find(c.error), std::string::npos) << c.name << ": " << st.error().text();
    }
}

// Another guest reading the disk, directly or as the backing file of its
// own overlay: replacing it would change that guest's disk.
TEST_F(ReinstallDisks, AFileAnotherGuestReadsIsRefused) {
    // kvm2's document names only the overlay, so the conflict shows only by following the
    // overlay's backing file down to kvm1's vda.
    const std::string overlay = image("kvm2-sys.qcow2", sys);
    auto st = check(tools({{"kvm2", domain("kvm2", overlay)}}), sys, tmpl);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("kvm2"), std::string::npos) << st.error().text();

    // Here kvm3 has a system disk of its own and shares kvm1's data image as vdb. The system disk
    // asked for is fine; the data disk to format brings the refusal.
    st = check(tools({{"kvm3", domain("kvm3", image("kvm3-sys.qcow2"), data)}}), sys, tmpl, {data});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("kvm3"), std::string::npos) << st.error().text();

    // Without a listing no replacement can be shown harmless.
    st = check(disk::DiskTools({}, disk::StorageRoots({dir.path().string()}), nullptr), sys, tmpl);
    // The same request is accepted as "its vda" in the table above, so the null lister alone makes
    // the difference.
    EXPECT_FALSE(st);
}

}  // namespace
}  // namespace vantrel
