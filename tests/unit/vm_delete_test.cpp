// Guest deletion against libvirt's in-process test driver: a node fixture
// whose guests' files live in a temporary directory, a stand-in controller
// for the flows with a real database for their records, and an rbd stand-in
// program for the Ceph images. The guests' files lie in storage roots,
// except for a guest named "etc" whose disk sits in a stand-in for a host
// directory; one guest's disk backs another's. A power-off that fails is a
// power function that leaves the guest running. The guest-directory rules
// are also checked on their own, for names and layouts that must never lose
// a shared directory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../support/fake_controller.h"
#include "../support/log_capture.h"
#include "../support/temp_dir.h"
#include "core/process.h"
#include "handler/vm_handler.h"
#include "service/network_service.h"
#include "service/vm_service.h"
#include "utils/db/init.h"
#include "utils/disk/disk_tools.h"
#include "utils/disk/guest_dir.h"
#include "utils/disk/hypervisor_disks.h"
#include "utils/disk/owned_storage.h"
#include "utils/disk/storage_roots.h"
#include "utils/guest/guest_layout.h"
#include "utils/influx/client.h"
#include "utils/libvirt/connection.h"
#include "utils/libvirt/lookup.h"
#include "utils/network/flow_records.h"
#include "utils/seed/cloud_init.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool exists(const std::string& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

void touch(const std::string& p) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "x";
}

std::string fileDisk(const std::string& device, const std::string& path, const std::string& dev) {
    return "<disk type='file' device='" + device + "'><source file='" + path + "'/><target dev='" + dev + "' bus='" +
           (device == "cdrom" ? "scsi" : "virtio") + "'/></disk>";
}

std::string cephDisk(const std::string& image, const std::string& dev) {
    return "<disk type='network' device='disk'><driver name='qemu' type='raw'/><source protocol='rbd' name='" + image +
           "'><host name='127.0.0.1' port='6789'/></source><target dev='" + dev + "' bus='virtio'/></disk>";
}

std::string domain(const std::string& name, int runstate, const std::string& disks) {
    static int n = 0;
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "6695eb01-f6a4-8304-79aa-97f2502e%04d", ++n % 10000);
    return "<domain type='test' xmlns:test='http://libvirt.org/schemas/domain/test/1.0'><name>" + name +
           "</name><uuid>" + uuid +
           "</uuid><memory>524288</memory><vcpu>1</vcpu><os><type arch='x86_64'>hvm</type></os><devices>" + disks +
           "</devices><test:runstate>" + std::to_string(runstate) + "</test:runstate></domain>";
}

class GuestDeletion : public ::testing::Test {
protected:
    void SetUp() override {
        // kvm7: running, seed ISO, a disk in its own directory, a shared ISO
        // as second CD-ROM, a Ceph disk, an empty CD-ROM.
        touch(seed("kvm7"));
        touch(root + "/kvm7/sys.qcow2");
        touch(root + "/kvm7/config/user-data");
        touch(shared + "/iso/ubuntu.iso");
        touch(dir.file("rbd-images/vmpool/kvm7-data"));
        // kvm8: shut off, its data disk in a directory without its name.
        touch(seed("kvm8"));
        touch(dir.file("pool-a/data8.qcow2"));
        touch(dir.file("pool-a/other.qcow2"));
        // kvm9: paused, its disk already removed by hand.
        touch(seed("kvm9"));
        // "kvm": a disk right in the guest root, next to other guests.
        touch(seed("kvm"));
        touch(root + "/sys-of-kvm.qcow2");
        // "image": a disk right in the shared directory.
        touch(shared + "/image-disk.qcow2");
        // kvm1: a disk in kvm10's directory; kvm10 still uses that directory.
        touch(root + "/kvm10/sys.qcow2");
        touch(root + "/kvm10/kvm1-data.qcow2");
        // "etc": named like a system directory, its disk in a stand-in for
        // one, outside every storage root.
        touch(dir.file("etc/etc-data.qcow2"));
        touch(dir.file("etc/passwd"));
        // kvm20's disk is the backing file of kvm21's (qcow2 files: the
        // chain is only in the files, not in kvm21's document).
        fs::create_directories(root + "/kvm20");
        fs::create_directories(root + "/kvm21");
        for (const std::vector<std::string>& argv :
             {std::vector<std::string>{"qemu-img", "create", "-q", "-f", "qcow2", root + "/kvm20/base.qcow2", "64M"},
              {"qemu-img", "create", "-q", "-f", "qcow2", "-b", root + "/kvm20/base.qcow2", "-F", "qcow2",
               root + "/kvm21/sys.qcow2"}}) {
            auto r = RunProcess(argv);
            ASSERT_TRUE(r && r->ok()) << argv.back();
        }

        std::string node =
            "<node><cpu><mhz>2000</mhz><model>x86_64</model><nodes>1</nodes><sockets>1</sockets>"
            "<cores>2</cores><threads>1</threads></cpu><memory>8388608</memory>";
        node += domain("kvm7", 1,
                       fileDisk("cdrom", seed("kvm7"), "hdd") + fileDisk("disk", root + "/kvm7/sys.qcow2", "vda") +
                           fileDisk("cdrom", shared + "/iso/ubuntu.iso", "hdc") + cephDisk("vmpool/kvm7-data", "vdb") +
                           "<disk type='file' device='cdrom'><target dev='hdb' bus='scsi'/></disk>");
        node +=
            domain("kvm8", 5,
                   fileDisk("cdrom", seed("kvm8"), "hdd") + fileDisk("disk", dir.file("pool-a/data8.qcow2"), "vda"));
        node += domain("kvm9", 3,
                       fileDisk("cdrom", seed("kvm9"), "hdd") + fileDisk("disk", root + "/kvm9/sys.qcow2", "vda"));
        node += domain("kvm", 5,
                       fileDisk("cdrom", seed("kvm"), "hdd") + fileDisk("disk", root + "/sys-of-kvm.qcow2", "vda"));
        node += domain("image", 5, fileDisk("disk", shared + "/image-disk.qcow2", "vda"));
        node += domain("kvm10", 5, fileDisk("disk", root + "/kvm10/sys.qcow2", "vda"));
        node += domain("kvm1", 5, fileDisk("disk", root + "/kvm10/kvm1-data.qcow2", "vda"));
        node += domain("etc", 5, fileDisk("disk", dir.file("etc/etc-data.qcow2"), "vda"));
        node += domain("kvm20", 5, fileDisk("disk", root + "/kvm20/base.qcow2", "vda"));
        node += domain("kvm21", 5, fileDisk("disk", root + "/kvm21/sys.qcow2", "vda"));
        node += "</node>";
        hypervisor =
            std::make_unique<libvirt::Hypervisor>(libvirt::LibvirtOptions{"test://" + dir.write("node.xml", node), ""});

        // rbd: "info IMAGE" succeeds when the image file exists, "rm IMAGE"
        // removes it, nobody watches or locks it, it has no snapshots and no
        // clones; every call is recorded.
        const std::string rbd = dir.write(
            "rbd", "#!/bin/sh\necho \"$@\" >> '" + dir.file("rbd.log") + "'\nfor a; do f='" + dir.file("rbd-images") +
                       "'/\"$a\"; done\n"
                       "case \"$1\" in info) [ -e \"$f\" ] ;; rm) rm \"$f\" ;;\n"
                       "status) echo '{\"watchers\":[]}' ;; lock|children|snap) echo '[]' ;; *) exit 1 ;; esac\n");
        ::chmod(rbd.c_str(), 0755);

        auto db = db::InitDB(dir.file("net.db"));
        ASSERT_TRUE(db) << db.error().text();
        database = *db;
        network = std::make_unique<service::NetworkService>(
            database, std::make_shared<utils::RyuClient>(ctl.url(), std::chrono::seconds(5)), *hypervisor, seeds);
        ctl.SetPorts(2, R"([{"name":"Ovs-Br","port_no":"LOCAL"},{"name":"Obr-to-Fout","port_no":10},)"
                        R"({"name":"kvm7-2.0","port_no":7},{"name":"kvm1-2.0","port_no":8}])");
        auto client = influx::Client::Create(timeSeries.url(), "test-token");
        ASSERT_TRUE(client) << client.error().text();
        influx = std::make_unique<service::InfluxStore>(*client, service::InfluxStoreOptions{});
        vm = makeVm({.domain = {"qemu", "pc", "", ""}, .sharedDirs = {shared}, .powerOffSettle = 0ms});
    }
    void TearDown() override {
        if (vm) vm->WaitIdle();
        vm.reset();
        if (hypervisor) hypervisor->CloseLibvirtConn();
    }

    std::unique_ptr<service::VmService> makeVm(service::VmService::Options options) {
        return std::make_unique<service::VmService>(service::VmService::Dependencies{.general = general,
                                                                                     .hypervisor = *hypervisor,
                                                                                     .layout = layout,
                                                                                     .disks = tools,
                                                                                     .seeds = seeds,
                                                                                     .network = *network,
                                                                                     .influx = *influx},
                                                    std::move(options));
    }

    std::string seed(const std::string& name) const { return root + "/" + name + "/config/Cloud-Init.iso"; }

    model::Json runDeletion(const std::string& name, std::vector<uint64_t> dpids = {1, 2}) {
        auto id = vm->SubmitDeleteTasks(name, dpids);
        EXPECT_TRUE(id);
        if (!id) return {};
        vm->WaitIdle();
        auto t = general.GetTaskStatus(*id);
        EXPECT_TRUE(t);
        return t ? (*t)->ToJson() : model::Json();
    }

    bool defined(const std::string& name) { return static_cast<bool>(libvirt::GetDomPtr(*hypervisor, name)); }

    test::TempDir dir;
    const std::string root = dir.file("kvm"), shared = dir.file("image");
    test::FakeController ctl;
    test::FakeController timeSeries;
    // Made once the node fixture is written.
    std::unique_ptr<libvirt::Hypervisor> hypervisor;
    const guest::GuestLayout layout{root};
    // The guest root comes from the layout; the shared directory and
    // pool-a are the other storage roots. The guests' disks are the
    // hypervisor's.
    const disk::DiskTools tools{{"qemu-img", dir.file("rbd"), 30s, {"", "", "", {}}},
                                disk::StorageRoots({shared, dir.file("pool-a")}),
                                [this] { return disk::ListHypervisorGuestDisks(*hypervisor); }};
    const seed::SeedBuilder seeds{layout};
    std::shared_ptr<db::Database> database;
    std::unique_ptr<service::NetworkService> network;
    std::unique_ptr<service::InfluxStore> influx;
    service::GeneralService general{tools, service::GeneralService::Options{.startCleanupLoop = false}};
    std::unique_ptr<service::VmService> vm;
};

// Positions of the lines in the log, which must come in this order.
void expectInOrder(const std::string& log, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const auto& l : lines) {
        size_t p = log.find(l, at);
        ASSERT_NE(p, std::string::npos) << "missing or out of order: " << l << "\n" << log;
        at = p + l.size();
    }
}

TEST_F(GuestDeletion, EverythingOfTheGuestGoesInOrderAndSharedMediaStays) {
    ASSERT_TRUE(network->AddVmNetworkFlows("kvm7-2.0", "52:54:00:00:00:07", {"10.0.0.7"}, 2));
    ASSERT_TRUE(network->AddVmNetworkFlows("kvm1-2.0", "52:54:00:00:00:01", {"10.0.0.1"}, 2));
    ctl.Clear();
    test::LogCapture log;
    auto task = runDeletion("kvm7");

    EXPECT_EQ(task["status"], "SUCCESS") << task.dump();
    EXPECT_EQ(task["VMName"], "kvm7");
    EXPECT_EQ(task["ErrorMsg"], "");
    EXPECT_FALSE(task.contains("error_msg"));
    EXPECT_TRUE(task.contains("finished_at"));

    // Flows: one cookie delete per listed switch, in order; only kvm7's
    // records are gone.
    auto posts = ctl.Posts();
    ASSERT_EQ(posts.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        auto body = model::Json::parse(posts[i].body);
        EXPECT_EQ(posts[i].path, "/stats/flowentry/delete");
        EXPECT_EQ(body["dpid"], i + 1);
        EXPECT_EQ(body["cookie"], 35400000007u);
        EXPECT_EQ(body["table_id"], 255);
    }
    EXPECT_TRUE(utils::GetFlowRecordsByVmName(*database, 7)->empty());
    EXPECT_FALSE(utils::GetFlowRecordsByVmName(*database, 1)->empty());

    // Files: the seed ISO and the disk go with the guest's directory; the
    // shared ISO, its directory and the guest root stay.
    EXPECT_FALSE(exists(root + "/kvm7"));
    EXPECT_TRUE(exists(shared + "/iso/ubuntu.iso"));
    EXPECT_TRUE(exists(root + "/kvm8/config/Cloud-Init.iso"));
    EXPECT_FALSE(exists(dir.file("rbd-images/vmpool/kvm7-data")));
    EXPECT_EQ(test::TempDir::read(dir.file("rbd.log")),
              "info vmpool/kvm7-data\nstatus --format json vmpool/kvm7-data\nlock ls --format json vmpool/kvm7-data\n"
              "children --all --format json vmpool/kvm7-data\nsnap ls --all --format json vmpool/kvm7-data\n"
              "rm --no-progress vmpool/kvm7-data\n");
    EXPECT_FALSE(defined("kvm7"));
    EXPECT_TRUE(defined("kvm8"));

    const std::string text = log.text();
    expectInOrder(text, {
                            "关闭虚拟机成功",
                            "成功！KVM ID = 7 (Cookie: 35400000007)",
                            "准备删除cloud-init.iso文件: " + seed("kvm7"),
                            "删除cloud-init文件成功",
                            "准备删除本次磁盘: " + root + "/kvm7/sys.qcow2",
                            "删除本地磁盘成功",
                            "删除Ceph磁盘:vmpool/kvm7-data成功",
                            "成功清理虚拟机 [kvm7] 的专属目录: " + root + "/kvm7\n",
                        });
    EXPECT_EQ(text.find("准备删除cloud-init.iso文件: " + shared), std::string::npos) << text;
}

TEST_F(GuestDeletion, DiskOutsideTheGuestsDirectoryGoesButItsDirectoryStays) {
    test::LogCapture log;
    auto task = runDeletion("kvm8", {});
    EXPECT_EQ(task["status"], "SUCCESS") << task.dump();
    EXPECT_TRUE(ctl.Posts().empty()) << "an empty switch list cleans no flows";
    EXPECT_FALSE(exists(dir.file("pool-a/data8.qcow2")));
    EXPECT_TRUE(exists(dir.file("pool-a/other.qcow2")));
    EXPECT_FALSE(exists(root + "/kvm8"));
    EXPECT_TRUE(log.contains("提示: 目录 [" + dir.file("pool-a") +
                             "] 不被认定为虚拟机 [kvm8] 的专属目录，跳过目录清理，仅删除硬盘文件\n"))
        << log.text();
}

TEST_F(GuestDeletion, DiskRemovedByHandFailsAtTheFilesAndTheGuestStaysDefined) {
    auto task = runDeletion("kvm9");
    EXPECT_EQ(task["status"], "FAILED");
    EXPECT_EQ(task["ErrorMsg"], "remove " + root + "/kvm9/sys.qcow2: No such file or directory") << task.dump();
    EXPECT_FALSE(task.contains("error_msg")) << "the reason is under ErrorMsg only";
    EXPECT_TRUE(defined("kvm9"));
    EXPECT_FALSE(exists(seed("kvm9"))) << "what came before the failing step stays done";
    EXPECT_TRUE(exists(root + "/kvm9/config"));
}

TEST_F(GuestDeletion, MissingGuestStillLosesItsFlowsThenFails) {
    auto task = runDeletion("kvm404", {2});
    EXPECT_EQ(task["status"], "FAILED");
    EXPECT_FALSE(task["ErrorMsg"].get<std::string>().empty());
    ASSERT_EQ(ctl.Posts().size(), 1u);
    EXPECT_NE(ctl.Posts()[0].body.find("35400000404"), std::string::npos);
}

// Requests that would reach what is not the guest's remove nothing at all:
// no flow, no file, no directory, no definition.
TEST_F(GuestDeletion, RefusedDeletionsRemoveNothing) {
    ASSERT_TRUE(network->AddVmNetworkFlows("kvm7-2.0", "52:54:00:00:00:07", {"10.0.0.7"}, 2));
    const auto records7 = utils::GetFlowRecordsByVmName(*database, 7)->size();
    ctl.Clear();
    struct Case {
        std::string name;
        std::string error;                // part of ErrorMsg
        std::vector<std::string> intact;  // files that must still be there
    };
    const std::vector<Case> cases = {
        // Not kvm7: its number, but not its name.
        {"kvm7-typo", "Domain not found", {seed("kvm7")}},
        {"kvm07", "Domain not found", {seed("kvm7")}},
        // A disk outside the storage roots, in a directory named like the guest.
        {"etc",
         "删除前检查失败，未删除任何内容: 拦截非法路径: 虚拟机磁盘文件 不在存储目录内",
         {dir.file("etc/etc-data.qcow2"), dir.file("etc/passwd")}},
        // A disk another guest reads as its backing file.
        {"kvm20", "虚拟机 kvm21 正在使用它 (" + root + "/kvm20/base.qcow2)", {root + "/kvm20/base.qcow2"}},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        auto task = runDeletion(c.name);
        EXPECT_EQ(task["status"], "FAILED") << c.name;
        EXPECT_NE(task["ErrorMsg"].get<std::string>().find(c.error), std::string::npos)
            << c.name << ": " << task.dump();
        for (const auto& f : c.intact) EXPECT_TRUE(exists(f)) << c.name << ": " << f;
        if (c.name.starts_with("kvm7") || c.name == "kvm07") {
            EXPECT_TRUE(log.contains("⚠️ 警告：提取 kvmid 失败，跳过流表清理: 名称 " + c.name +
                                     " 不是编号 7 的虚拟机名称"))
                << log.text();
        }
    }
    EXPECT_TRUE(ctl.Posts().empty()) << "no flow of any guest was touched";
    EXPECT_EQ(utils::GetFlowRecordsByVmName(*database, 7)->size(), records7);
    for (const char* name : {"kvm7", "etc", "kvm20", "kvm21"}) EXPECT_TRUE(defined(name)) << name;
    auto chain = RunProcess({"qemu-img", "info", "-U", "--backing-chain", root + "/kvm21/sys.qcow2"});
    EXPECT_TRUE(chain && chain->ok()) << "kvm21 still has its whole chain";

    // Once kvm21 is gone, kvm20's disk is its own again.
    EXPECT_EQ(runDeletion("kvm21")["status"], "SUCCESS");
    EXPECT_EQ(runDeletion("kvm20")["status"], "SUCCESS");
    EXPECT_FALSE(exists(root + "/kvm20"));
}

// A forced power-off that does not take: the guest keeps running and keeps
// everything, flows included.
TEST_F(GuestDeletion, StuckPowerOffRemovesNothing) {
    ASSERT_TRUE(network->AddVmNetworkFlows("kvm7-2.0", "52:54:00:00:00:07", {"10.0.0.7"}, 2));
    ctl.Clear();
    vm = makeVm({.domain = {"qemu", "pc", "", ""},
                 .sharedDirs = {shared},
                 .powerOffSettle = 0ms,
                 .powerOff = [this](const std::string& name, std::chrono::milliseconds) {
                     // The hypervisor's power-off fails: the guest is as it was.
                     return libvirt::GetDomPtr(*hypervisor, name);
                 }});
    auto task = runDeletion("kvm7");
    EXPECT_EQ(task["status"], "FAILED");
    EXPECT_EQ(task["ErrorMsg"], "强制关机失败，虚拟机 [kvm7] 仍处于 running 状态，未删除任何内容");
    EXPECT_TRUE(ctl.Posts().empty());
    EXPECT_FALSE(utils::GetFlowRecordsByVmName(*database, 7)->empty());
    for (const auto& f : {seed("kvm7"), root + "/kvm7/sys.qcow2", dir.file("rbd-images/vmpool/kvm7-data")})
        EXPECT_TRUE(exists(f)) << f;
    EXPECT_TRUE(defined("kvm7"));
}

TEST_F(GuestDeletion, FlowFailuresAreOnlyLogged) {
    // kvm8's NIC has its entries on switch 2: they are marked to withdraw.
    ctl.SetPorts(2, R"([{"name":"Ovs-Br","port_no":"LOCAL"},{"name":"Obr-to-Fout","port_no":10},)"
                    R"({"name":"kvm8-2.0","port_no":8}])");
    ASSERT_TRUE(network->AddVmNetworkFlows("kvm8-2.0", "52:54:00:00:00:08", {"10.0.0.8"}, 2));
    ctl.SetPostReply(500, "switch gone");
    test::LogCapture log;
    vm = makeVm({.domain = {"qemu", "pc", "", ""}, .powerOffSettle = 0ms});
    EXPECT_EQ(runDeletion("kvm8", {1, 2})["status"], "SUCCESS");
    EXPECT_TRUE(log.contains("⚠️ 警告：交换机 [1] 流表清理失败: ")) << log.text();
    EXPECT_TRUE(log.contains("⚠️ 警告：交换机 [2] 流表清理失败: ")) << log.text();
    EXPECT_TRUE(log.contains("⏳ 虚拟机 [kvm8] 在交换机 [2] 上还有 7 条流表待撤除")) << log.text();
    EXPECT_FALSE(log.contains("⏳ 虚拟机 [kvm8] 在交换机 [1]")) << log.text();
    EXPECT_TRUE(utils::GetFlowRecordsByVmName(*database, 8)->empty()) << "none left to restore";
}

// Guests whose names or disk places would make a directory clean-up reach
// shared directories: their files go, the shared directories stay.
TEST_F(GuestDeletion, SharedDirectoriesSurviveAnyGuestName) {
    test::LogCapture log;
    auto task = runDeletion("kvm", {1});
    EXPECT_EQ(task["status"], "SUCCESS") << task.dump();
    EXPECT_TRUE(
        log.contains("⚠️ 警告：提取 kvmid 失败，跳过流表清理: 无法从名称 kvm 中解析 KVM ID"))
        << log.text();
    EXPECT_TRUE(ctl.Posts().empty());
    EXPECT_FALSE(exists(root + "/sys-of-kvm.qcow2"));
    EXPECT_FALSE(exists(root + "/kvm")) << "the guest's own directory goes";
    for (const char* other : {"kvm7/sys.qcow2", "kvm8/config/Cloud-Init.iso", "kvm10/sys.qcow2"})
        EXPECT_TRUE(exists(root + "/" + other)) << other;
    EXPECT_TRUE(log.contains("警告: 目录 [" + root + "] 是受保护的目录或其上级目录")) << log.text();

    EXPECT_EQ(runDeletion("image")["status"], "SUCCESS");
    EXPECT_FALSE(exists(shared + "/image-disk.qcow2"));
    EXPECT_TRUE(exists(shared + "/iso/ubuntu.iso"));

    // kvm1's disk sat in kvm10's directory, whose path contains "kvm1".
    EXPECT_EQ(runDeletion("kvm1")["status"], "SUCCESS");
    EXPECT_FALSE(exists(root + "/kvm10/kvm1-data.qcow2"));
    EXPECT_TRUE(exists(root + "/kvm10/sys.qcow2"));
    EXPECT_TRUE(log.contains("提示: 目录 [" + root + "/kvm10] 中仍有需要保留的文件 (" + root + "/kvm10/sys.qcow2)"))
        << log.text();
}

TEST_F(GuestDeletion, WaitersRunOneAfterAnotherInArrivalOrder) {
    auto& sem = vm->DeleteSem();
    EXPECT_EQ(sem.Free(), 10u);
    std::vector<FifoSemaphore::Permit> held;
    for (int i = 0; i < 10; ++i) held.push_back(sem.Acquire());
    test::LogCapture log;
    std::vector<std::string> ids;
    for (const char* name : {"kvm501", "kvm502", "kvm503"}) {
        ids.push_back(*vm->SubmitDeleteTasks(name, {}));
        while (sem.Waiting() < ids.size()) std::this_thread::sleep_for(1ms);
    }
    for (const auto& id : ids) EXPECT_EQ((*general.GetTaskStatus(id))->ToJson()["status"], "PENDING");
    held.pop_back();  // one slot, handed on from deletion to deletion
    vm->WaitIdle();
    for (const auto& id : ids) EXPECT_EQ((*general.GetTaskStatus(id))->ToJson()["status"], "FAILED");
    expectInOrder(log.text(), {"删除虚拟机 [kvm501] 失败", "删除虚拟机 [kvm502] 失败", "删除虚拟机 [kvm503] 失败"});
}

TEST_F(GuestDeletion, LostHypervisorEndsTheTaskFailed) {
    vm.reset();
    hypervisor = std::make_unique<libvirt::Hypervisor>(
        libvirt::LibvirtOptions{"qemu+unix:///system?socket=/nonexistent/vantrel-test/libvirt-sock", ""});
    network = std::make_unique<service::NetworkService>(
        database, std::make_shared<utils::RyuClient>(ctl.url(), std::chrono::seconds(5)), *hypervisor, seeds);
    vm = makeVm({.domain = {"qemu", "pc", "", ""}, .sharedDirs = {shared}, .powerOffSettle = 0ms});
    auto task = runDeletion("kvm7", {});
    EXPECT_EQ(task["status"], "FAILED");
    EXPECT_EQ(task["ErrorMsg"], "无法连接到底层虚拟化服务");
    EXPECT_TRUE(exists(root + "/kvm7/sys.qcow2"));
}

TEST_F(GuestDeletion, Handler) {
    handler::VmHandler h(*vm);
    auto reply = [&](const std::string& body) {
        handler::Request r;
        r.body = body;
        return model::Json::parse(
            handler::BindAndRun<model::BatchDeleteVmReq>(
                r, [&](auto body) { return h.DeleteVmHandler(std::move(body)); }, handler::VmHandler::kDeleteRefusal)
                .body);
    };
    const auto refused =
        model::Json::parse(R"({"code":400,"msg":"error","data":"必须提供 vm_names 列表，且不能为空"})");
    for (const char* bad : {R"({"dpid":[1,2]})", R"({"vm_name":"kvm8"})", R"({"dpid":[1],"vm_name":""})",
                            R"({"dpid":[-1],"vm_name":"kvm8"})", R"({"dpid":"1","vm_name":"kvm8"})", "not json", ""})
        EXPECT_EQ(reply(bad), refused) << bad;
    vm->WaitIdle();
    EXPECT_TRUE(defined("kvm8")) << "nothing refused may start a deletion";

    auto j = reply(R"({"dpid":[],"vm_name":"kvm8"})");
    ASSERT_EQ(j["code"], 200) << j.dump();
    vm->WaitIdle();
    auto task = (*general.GetTaskStatus(j["data"]["taskid"]))->ToJson();
    EXPECT_EQ(task["status"], "SUCCESS");
    EXPECT_FALSE(defined("kvm8"));
}

// What a guest owns, planned over real qcow2 chains: snapshot layers in its
// own directory and beside a disk elsewhere, a template below, a layer
// another guest reads, memory images of its snapshots.
class OwnedStoragePlan : public ::testing::Test {
protected:
    void SetUp() override {
        qcow2(shared + "/tmpl.qcow2");
        // kvmA: three layers in its directory over the template.
        qcow2(root + "/kvmA/sys.qcow2", shared + "/tmpl.qcow2");
        qcow2(root + "/kvmA/sys@s1.qcow2", root + "/kvmA/sys.qcow2");
        qcow2(root + "/kvmA/sys@s2.qcow2", root + "/kvmA/sys@s1.qcow2");
        touch(root + "/kvmA/kvmA@s1.mem");
        touch(root + "/kvmA/config/meta-data");
        // kvmB: a snapshotted disk outside its directory, and a disk whose
        // backing file there is no snapshot layer of it.
        qcow2(pool + "/data.qcow2");
        qcow2(pool + "/data@s1.qcow2", pool + "/data.qcow2");
        qcow2(pool + "/x-base.qcow2");
        qcow2(pool + "/x.qcow2", pool + "/x-base.qcow2");
        // kvmC: its base file is the backing file of kvmD's disk.
        qcow2(root + "/kvmC/sys.qcow2", shared + "/tmpl.qcow2");
        qcow2(root + "/kvmC/sys@s1.qcow2", root + "/kvmC/sys.qcow2");
        qcow2(root + "/kvmC/sys@s2.qcow2", root + "/kvmC/sys@s1.qcow2");
        qcow2(root + "/kvmD/d.qcow2", root + "/kvmC/sys@s1.qcow2");
        others.push_back({"kvmD", root + "/kvmD/d.qcow2", false});
    }

    void qcow2(const std::string& path, const std::string& backing = "") {
        fs::create_directories(fs::path(path).parent_path());
        std::vector<std::string> argv = {"qemu-img", "create", "-q", "-f", "qcow2"};
        if (!backing.empty()) argv.insert(argv.end(), {"-b", backing, "-F", "qcow2"});
        argv.insert(argv.end(), {path, "64M"});
        auto r = RunProcess(argv);
        ASSERT_TRUE(r && r->ok()) << path;
    }

    disk::OwnedStorageInput input(const std::string& guest, const std::vector<std::string>& disks) {
        std::string xml = "<domain><name>" + guest + "</name><devices>";
        for (size_t i = 0; i < disks.size(); ++i)
            xml += fileDisk("disk", disks[i], std::string("vd") + static_cast<char>('a' + i));
        xml += "</devices></domain>";
        auto storage = vmxml::ParseGuestStorage(xml);
        EXPECT_TRUE(storage);
        disk::OwnedStorageInput in;
        in.guest = guest;
        in.storage = *storage;
        in.guestDir = root + "/" + guest;
        in.seedDir = root + "/" + guest + "/config";
        return in;
    }

    Result<disk::OwnedStorage> plan(const disk::OwnedStorageInput& in) {
        return disk::PlanOwnedStorage(tools, disk::StorageRoots({root, shared, pool}), in);
    }

    static std::vector<std::string> itemsOf(const disk::OwnedStorage& p) {
        std::vector<std::string> out;
        for (const auto& i : p.items) {
            const char* kinds[] = {"seed", "disk", "layer", "memory", "image"};
            out.push_back(std::string(kinds[static_cast<int>(i.kind)]) + " " + i.path);
        }
        return out;
    }
    static std::vector<std::string> keptOf(const disk::OwnedStorage& p) {
        std::vector<std::string> out;
        for (const auto& k : p.kept) out.push_back(k.path);
        return out;
    }

    test::TempDir dir;
    const std::string root = dir.file("kvm"), shared = dir.file("image"), pool = dir.file("pool-a");
    std::vector<disk::GuestDiskRef> others;
    const disk::DiskTools tools{{"qemu-img", "rbd", 30s, {"", "", "", {}}},
                                disk::StorageRoots({root, shared, pool}),
                                [this] { return Result<std::vector<disk::GuestDiskRef>>(others); }};
};

TEST_F(OwnedStoragePlan, EveryLayerMadeForTheGuestDownToTheTemplate) {
    auto in = input("kvmA", {root + "/kvmA/sys@s2.qcow2"});
    in.memoryImages = {{"s1", root + "/kvmA/kvmA@s1.mem"}, {"s2", root + "/kvmA/kvmA@s2.mem"}};
    auto p = plan(in);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(itemsOf(*p),
              (std::vector<std::string>{"disk " + root + "/kvmA/sys@s2.qcow2", "layer " + root + "/kvmA/sys@s1.qcow2",
                                        "layer " + root + "/kvmA/sys.qcow2", "memory " + root + "/kvmA/kvmA@s1.mem"}))
        << "the template stays; a memory image already gone is no item";
    EXPECT_TRUE(p->kept.empty()) << p->KeptText();
    EXPECT_EQ(p->dirs, (std::vector<std::string>{root + "/kvmA/config", root + "/kvmA"}));
    EXPECT_FALSE(disk::HeldDirectory(*p, "kvmA"));

    // Only some disks: no memory images, nothing of the others.
    in.targets = {"vdb"};
    ASSERT_TRUE(plan(in));
    EXPECT_TRUE(plan(in)->items.empty());
    in.targets = {"vda"};
    EXPECT_EQ(plan(in)->items.size(), 3u);

    // Beside a disk outside the guest's directory only its snapshot layers
    // are its own: a backing file under a disk that is no overlay is not.
    auto b = plan(input("kvmB", {pool + "/data@s1.qcow2", pool + "/x.qcow2"}));
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(itemsOf(*b), (std::vector<std::string>{"disk " + pool + "/data@s1.qcow2", "layer " + pool + "/data.qcow2",
                                                     "disk " + pool + "/x.qcow2"}));
}

TEST_F(OwnedStoragePlan, ALayerAnotherGuestReadsStaysWithEverythingBelowIt) {
    auto p = plan(input("kvmC", {root + "/kvmC/sys@s2.qcow2"}));
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(itemsOf(*p), (std::vector<std::string>{"disk " + root + "/kvmC/sys@s2.qcow2"}));
    EXPECT_EQ(keptOf(*p), (std::vector<std::string>{root + "/kvmC/sys@s1.qcow2", root + "/kvmC/sys.qcow2"}));
    EXPECT_NE(p->KeptText().find(root + "/kvmC/sys@s1.qcow2: 拒绝删除磁盘 vda 的后备层 " + root +
                                 "/kvmC/sys@s1.qcow2: 虚拟机 kvmD 正在使用它"),
              std::string::npos)
        << p->KeptText();
    auto held = disk::HeldDirectory(*p, "kvmC");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->path, root + "/kvmC");

    // The same guest's disk itself in use: no plan at all.
    auto refused = plan(input("kvmC", {root + "/kvmC/sys@s1.qcow2"}));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("虚拟机 kvmD 正在使用它"), std::string::npos) << refused.error().text();

    // A plan made earlier, checked again after another guest came to use a
    // layer of it: that layer and the ones below stay.
    auto a = plan(input("kvmA", {root + "/kvmA/sys@s2.qcow2"}));
    ASSERT_TRUE(a);
    qcow2(root + "/kvmE/e.qcow2", root + "/kvmA/sys@s1.qcow2");
    others.push_back({"kvmE", root + "/kvmE/e.qcow2", false});
    ASSERT_TRUE(disk::RecheckOwnedStorage(tools, disk::StorageRoots({root, shared, pool}), "kvmA", *a));
    EXPECT_EQ(itemsOf(*a), (std::vector<std::string>{"disk " + root + "/kvmA/sys@s2.qcow2"}));
    EXPECT_EQ(keptOf(*a), (std::vector<std::string>{root + "/kvmA/sys@s1.qcow2", root + "/kvmA/sys.qcow2"}));
}

// The directory rules alone, as a table.
TEST(GuestDirectory, RemovalRules) {
    test::TempDir dir;
    const std::string root = dir.file("kvm"), shared = dir.file("image"), outside = dir.file("elsewhere");
    touch(root + "/kvm7/config/Cloud-Init.iso");
    touch(root + "/kvm7/escape-target-link-holder/x");
    touch(root + "/kvm8/sys.qcow2");
    touch(shared + "/iso/ubuntu.iso");
    touch(outside + "/precious");
    fs::create_directory_symlink(outside, root + "/kvm7/escape");  // a link inside the guest's tree
    fs::create_directory_symlink(outside, root + "/kvm5");         // the guest's directory is a link
    fs::create_directory_symlink(outside, root + "/kvm6");         // ... and its config below the link
    touch(outside + "/config/kept");
    touch(outside + "/kvm3/disk.qcow2");
    fs::create_directory_symlink(root + "/kvm8", outside + "/kvm4-link");
    const disk::GuestDirPolicy policy{{root, shared}, {root + "/kvm8/sys.qcow2"}, {root, shared}};
    // A name that is part of the temporary directory's own path.
    const std::string rootPart = dir.path().filename().string().substr(0, 8);

    using O = disk::GuestDirOutcome;
    struct Case {
        std::string guest, dir;
        O want;
    } cases[] = {
        {"kvm", root, O::Protected},
        {"kvm", root + "/", O::Protected},
        {"image", shared, O::Protected},
        {rootPart, dir.path().string(), O::Protected},
        {"tmp", "/tmp", O::Protected},
        {"/", "/", O::Protected},
        {"kvm", "relative/kvm", O::Protected},
        {"kvm7", root + "/kvm7/..", O::NotOwned},
        {"kvm7", root + "/kvm7/../../kvm7x/..", O::NotOwned},
        {"", root + "/kvm8", O::NotOwned},
        {"kvm6", root + "/kvm6/config", O::NotOwned},  // really elsewhere/config
        {"kvm3", outside + "/kvm3", O::Outside},
        {"kvm4", outside + "/kvm4-link", O::Outside},  // a link outside the roots stays too
        {"kvm8", root + "/kvm8", O::Kept},
        {"kvm5", root + "/kvm5", O::Removed},  // only the link goes
        {"kvm7", root + "/kvm7", O::Removed},
        {"kvm7", root + "/kvm7", O::Removed},  // already gone
    };
    for (const auto& c : cases) {
        auto r = disk::RemoveGuestDirectory(c.dir, c.guest, policy);
        EXPECT_EQ(static_cast<int>(r.outcome), static_cast<int>(c.want)) << c.guest << " " << c.dir << ": " << r.detail;
    }
    EXPECT_TRUE(exists(root));
    EXPECT_TRUE(exists(shared + "/iso/ubuntu.iso"));
    EXPECT_TRUE(exists(root + "/kvm8/sys.qcow2"));
    EXPECT_FALSE(exists(root + "/kvm7"));
    EXPECT_FALSE(exists(root + "/kvm5"));
    EXPECT_TRUE(exists(root + "/kvm6"));
    EXPECT_TRUE(exists(outside + "/precious")) << "no link may lead the removal out of the guest's tree";
    EXPECT_TRUE(exists(outside + "/config/kept"));
    EXPECT_TRUE(exists(outside + "/kvm3/disk.qcow2"));
    EXPECT_TRUE(exists(outside + "/kvm4-link"));

    EXPECT_TRUE(disk::IsProtectedDirectory("/", {}));
    EXPECT_TRUE(disk::IsProtectedDirectory(dir.path().string() + "/./kvm/", {root}));
    EXPECT_FALSE(disk::IsProtectedDirectory(root + "/kvm7", {root}));
    EXPECT_FALSE(disk::IsProtectedDirectory(root + "x", {root}));
    EXPECT_EQ(disk::SplitPathList(":/image::/tmp/a:"), (std::vector<std::string>{"/image", "/tmp/a"}));
}

}  // namespace
}  // namespace vantrel
