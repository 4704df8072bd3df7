// What a migration decides before anything moves: the request's rules, the
// guest's disks against the request's, the peer's document, and the shell
// lines run on the peer (here run by a local shell on a temporary tree).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <pugixml.hpp>

#include "core/bind.h"
#include "core/process.h"
#include "service/migration_plan.h"
#include "utils/peer/peer_address.h"
#include "utils/vmxml/migration_xml.h"
#include "../support/temp_dir.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using service::PlanMigration;
using vmxml::GuestDiskSource;

// The accepted request from which the cases below are made, by replacing one piece of text at a
// time. A change here must keep the snippets they search for.
const char* kValidBody = R"({"vm_name":"kvm7","migrate_type":"Hot","dest_ip":"10.0.0.2:22","user":"root",
  "password":"pw","api_key":"k","bandwidth_mib":100,
  "disk_infos":{"/img/kvm7/sys.qcow2":{"StorageKind":"Local","Path":"/img/kvm7/sys.qcow2"}}})";

TEST(MigrateRequest, BindingRefusesWhatCannotBeMigrated) {
    // With an empty from the body is used as it stands. The error is matched as a part of the
    // text, mostly the name of the offending field, so the wording around it may change.
    struct Case {
        const char* what;
        std::string from;  // replaced in the valid body
        std::string to;
        const char* error;  // part of the error text; nullptr: accepted
    };
    // The type is compared with its case, so "hot" is refused. Ports must be numbers from 1 to
    // 65535, which rules out 0 and 70000, and a host may not carry characters such as a semicolon
    // that mean something to a shell.
    const std::vector<Case> cases = {
        {"valid", "", "", nullptr},
        {"type in other case", R"("Hot")", R"("hot")", "migrate_type"},
        {"unknown type", R"("Hot")", R"("Warm")", "migrate_type"},
        {"zero bandwidth", "100", "0", "bandwidth_mib"},
        {"no port", "10.0.0.2:22", "10.0.0.2", "缺少端口"},
        {"port zero", "10.0.0.2:22", "10.0.0.2:0", "端口无效"},
        {"port too large", "10.0.0.2:22", "10.0.0.2:70000", "端口无效"},
        {"port not a number", "10.0.0.2:22", "10.0.0.2:ssh", "端口无效"},
        {"no host", "10.0.0.2:22", ":22", "主机无效"},
        {"host with a shell word", "10.0.0.2:22", "a;b:22", "主机无效"},
        {"no password", R"("password":"pw",)", "", "password"},
        {"no disks", R"("disk_infos":{"/img/kvm7/sys.qcow2":{"StorageKind":"Local","Path":"/img/kvm7/sys.qcow2"}})",
         R"("disk_infos":null)", "disk_infos"},
        {"unknown storage kind", R"("StorageKind":"Local")", R"("StorageKind":"NFS")", "StorageKind"},
        {"disk without peer path", R"("Path":"/img/kvm7/sys.qcow2")", R"("Path":"")", "Path"},
    };
    for (const auto& c : cases) {
        std::string body = kValidBody;
        if (!c.from.empty()) {
            auto at = body.find(c.from);
            // Guards the table itself: a snippet that no longer occurs would leave the body valid
            // and the case would test nothing.
            ASSERT_NE(at, std::string::npos) << c.what;
            body.replace(at, c.from.size(), c.to);
        }
        // Two checks are folded into one Status. If binding fails, its error is kept and the
        // address is not looked at; otherwise the address decides, and the parsed value is dropped
        // because only success or failure matters here.
        auto req = bind::FromJson<model::MigrateVMRequest>(body);
        // The address is checked with the request, before any task exists.
        Status st = req ? Status(peer::ParsePeerAddress(req->DestIP).map([](auto&&) {}))
                        : Status(tl::unexpected(req.error()));
        if (!c.error) {
            EXPECT_TRUE(st) << c.what << ": " << st.error().text();
            continue;
        }
        ASSERT_FALSE(st) << c.what;
        EXPECT_NE(st.error().text().find(c.error), std::string::npos) << c.what << ": " << st.error().text();
    }
}

// A guest with the seed CD-ROM, two local disks and a Ceph disk.
const std::vector<GuestDiskSource> kDisks = {
    {"cdrom", "file", "/g/kvm7/config/Cloud-Init.iso", "hdd"},
    {"disk", "file", "/img/kvm7/sys.qcow2", "vda"},
    {"disk", "file", "/img/kvm7/data.qcow2", "vdb"},
    {"disk", "network", "rbd/kvm7-data", "vdc"},
};

// The request that fits kDisks: keyed by the disk's source on this host, with the storage kind and
// the path on the peer as value. The Ceph disk is listed with an unchanged name, and the CD-ROM is
// left out. Each call builds a new map, so a test may edit its copy freely.
std::map<std::string, model::MigrateDisk> bothLocal() {
    return {{"/img/kvm7/sys.qcow2", {"Local", "/peer/kvm7/sys.qcow2"}},
            {"/img/kvm7/data.qcow2", {"Local", "/peer/kvm7/data.qcow2"}},
            {"rbd/kvm7-data", {"Ceph", "rbd/kvm7-data"}}};
}

TEST(MigrationPlan, CopiesEveryLocalDiskAndSkipsSharedOnes) {
    auto plan = PlanMigration(kDisks, bothLocal());
    ASSERT_TRUE(plan) << plan.error().text();
    ASSERT_EQ(plan->local.size(), 2u);
    // Collected by local path, so the checks do not depend on the order in which the plan lists
    // the copies.
    std::map<std::string, std::string> targets;
    for (const auto& d : plan->local) targets[d.local] = d.target + " " + d.peer;
    EXPECT_EQ(targets["/img/kvm7/sys.qcow2"], "vda /peer/kvm7/sys.qcow2");
    EXPECT_EQ(targets["/img/kvm7/data.qcow2"], "vdb /peer/kvm7/data.qcow2");
    // The Ceph disk is kept in a list of its own and needs neither a copy nor a new path, which is
    // why rename counts two entries and not three.
    EXPECT_EQ(plan->ceph, std::vector<std::string>{"rbd/kvm7-data"});
    EXPECT_EQ(plan->rename.size(), 2u);

    // A guest with Ceph disks only copies nothing.
    auto ceph = PlanMigration({kDisks[0], kDisks[3]}, {{"rbd/kvm7-data", {"Ceph", "rbd/kvm7-data"}}});
    ASSERT_TRUE(ceph) << ceph.error().text();
    EXPECT_TRUE(ceph->local.empty());
    EXPECT_TRUE(ceph->rename.empty());
}

TEST(MigrationPlan, RefusesDisksThatAreNotTheGuestsOrLeftOut) {
    struct Case {
        // Changes a valid request in one place, so that a refusal can be put down to that change.
        const char* what;
        std::function<void(std::map<std::string, model::MigrateDisk>&)> edit;
        const char* error;
    };
    // A local disk declared as Ceph gets the same error as one left out: otherwise it would be
    // skipped without a copy and the peer would lack its data. "/peer/../etc/data" begins with a
    // slash and so passes as absolute; the check for ".." has to catch it. The seed image does
    // belong to the guest, but as a CD-ROM, so it does not count as one of its disks.
    const std::vector<Case> cases = {
        {"a host file that is no disk of the guest",
         [](auto& m) { m["/etc/shadow"] = {"Local", "/peer/x"}; }, "不是该虚拟机的一块磁盘"},
        {"the seed image as a disk",
         [](auto& m) { m["/g/kvm7/config/Cloud-Init.iso"] = {"Local", "/peer/x.iso"}; }, "不是该虚拟机的一块磁盘"},
        {"a local disk left out", [](auto& m) { m.erase("/img/kvm7/data.qcow2"); }, "未列入 disk_infos"},
        {"a local disk called shared", [](auto& m) { m["/img/kvm7/data.qcow2"].StorageKind = "Ceph"; },
         "未列入 disk_infos"},
        {"relative peer path", [](auto& m) { m["/img/kvm7/data.qcow2"].Path = "kvm7/data.qcow2"; }, "绝对路径"},
        {"peer path with ..", [](auto& m) { m["/img/kvm7/data.qcow2"].Path = "/peer/../etc/data"; }, ".."},
        {"peer path with a line break", [](auto& m) { m["/img/kvm7/data.qcow2"].Path = "/peer/a\nb"; }, "控制字符"},
        {"peer directory", [](auto& m) { m["/img/kvm7/data.qcow2"].Path = "/peer/"; }, "文件路径"},
        {"two disks to one peer path",
         [](auto& m) { m["/img/kvm7/data.qcow2"].Path = "/peer/kvm7/sys.qcow2"; }, "目标路径重复"},
    };
    for (const auto& c : cases) {
        auto infos = bothLocal();
        c.edit(infos);
        auto plan = PlanMigration(kDisks, infos);
        ASSERT_FALSE(plan) << c.what;
        EXPECT_NE(plan.error().text().find(c.error), std::string::npos) << c.what << ": " << plan.error().text();
    }
    // The same file named by two disk elements is ambiguous.
    auto twice = kDisks;
    // vdb and vde now share one source, and a request keyed by source cannot say which of the two
    // it means.
    twice.push_back({"disk", "file", "/img/kvm7/data.qcow2", "vde"});
    EXPECT_FALSE(PlanMigration(twice, bothLocal()));
}

TEST(MigrationXml, PeerDocumentGetsAFreeConsolePortAndThePeerPaths) {
    // The backing store of the first disk names the same file as the disk itself, so a plain text
    // replacement would change both. The graphics elements cover a port without autoport, one with
    // autoport switched off, and a console that is not VNC.
    const std::string doc = R"(<domain type="qemu"><name>kvm7</name><devices>
      <disk type="file" device="disk"><source file="/img/kvm7/sys.qcow2"/>
        <backingStore type="file"><source file="/img/kvm7/sys.qcow2"/></backingStore>
        <target dev="vda"/></disk>
      <disk type="file" device="disk"><source file="/img/kvm7/data.qcow2"/><target dev="vdb"/></disk>
      <disk type="network" device="disk"><source protocol="rbd" name="rbd/kvm7-data"/><target dev="vdc"/></disk>
      <graphics type="vnc" port="5907" passwd="s3cret"/>
      <graphics type="vnc" autoport="no" port="5908"/>
      <graphics type="spice" port="5930"/>
    </devices></domain>)";
    auto out = vmxml::RewriteForPeer(doc, {{"/img/kvm7/sys.qcow2", "/peer/sys.qcow2"}});
    ASSERT_TRUE(out) << out.error().text();
    pugi::xml_document d;
    ASSERT_TRUE(d.load_string(out->c_str()));
    auto devices = d.child("domain").child("devices");
    auto disks = devices.children("disk").begin();
    EXPECT_STREQ(disks->child("source").attribute("file").value(), "/peer/sys.qcow2");
    // The backing chain element is not the disk's source.
    EXPECT_STREQ(disks->child("backingStore").child("source").attribute("file").value(), "/img/kvm7/sys.qcow2");
    // The second disk was not in the rename map, so its path must come through unchanged.
    ++disks;
    EXPECT_STREQ(disks->child("source").attribute("file").value(), "/img/kvm7/data.qcow2");
    // Joins type, port, autoport and password with blanks. pugixml reads an absent attribute as
    // empty text, so the trailing blank of the second entry means no password, and the two after
    // 5930 mean neither autoport nor password.
    std::vector<std::string> graphics;
    for (auto g : devices.children("graphics"))
        graphics.push_back(std::string(g.attribute("type").value()) + " " + g.attribute("port").value() + " " +
                           g.attribute("autoport").value() + " " + g.attribute("passwd").value());
    // Port 5907 may already be taken on the peer, so both VNC consoles change to -1 with autoport,
    // which lets libvirt pick a free one there. The password is kept, and the SPICE console stays
    // as it was.
    EXPECT_EQ(graphics, (std::vector<std::string>{"vnc -1 yes s3cret", "vnc -1 yes ", "spice 5930  "}));

    // A rename that matches no disk is an error and not silently skipped, since the peer's
    // document would otherwise keep pointing to a path nobody prepared.
    auto missing = vmxml::RewriteForPeer(doc, {{"/img/other.qcow2", "/peer/x"}});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find("/img/other.qcow2"), std::string::npos);

    auto disksRead = vmxml::ReadGuestDisks(doc);
    ASSERT_TRUE(disksRead);
    // Three disks, although four source elements with a path or name are in the document: the one
    // inside the backing store is not counted. For the network disk the source is taken from the
    // name attribute.
    ASSERT_EQ(disksRead->size(), 3u);
    EXPECT_EQ((*disksRead)[2].source, "rbd/kvm7-data");
    EXPECT_EQ((*disksRead)[2].type, "network");
}

TEST(MigrationPlan, DirectoryChainListsParentsFirstOnce) {
    // "/a/b/c" contributes "/a", "/a/b" and itself; "/a/b" is then already present, "/a/d" adds
    // one entry and "/x" another. The root directory is not listed. With parents first, the
    // directories can be made one by one in this order.
    EXPECT_EQ(service::DirectoryChain({"/a/b/c", "/a/b", "/a/d", "/x"}),
              (std::vector<std::string>{"/a", "/a/b", "/a/b/c", "/a/d", "/x"}));
}

// The peer's shell lines, run by a local shell over names a shell would
// otherwise split or expand.
Result<ProcessResult> sh(const std::string& line) { return RunProcess({"/bin/sh", "-c", line}); }

TEST(PeerShellLines, CheckMakeAndTakeBackExactlyWhatTheMigrationMade) {
    test::TempDir tmp;
    const std::string root = tmp.path().string();
    // Expanded by a shell, the name would print "pwned" on standard error.
    const std::string odd = root + "/it's a $(echo pwned >&2) `echo pwned >&2` dir";
    const std::string disk = odd + "/disk 1.qcow2";
    const std::string other = root + "/kept/other.qcow2";
    fs::create_directories(root + "/kept");
    tmp.write("kept/other.qcow2", "someone else's");

    // Absent: passes for new paths, fails naming the first existing one
    // (a dangling link counts).
    auto absent = sh(service::PeerAbsentCommand({odd, disk}));
    // Two separate questions: the ASSERT checks that the shell could be run at all, and ok() how
    // the line ended.
    ASSERT_TRUE(absent);
    EXPECT_TRUE(absent->ok()) << absent->combined();
    // Nothing on standard error also shows that the substitutions inside the directory name were
    // not carried out, as they would print there.
    EXPECT_EQ(absent->err(), "");
    // A test that follows links would call this path absent because its target does not exist, yet
    // the name is taken.
    fs::create_symlink(root + "/nowhere", root + "/dangling");
    // disk has not been made yet, so the line has to get past it and report the second path.
    auto exists = sh(service::PeerAbsentCommand({disk, root + "/dangling"}));
    ASSERT_TRUE(exists);
    EXPECT_EQ(exists->exitCode, 3);
    EXPECT_NE(exists->err().find(root + "/dangling"), std::string::npos) << exists->err();

    // Make: only the missing directories are made and listed.
    auto chain = service::DirectoryChain({odd + "/sub", root + "/kept"});
    // The chain reaches back to the top of the file system, so it includes existing directories
    // such as root and "kept". These must be passed over without an error and stay out of the
    // output, because the listed ones are what may be removed later.
    auto made = sh(service::PeerMakeDirsCommand(chain));
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->ok()) << made->combined();
    EXPECT_EQ(made->out(), odd + "\n" + odd + "/sub\n");
    EXPECT_TRUE(fs::is_directory(odd + "/sub"));
    EXPECT_EQ(made->err(), "");

    // Take back: the files and the made directories go, nothing else.
    tmp.write(fs::relative(disk, root).string(), "copy");
    // The directories are given parent first, just as they were made, but odd can be removed only
    // once its subdirectory is gone, so the line has to work through them from the end.
    auto back = sh(service::PeerTakeBackCommand({disk}, {odd, odd + "/sub"}));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->ok()) << back->combined();
    EXPECT_FALSE(fs::exists(odd));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::is_directory(root + "/kept"));
    EXPECT_EQ(back->err(), "");

    // A made directory someone filled meanwhile stays, and the line fails.
    fs::create_directories(odd);
    // The write path is relative to the temporary directory, hence the conversion from the full
    // name.
    tmp.write(fs::relative(odd + "/theirs", root).string(), "x");
    auto busy = sh(service::PeerTakeBackCommand({disk}, {odd}));
    ASSERT_TRUE(busy);
    // The failure tells the caller that something was left behind; the foreign file matters more
    // than a complete clean-up.
    EXPECT_FALSE(busy->ok());
    EXPECT_TRUE(fs::exists(odd + "/theirs"));
}

TEST(PeerShellLines, CreateImageMakesAnEmptyImageOfTheSameShape) {
    test::TempDir tmp;
    const std::string base = tmp.file("base it's.qcow2");
    // Run without a shell, so the blank and the apostrophe in the base name need no quoting here.
    // The test needs qemu-img on the machine.
    ASSERT_TRUE(RunProcess({"qemu-img", "create", "-q", "-f", "qcow2", base, "64M"})->ok());
    const std::string path = tmp.file("copy $(echo pwned >&2).qcow2");
    // 96u << 20 is 100663296 bytes, deliberately more than the 64 MiB of the base. An image that
    // simply took over its base's size would fail the size check below.
    auto made = sh(service::PeerCreateImageCommand(path, {"qcow2", 96u << 20, base, "qcow2"}, 0640));
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->ok()) << made->combined();
    EXPECT_EQ(made->err(), "");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. With a common umask of 022 a
    // new file would get 0644, so 0640 shows that the requested mode was applied.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    auto info = RunProcess({"qemu-img", "info", "--output=json", path});
    ASSERT_TRUE(info && info->ok());
    EXPECT_NE(info->out().find("\"virtual-size\": 100663296"), std::string::npos) << info->out();
    EXPECT_NE(info->out().find(base), std::string::npos) << info->out();
}

}  // namespace
}  // namespace vantrel
