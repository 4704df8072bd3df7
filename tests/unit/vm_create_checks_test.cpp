// Guest creation without a real hypervisor: the work slots' arrival order,
// the refusals made before any task exists, the claims of creations in
// flight, and the failures that must end a task without touching the disk.
// The hypervisor is libvirt's test driver with the node fixture (guests
// kvm101..kvm103).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "../support/service_parts.h"
#include "../support/temp_dir.h"
#include "core/fifo_semaphore.h"
#include "service/general_service.h"
#include "service/vm_service.h"
#include "utils/disk/disk_tools.h"
#include "utils/disk/storage_roots.h"
#include "utils/libvirt/connection.h"
#include "utils/seed/cloud_init.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts `count` waiters one after another (each queued before the next
// starts) and returns the order in which they got the slot.
std::vector<int> acquisitionOrder(FifoSemaphore& sem, FifoSemaphore::Permit& held, int count) {
    // Guards order, which the waiter threads append to.
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        // i is captured by value because the loop changes it while earlier threads are still
        // waiting.
        threads.emplace_back([&, i] {
            auto p = sem.Acquire();
            // The lock is declared after the permit, so it is destroyed first. With a single slot,
            // a waiter has therefore recorded its number before the slot passes to the next one.
            std::lock_guard lock(m);
            order.push_back(i);
        });
        while (sem.Waiting() < static_cast<size_t>(i + 1)) std::this_thread::yield();
    }
    // Released only once all waiters are queued. From here each thread's permit frees the slot for
    // the next as it goes out of scope; without this the joins would hang.
    held.Release();
    for (auto& t : threads) t.join();
    return order;
}

TEST(FifoSemaphore, WaitersGetSlotsInArrivalOrder) {
    FifoSemaphore sem(1);
    auto held = sem.Acquire();
    EXPECT_EQ(acquisitionOrder(sem, held, 8), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    // The helper released the held permit and the threads have ended, so the one slot must be free
    // again.
    EXPECT_EQ(sem.Free(), 1u);
}

// The quitter queues ahead of the second waiter, so an entry left behind by it would stand in that
// waiter's way.
TEST(FifoSemaphore, AWaiterThatGivesUpLeavesTheQueue) {
    FifoSemaphore sem(1);
    auto held = sem.Acquire();
    std::stop_source stop;
    // Starts out holding an empty permit, so that has_value() being false later shows that Acquire
    // returned nothing, not that the variable was left unassigned.
    std::optional<FifoSemaphore::Permit> gaveUp = FifoSemaphore::Permit();
    std::thread quitter([&] { gaveUp = sem.Acquire(stop.get_token()); });
    while (sem.Waiting() < 1) std::this_thread::yield();
    std::atomic<bool> got{false};
    std::thread next([&] {
        auto p = sem.Acquire();
        got = true;
    });
    while (sem.Waiting() < 2) std::this_thread::yield();
    // The slot is still held here, so the stop request is the only thing that can end the
    // quitter's wait.
    stop.request_stop();
    quitter.join();
    EXPECT_FALSE(gaveUp.has_value());
    EXPECT_EQ(sem.Waiting(), 1u);
    // If the slot were handed to the waiter that gave up, the join below would not return.
    held.Release();
    next.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(sem.Free(), 1u);
}

// Sets up the service over temporary guest and disk directories. The default request names a
// template that does not exist, so even an accepted creation cannot produce a guest.
class CreateChecks : public ::testing::Test {
protected:
    // The tests call fs::is_empty on this directory, which throws if it is missing.
    void SetUp() override { fs::create_directories(guests_.file("kvm")); }
    // A test may end with a creation still running, so the tasks are waited for before the
    // connection they may use is closed.
    void TearDown() override {
        vm_.WaitIdle();
        parts_.hypervisor.CloseLibvirtConn();
    }

    // Disk paths are derived from the name: "kvm9" gives kvm9-sys.qcow2 and kvm9-data.qcow2.
    // Requests for different names thus share no disk unless a test makes them.
    model::CreateVMRequest request(const std::string& name) {
        model::CreateVMRequest r;
        r.BaseInfo = {name, 1, 128};
        r.Disks.System.StorageKind = "Local";
        r.Disks.System.Path = disks_.file(name + "-sys.qcow2");
        r.Disks.System.SizeGB = 1;
        r.Disks.System.BackingFile = disks_.file("no-such-template.qcow2");
        r.Disks.System.IsLinkedClone = true;
        model::DataDisk data;
        data.StorageKind = "Local";
        data.Path = disks_.file(name + "-data.qcow2");
        data.SizeGB = 1;
        r.Disks.DataDisks = {data};
        r.HostName = "h";
        r.NetworkKind = "ovs";
        r.Vnc = model::VncConfig{5901, std::string("pw")};
        r.Password = "p";
        r.SshPort = 22;
        return r;
    }

    // An id without a task gives a default Json, which waitFinal treats as not finished.
    model::Json taskJson(const std::string& id) {
        auto t = general_.GetTaskStatus(id);
        return t ? (*t)->ToJson() : model::Json();
    }
    // Polls 600 times at 20 ms, about 12 seconds plus the lookups. After that it returns the state
    // as it stands, so a stuck task fails the caller's assertion instead of hanging the test.
    model::Json waitFinal(const std::string& id) {
        for (int i = 0; i < 600; ++i) {
            auto j = taskJson(id);
            if (j["status"] == "SUCCESS" || j["status"] == "FAILED") return j;
            std::this_thread::sleep_for(20ms);
        }
        return taskJson(id);
    }
    // Member order matters: parts_ takes its paths from these directories and vm_ is built from
    // parts_. Destruction runs the other way, so the service goes before what it depends on.
    test::TempDir guests_, disks_;
    test::ServiceParts parts_{
        {.hypervisorUri = "test://" + std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/node.xml",
         .guestRoot = guests_.file("kvm"),
         .storageRoots = {disks_.path().string()},
         .seed = {"genisoimage", 60s}}};
    service::GeneralService& general_ = parts_.general;
    service::VmService vm_{parts_.Deps(), {.domain = {"qemu", "pc", "", ""}}};
};

// Each row changes one field of the default request and gives the full error text expected.
// Getting an error instead of an id shows that the request was refused in the call itself.
TEST_F(CreateChecks, RefusedBeforeAnyTaskOrFile) {
    const std::string existing = disks_.write("taken.qcow2", "guest data");
    test::TempDir host;  // stands in for the host's own directories
    const std::string passwd = host.write("passwd", "root:x:0:0\n");
    // The link lies inside the storage root but points outside it, so its place alone would not
    // get it refused.
    fs::create_symlink(passwd, disks_.file("template-link.qcow2"));
    struct Case {
        std::string what;
        std::function<void(model::CreateVMRequest&)> change;
        std::string error;
    } cases[] = {
        {"a guest the hypervisor knows", [](auto& r) { r.BaseInfo.Name = "kvm101"; }, "虚拟机 kvm101 已存在，拒绝创建"},
        {"a name that leaves the guest directory", [](auto& r) { r.BaseInfo.Name = "../kvm5"; },
         "非法的虚拟机名称: '../kvm5'"},
        {"an empty name", [](auto& r) { r.BaseInfo.Name = ""; }, "非法的虚拟机名称: ''"},
        {"an existing system disk file", [&](auto& r) { r.Disks.System.Path = existing; },
         "磁盘文件 " + existing + " 已存在，拒绝覆盖"},
        {"an existing data disk file", [&](auto& r) { r.Disks.DataDisks[0].Path = existing; },
         "磁盘文件 " + existing + " 已存在，拒绝覆盖"},
        {"one path for two disks", [](auto& r) { r.Disks.DataDisks[0].Path = r.Disks.System.Path; },
         "磁盘路径 " + disks_.file("kvm7-sys.qcow2") + " 在请求中重复"},
        {"a data disk over a host file", [&](auto& r) { r.Disks.DataDisks[0].Path = passwd; },
         "拦截非法路径: 磁盘路径 不在存储目录内 -> '" + passwd + "'"},
        {"a system disk through ..", [&](auto& r) { r.Disks.System.Path = disks_.file("../x/kvm7.qcow2"); },
         "拦截非法路径: 磁盘路径 不在存储目录内 -> '" + disks_.file("../x/kvm7.qcow2") + "' (实际位置 " +
             disks_.path().parent_path().string() + "/x/kvm7.qcow2)"},
        {"a template outside", [&](auto& r) { r.Disks.System.BackingFile = passwd; },
         "拦截非法路径: 母盘路径 不在存储目录内 -> '" + passwd + "'"},
        {"a device as template", [&](auto& r) { r.Disks.System.BackingFile = "/dev/null"; },
         "拦截非法路径: 母盘路径 不在存储目录内 -> '/dev/null'"},
        {"a link as template", [&](auto& r) { r.Disks.System.BackingFile = disks_.file("template-link.qcow2"); },
         "拦截非法路径: 母盘路径 是符号链接 -> '" + disks_.file("template-link.qcow2") + "'"},
        {"a relative template", [&](auto& r) { r.Disks.System.BackingFile = "template.qcow2"; },
         "拦截非法参数: 母盘路径 必须是绝对路径 -> 'template.qcow2'"},
    };
    // The request is built anew for each row, so changes do not add up. Its missing template must
    // not hide the error a row is after.
    for (const auto& c : cases) {
        auto req = request("kvm7");
        c.change(req);
        auto id = vm_.CreateVirtualMachine(req);
        ASSERT_FALSE(id) << c.what;
        EXPECT_EQ(id.error().text(), c.error) << c.what;
    }
    // Refused paths must leave the files they name as they were, and no guest directory may
    // appear.
    EXPECT_EQ(test::TempDir::read(existing), "guest data");
    EXPECT_EQ(test::TempDir::read(passwd), "root:x:0:0\n");
    EXPECT_TRUE(fs::is_empty(guests_.file("kvm")));
}

// Unlike the refusals above, this creation returns a task id, and the failure shows only in the
// task.
TEST_F(CreateChecks, BadIpRangeFailsWithoutTextOrFiles) {
    auto req = request("kvm8");
    model::InterfaceConfig nic;
    nic.Mac = "52:54:00:00:00:08";
    nic.Bridge = "Ovs-Br";
    nic.Dpid = 2;
    nic.IpList = {model::SubnetConfig{{"10.0.0.9-3/24"}, "10.0.0.1"}};
    req.Network.Interfaces["eth0"] = nic;
    auto id = vm_.CreateVirtualMachine(req);
    ASSERT_TRUE(id) << id.error().text();
    // Read without waiting, so the task must already be FAILED when CreateVirtualMachine returns.
    const auto j = taskJson(*id);
    EXPECT_EQ(j["status"], "FAILED");
    EXPECT_FALSE(j.contains("error_msg"));
    EXPECT_EQ(j["Name"], "kvm8");
    EXPECT_TRUE(fs::is_empty(guests_.file("kvm")));
    EXPECT_TRUE(fs::is_empty(disks_.path()));
    // Nothing stays claimed: the same creation can be asked again.
    EXPECT_TRUE(vm_.CreateVirtualMachine(req));
}

TEST_F(CreateChecks, CreationsInFlightClaimTheirNameAndDisks) {
    // With every work slot taken, a creation waits in PENDING.
    std::vector<FifoSemaphore::Permit> slots;
    // Ten must equal the service's number of work slots. With more slots than that the creation
    // would not queue and the wait below would spin on; with fewer, Acquire would block here.
    for (int i = 0; i < 10; ++i) slots.push_back(vm_.WorkerChan().Acquire());
    auto first = vm_.CreateVirtualMachine(request("kvm9"));
    ASSERT_TRUE(first) << first.error().text();
    while (vm_.WorkerChan().Waiting() < 1) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(taskJson(*first)["status"], "PENDING");

    auto again = vm_.CreateVirtualMachine(request("kvm9"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "虚拟机 kvm9 正在创建中，拒绝重复创建");
    auto other = request("kvm10");
    // The name and system disk are kvm10's own, so only the data disk clashes. That file does not
    // exist yet, so the refusal has to come from the claim of the waiting task and not from a
    // check of the disk.
    other.Disks.DataDisks[0].Path = disks_.file("kvm9-data.qcow2");
    auto clash = vm_.CreateVirtualMachine(other);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().text(), "磁盘 " + disks_.file("kvm9-data.qcow2") + " 正被另一台虚拟机的创建任务使用");

    // Once a slot frees it runs; its template is missing, so the system
    // disk fails with the creator's text and no seed is made.
    slots.pop_back();
    const auto j = waitFinal(*first);
    EXPECT_EQ(j["status"], "FAILED");
    // Only the prefix is compared, as the rest is the detail of the failure.
    EXPECT_TRUE(j["error_msg"].get<std::string>().starts_with("创建系统盘失败: ")) << j.dump();
    EXPECT_FALSE(fs::exists(guests_.file("kvm") + "/kvm9"));
    // The data disk must not be created once the system disk has failed.
    EXPECT_FALSE(fs::exists(disks_.file("kvm9-data.qcow2")));
}

}  // namespace
}  // namespace vantrel
