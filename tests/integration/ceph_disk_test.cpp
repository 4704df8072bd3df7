// Disks against a real one-node Ceph cluster and the real hypervisor: the
// Ceph creators (never over an existing image) and removers (never an image
// a defined guest names or a clone needs), and the four batch disk routes
// of the running agent.
//
// One test bed (Ceph + libvirt) is shared by every test here: a cluster
// takes a while to come up.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "core/process.h"
#include "utils/disk/ceph_disk.h"
#include "utils/disk/disk_tools.h"
#include "utils/disk/hypervisor_disks.h"
#include "utils/libvirt/connection.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::Http;
using test::Testbed;

// SizeGB counts these units while rbd info reports bytes, so a disk of 5 must show 5368709120.
constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

// Set up once before the first test and torn down after the last. SetUp asserts nothing; it leaves
// "ready" false or a member empty, and the fixtures turn that into a failure of each test.
class CephBed : public ::testing::Environment {
public:
    void SetUp() override {
        bed = std::make_unique<Testbed>("libvirt,ceph");
        // Leaves the hypervisor and the agent null, so the fixtures have to check the bed before
        // they use either.
        if (!bed->ok() || bed->env("CEPH_CONF").empty()) return;
        // The test's own rbd reads the cluster from the environment; the
        // disk operations and the agent are told it by their settings.
        ::setenv("CEPH_CONF", bed->env("CEPH_CONF").c_str(), 1);
        hypervisor = std::make_unique<libvirt::Hypervisor>(libvirt::LibvirtOptions{"qemu:///system", ""});
        agent = std::make_unique<AgentProcess>(bed->env("VANTREL_CONFIG"), bed->dir() + "/agent.log");
        ready = agent->WaitServing(bed->port());
    }
    // The agent and the test's own libvirt connection end before the bed whose daemons they use.
    // The connection is null when SetUp returned early.
    void TearDown() override {
        agent.reset();
        if (hypervisor) hypervisor->CloseLibvirtConn();
        hypervisor.reset();
        bed.reset();
    }

    std::unique_ptr<Testbed> bed;
    std::unique_ptr<libvirt::Hypervisor> hypervisor;
    std::unique_ptr<AgentProcess> agent;
    bool ready = false;
};

// Registered while globals are initialised, before any test runs. GoogleTest owns the object and
// deletes it, so this pointer must not.
CephBed* const gBed = static_cast<CephBed*>(::testing::AddGlobalTestEnvironment(new CephBed));

// `rbd info --format json` of an image, or null when rbd cannot see it.
nlohmann::json rbdInfo(const std::string& imageName) {
    // A failed command gives null and unreadable output a discarded value. Neither is an object,
    // so is_object() serves the tests as the check for existence.
    auto r = RunProcess({"rbd", "info", "--format", "json", imageName}, 60s);
    if (!r || !r->ok()) return nullptr;
    return nlohmann::json::parse(r->out(), nullptr, false);
}

// Takes its arguments by value because the program name is put in front. False covers both a
// process that could not be run and a non-zero exit.
bool rbd(std::vector<std::string> args) {
    args.insert(args.begin(), "rbd");
    auto r = RunProcess(args, 60s);
    return r && r->ok();
}

model::DataDisk cephData(const std::string& imageName, uint64_t gb) {
    model::DataDisk d;
    d.StorageKind = model::kStorageCeph;
    d.Path = imageName;
    d.SizeGB = gb;
    return d;
}

// Calls the disk functions directly in the test process, without the agent. The cluster is shared,
// so each test uses image names of its own and removes them.
class CephDisk : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gBed->bed->ok()) << "test bed did not start";
        ASSERT_FALSE(gBed->bed->env("CEPH_CONF").empty());
        // The guests' disks are passed as a function rather than a list. A guest defined after
        // this point is still seen, which the test with the defined guest relies on.
        tools = std::make_unique<disk::DiskTools>(
            disk::DiskPrograms{"qemu-img", "rbd", std::chrono::seconds(120), {gBed->bed->env("CEPH_CONF"), "", "", {}}},
            disk::StorageRoots(), [] { return disk::ListHypervisorGuestDisks(*gBed->hypervisor); });
    }

    std::unique_ptr<disk::DiskTools> tools;
};

TEST_F(CephDisk, DataDiskCreatedAndAnExistingOneNeverReplaced) {
    ASSERT_TRUE(disk::CreateCephDataDisk(*tools, cephData("rbd/data1", 5)));
    auto info = rbdInfo("rbd/data1");
    ASSERT_TRUE(info.is_object());
    EXPECT_EQ(info["size"], 5 * kGiB);

    // The same name again, idle and used by no guest: refused, untouched.
    ASSERT_TRUE(rbd({"image-meta", "set", "rbd/data1", "mark", "old"}));
    // Asks for 2 GiB where the image has 5, so a replacement would show in the size.
    auto st = disk::CreateCephDataDisk(*tools, cephData("rbd/data1", 2));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "Ceph 磁盘 rbd/data1 已存在，拒绝覆盖");
    model::SystemDisk sys;
    sys.StorageKind = model::kStorageCeph;
    sys.Path = "rbd/data1";
    // This parent does not exist. The expected error names the existing target, so that check has
    // to come before the parent is used.
    sys.BackingFile = "rbd/whatever@v1";
    sys.SizeGB = 2;
    sys.IsLinkedClone = true;
    st = disk::CreateCephSysDisk(*tools, sys);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "Ceph 磁盘 rbd/data1 已存在，拒绝覆盖");
    info = rbdInfo("rbd/data1");
    ASSERT_TRUE(info.is_object());
    EXPECT_EQ(info["size"], 5 * kGiB);
    // An image made anew under the same name, even in the same size, would have lost this
    // metadata.
    EXPECT_TRUE(rbd({"image-meta", "get", "rbd/data1", "mark"})) << "the same image";

    // An image with a snapshot: the remover does not purge it, rbd refuses.
    ASSERT_TRUE(rbd({"snap", "create", "rbd/data1@keep"}));
    st = disk::DelCephDisk(*tools, "rbd/data1");
    ASSERT_FALSE(st);
    // The refusal is rbd's own, passed on as its exit status, unlike the worded refusals for
    // guests and clones.
    EXPECT_TRUE(st.error().text().starts_with("exit status ")) << st.error().text();
    EXPECT_TRUE(rbdInfo("rbd/data1@keep").is_object()) << "the snapshot is kept";
    ASSERT_TRUE(rbd({"snap", "purge", "rbd/data1"}));
    // With the snapshot gone the same call succeeds, so the snapshot alone was in the way.
    EXPECT_TRUE(disk::DelCephDisk(*tools, "rbd/data1"));
}

TEST_F(CephDisk, SystemDiskIsACloneOfTheProtectedSnapshot) {
    // rbd counts --size in MiB, so the base has 2 GiB; the sizes 4 and 1 below lie on either side
    // of it.
    ASSERT_TRUE(rbd({"create", "--size", "2048", "rbd/base"}));
    ASSERT_TRUE(rbd({"snap", "create", "rbd/base@v1"}));
    // The snapshot is protected before it is cloned, and has to be unprotected again before it can
    // be purged.
    ASSERT_TRUE(rbd({"snap", "protect", "rbd/base@v1"}));

    model::SystemDisk sys;
    sys.StorageKind = model::kStorageCeph;
    sys.Path = "rbd/sys1";
    sys.BackingFile = "rbd/base@v1";
    sys.SizeGB = 4;
    sys.IsLinkedClone = false;  // no full copy on Ceph: always a clone
    ASSERT_TRUE(disk::CreateCephSysDisk(*tools, sys));
    auto info = rbdInfo("rbd/sys1");
    ASSERT_TRUE(info.is_object());
    // The clone starts with the parent's 2 GiB, so 4 GiB show that it was grown after cloning.
    EXPECT_EQ(info["size"], 4 * kGiB);
    EXPECT_EQ(info["parent"]["pool"], "rbd");
    EXPECT_EQ(info["parent"]["image"], "base");
    EXPECT_EQ(info["parent"]["snapshot"], "v1");

    // Smaller than the parent: the grow fails the operation, the clone stays.
    sys.Path = "rbd/sys2";
    // The clone has 2 GiB, and rbd does not shrink an image unless told to, so the resize fails
    // after the clone was made. The caller is left with an image it has to remove.
    sys.SizeGB = 1;
    auto st = disk::CreateCephSysDisk(*tools, sys);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("系统盘扩容失败:exit status ")) << st.error().text();
    EXPECT_TRUE(rbdInfo("rbd/sys2").is_object());

    // The parent of a missing snapshot fails with rbd's process error only.
    sys.Path = "rbd/sys3";
    sys.BackingFile = "rbd/base@nope";
    st = disk::CreateCephSysDisk(*tools, sys);
    ASSERT_FALSE(st);
    // No prefix about growing the disk: the clone itself failed, so the resize was not reached.
    EXPECT_TRUE(st.error().text().starts_with("exit status ")) << st.error().text();

    // The clones go first, because the snapshot cannot be unprotected while an image depends on
    // it. The third name is missing here since it was never created.
    for (const char* img : {"rbd/sys1", "rbd/sys2"}) EXPECT_TRUE(disk::DelCephDisk(*tools, img));
    ASSERT_TRUE(rbd({"snap", "unprotect", "rbd/base@v1"}));
    ASSERT_TRUE(rbd({"snap", "purge", "rbd/base"}));
    EXPECT_TRUE(disk::DelCephDisk(*tools, "rbd/base"));
}

TEST_F(CephDisk, RemovalOfExistingAndMissingImages) {
    ASSERT_TRUE(rbd({"create", "--size", "64", "rbd/gone"}));
    EXPECT_TRUE(disk::DelCephDisk(*tools, "rbd/gone"));
    EXPECT_FALSE(rbdInfo("rbd/gone").is_object());
    EXPECT_TRUE(disk::DelCephDisk(*tools, "rbd/gone")) << "an image rbd cannot see is success";
    // A pool that does not exist counts as an image already gone, so a removal can be repeated.
    EXPECT_TRUE(disk::DelCephDisk(*tools, "nopool/none"));

    // rbd would read such a name as an option, so it is refused before the program is called.
    auto st = disk::CreateCephDataDisk(*tools, cephData("--pool=rbd", 1));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "拦截非法参数: 数据盘镜像名 不能以 \"-\" 开头 -> '--pool=rbd'");
}

// An image named in a shut-off guest's document (nobody has it open) is
// never replaced nor removed, not even through the batch route; neither is
// the parent of a clone.
TEST_F(CephDisk, ImagesAGuestOrACloneNeedsStay) {
    ASSERT_TRUE(disk::CreateCephDataDisk(*tools, cephData("rbd/inuse", 1)));
    test::TempDir dir;
    // The guest is only defined and never started, so no process has the image open. Its stored
    // definition is the one thing that can protect the image.
    const std::string xml = dir.write("guest.xml", R"(<domain type='qemu'>
  <name>vantrel-ceph-test-guest</name>
  <memory unit='MiB'>64</memory>
  <os><type arch='x86_64' machine='pc'>hvm</type></os>
  <devices>
    <disk type='network' device='disk'>
      <driver name='qemu' type='raw'/>
      <source protocol='rbd' name='rbd/inuse'><host name='127.0.0.1' port='6789'/></source>
      <target dev='vdb' bus='virtio'/>
    </disk>
  </devices>
</domain>)");
    auto def = RunProcess({"virsh", "-c", "qemu:///system", "define", xml}, 60s);
    ASSERT_TRUE(def && def->ok()) << (def ? def->combined() : def.error().text());
    // Called by hand once the guest is no longer needed, and by the destructor when an ASSERT
    // returns early; "done" turns the second call into a no-op. A guest left behind would stay in
    // the shared bed and keep the image from being removed.
    struct Undefine {
        bool done = false;
        void operator()() {
            if (!done) RunProcess({"virsh", "-c", "qemu:///system", "undefine", "vantrel-ceph-test-guest"}, 60s);
            done = true;
        }
        ~Undefine() { (*this)(); }
    } undefine;

    // The name lacks its pool while the guest's document says rbd/inuse. Both must be recognised
    // as one image, and the message repeats the name as it was given.
    auto st = disk::CreateCephDataDisk(*tools, cephData("inuse", 3));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "拒绝覆盖磁盘 inuse: 它是虚拟机 vantrel-ceph-test-guest 正在使用的磁盘");
    model::SystemDisk sys;
    sys.StorageKind = model::kStorageCeph;
    sys.Path = "rbd/inuse";
    sys.BackingFile = "rbd/whatever@v1";
    sys.SizeGB = 3;
    sys.IsLinkedClone = true;
    EXPECT_FALSE(disk::CreateCephSysDisk(*tools, sys));
    st = disk::DelCephDisk(*tools, "rbd/inuse");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "拒绝删除磁盘 rbd/inuse: 它是虚拟机 vantrel-ceph-test-guest 正在使用的磁盘");
    // Through the agent's route too: the task fails, the image stays.
    auto r = Http("DELETE", gBed->bed->port(), "/api/v1/DelCephDataDisk", {{"X-API-Key", gBed->bed->env("API_KEY")}},
                  R"({"DataDisks":[{"StorageKind":"Ceph","Path":"rbd/inuse","SizeGB":1}]})");
    auto reply = nlohmann::json::parse(r.body, nullptr, false);
    // The request itself is accepted; the refusal shows only in the task's record, which is polled
    // for up to about a minute.
    ASSERT_EQ(reply["code"], 200) << r.body;
    nlohmann::json task;
    for (int i = 0; i < 600; ++i) {
        auto t = nlohmann::json::parse(
            Http("GET", gBed->bed->port(), "/api/v1/TaskStatus/" + reply["data"]["taskid"].get<std::string>(),
                 {{"X-API-Key", gBed->bed->env("API_KEY")}}, "")
                .body,
            nullptr, false);
        task = t["data"]["task"];
        if (task.value("status", "") == "FAILED" || task.value("status", "") == "SUCCESS") break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(task.value("status", ""), "FAILED") << task.dump();
    // Looks only for the guest's name, as the route may put its own words around the refusal.
    EXPECT_NE(task.value("error_msg", "").find("vantrel-ceph-test-guest"), std::string::npos) << task.dump();
    EXPECT_EQ(rbdInfo("rbd/inuse")["size"], 1 * kGiB) << "the guest's image is untouched";
    undefine();
    // The same call was refused before the guest was undefined, so the guests must be read afresh
    // for each removal.
    EXPECT_TRUE(disk::DelCephDisk(*tools, "rbd/inuse")) << "no guest names it any more";

    // A clone's parent: refused before rbd is asked to remove anything.
    ASSERT_TRUE(rbd({"create", "--size", "64", "rbd/parent"}));
    ASSERT_TRUE(rbd({"snap", "create", "rbd/parent@base"}));
    ASSERT_TRUE(rbd({"snap", "protect", "rbd/parent@base"}));
    ASSERT_TRUE(rbd({"clone", "rbd/parent@base", "rbd/child"}));
    // Here the refusal comes with the clone's name and not with an exit status.
    st = disk::DelCephDisk(*tools, "rbd/parent");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "拒绝删除 Ceph 镜像 rbd/parent: 它是克隆 rbd/child 的父镜像");
    EXPECT_TRUE(rbdInfo("rbd/parent@base").is_object());
    // Child, protection, snapshot, parent: each step would fail before the one ahead of it.
    EXPECT_TRUE(disk::DelCephDisk(*tools, "rbd/child"));
    ASSERT_TRUE(rbd({"snap", "unprotect", "rbd/parent@base"}));
    ASSERT_TRUE(rbd({"snap", "purge", "rbd/parent"}));
    EXPECT_TRUE(disk::DelCephDisk(*tools, "rbd/parent"));
}

// The four routes of the running agent, as background tasks.
class DiskRoutes : public ::testing::Test {
protected:
    // Needs the served agent and not just the cluster. The agent is null when the bed did not
    // start, hence the choice of message.
    void SetUp() override { ASSERT_TRUE(gBed->ready) << (gBed->agent ? gBed->agent->Log() : "no agent"); }

    test::HttpResult call(const std::string& method, const std::string& path, const std::string& body) {
        return Http(method, gBed->bed->port(), "/api/v1" + path, {{"X-API-Key", gBed->bed->env("API_KEY")}}, body);
    }

    // Starts a task and returns its final record.
    nlohmann::json runTask(const std::string& method, const std::string& path, const nlohmann::json& body) {
        // Has three results: the whole reply when no task was started, the task's final record, or
        // null after 1200 rounds of 100 ms, about two minutes. Only the record has a "status" to
        // match, so the callers' checks fail on the other two.
        auto r = call(method, path, body.dump());
        auto reply = nlohmann::json::parse(r.body, nullptr, false);
        if (r.status != 200 || !reply.is_object() || reply["code"] != 200) return reply;
        const std::string id = reply["data"]["taskid"];
        for (int i = 0; i < 1200; ++i) {
            auto t = nlohmann::json::parse(call("GET", "/TaskStatus/" + id, "").body, nullptr, false);
            const std::string status = t["data"]["task"]["status"];
            if (status == "SUCCESS" || status == "FAILED") return t["data"]["task"];
            std::this_thread::sleep_for(100ms);
        }
        return nullptr;
    }
};

TEST_F(DiskRoutes, CephCreateThenDelete) {
    nlohmann::json body = {{"DataDisks",
                            {{{"StorageKind", "Ceph"}, {"Path", "rbd/route1"}, {"SizeGB", 3}},
                             {{"StorageKind", "Ceph"}, {"Path", "rbd/route2"}, {"SizeGB", 1}}}}};
    auto t = runTask("POST", "/CreateCephDataDisk", body);
    EXPECT_EQ(t["status"], "SUCCESS") << t.dump();
    EXPECT_EQ(rbdInfo("rbd/route1")["size"], 3 * kGiB);
    EXPECT_EQ(rbdInfo("rbd/route2")["size"], 1 * kGiB);

    // The same body serves both routes, so the deletion covers exactly the images that were
    // created.
    t = runTask("DELETE", "/DelCephDataDisk", body);
    EXPECT_EQ(t["status"], "SUCCESS") << t.dump();
    EXPECT_FALSE(rbdInfo("rbd/route1").is_object());
    EXPECT_FALSE(rbdInfo("rbd/route2").is_object());
}

TEST_F(DiskRoutes, LocalCreateFailsAtTheSecondDiskThenDelete) {
    const std::string dir = gBed->bed->env("STORAGE_ROOT") + "/disks";
    std::filesystem::create_directories(dir);
    // The directory "no" is never made, so the second disk fails. The first and third would
    // succeed alone, which shows where the batch stops.
    nlohmann::json body = {{"DataDisks",
                            {{{"Path", dir + "/a.qcow2"}, {"SizeGB", 2}},
                             {{"Path", dir + "/no/b.qcow2"}, {"SizeGB", 2}},
                             {{"Path", dir + "/c.qcow2"}, {"SizeGB", 2}}}}};
    auto t = runTask("POST", "/CreateLocalDataDisk", body);
    EXPECT_EQ(t["status"], "FAILED");
    EXPECT_EQ(t["error_msg"], "创建数据盘 " + dir + "/no/b.qcow2 失败: exit status 1");
    // The batch ends at the first failure without undoing what came before: a.qcow2 stays and
    // c.qcow2 is not attempted.
    EXPECT_TRUE(std::filesystem::exists(dir + "/a.qcow2"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/c.qcow2"));

    // Two of the three files were never created, and the task still succeeds, so a missing file
    // counts as deleted.
    t = runTask("DELETE", "/DelLocalDataDisk", body);
    EXPECT_EQ(t["status"], "SUCCESS") << t.dump();
    EXPECT_FALSE(std::filesystem::exists(dir + "/a.qcow2"));
}

TEST_F(DiskRoutes, BodiesThatDoNotBind) {
    for (const char* path : {"/CreateLocalDataDisk", "/CreateCephDataDisk"}) {
        auto r = call("POST", path, R"({"Disks":[]})");
        // A body that does not bind is still answered with HTTP status 200; the 400 is in the
        // reply's own "code". The missing key's 401 below is a real HTTP status.
        EXPECT_EQ(r.status, 200);
        auto j = nlohmann::json::parse(r.body);
        EXPECT_EQ(j["code"], 400) << path;
        EXPECT_EQ(j["msg"], "error");
    }
    // The list is present here, but a field has the wrong type, which must be refused in the same
    // way as a missing list.
    auto r = call("DELETE", "/DelLocalDataDisk", R"({"DataDisks":[{"SizeGB":"big"}]})");
    EXPECT_EQ(nlohmann::json::parse(r.body)["code"], 400);
    // Without the key the guard answers.
    EXPECT_EQ(Http("POST", gBed->bed->port(), "/api/v1/CreateLocalDataDisk", {}, R"({"DataDisks":[]})").status, 401);
}

}  // namespace
}  // namespace vantrel
