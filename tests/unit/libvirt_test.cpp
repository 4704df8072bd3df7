// The hypervisor side against libvirt's in-process test driver and a node
// fixture: the shared connection, guest lookup and numbering, inventory,
// power actions and their batches, and the VM handlers.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <atomic>
#include <chrono>
#include <thread>

#include "../support/log_capture.h"
#include "../support/service_parts.h"
#include "../support/temp_dir.h"
#include "handler/vm_handler.h"
#include "service/vm_service.h"
#include "utils/libvirt/connection.h"
#include "utils/libvirt/lookup.h"
#include "utils/libvirt/power.h"
#include "utils/vmxml/domain_ops.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

const std::string kNodeUri = "test://" + std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/node.xml";
// A socket nobody listens on: every connection attempt fails.
const std::string kDeadUri = "qemu+unix:///system?socket=/nonexistent/vantrel-test/libvirt-sock";

// Each test starts from the fixture: every test has its own hypervisor
// owner, and the test driver's state dies with its connection.
class Hypervisor : public ::testing::Test {
protected:
    // Runs after the test body, when a VmService local to the test is already gone, and before the
    // members are destroyed, so hv still refers to a live object.
    void TearDown() override { hv.CloseLibvirtConn(); }

    // Looks the guest up afresh on each call, so it shows what the hypervisor holds now and not
    // what an older handle saw. A missing guest records a failure and gives -1, which no libvirt
    // state uses. EXPECT is needed here because ASSERT cannot be used in a function that returns a
    // value.
    int stateOf(const std::string& name) {
        auto ref = libvirt::GetDomPtr(hv, name);
        EXPECT_TRUE(ref) << name;
        if (!ref) return -1;
        int state = 0, reason = 0;
        virDomainGetState(ref->dom.get(), &state, &reason, 0);
        return state;
    }

    // Must stay the first member: hv and general are references into it, and members are
    // initialised in the order they are declared.
    test::ServiceParts parts{{.hypervisorUri = kNodeUri}};
    libvirt::Hypervisor& hv = parts.hypervisor;
    service::GeneralService& general = parts.general;
};

// The number may stand anywhere in the name, as long as it directly follows a lower-case "kvm". In
// "kvmx-kvm5" the first "kvm" has no digits and the second gives 5; "kvm12-1.0" stops at the dash
// and gives 12; leading zeros vanish, so 0042 becomes 42. The twenty nines do not fit into an
// int64_t and are refused instead of wrapping.
TEST(KvmId, FromNames) {
    struct Case {
        std::string name;
        int64_t id;  // -1: refused
    } cases[] = {
        {"kvm17", 17},     {"vm-kvm0042-test", 42},
        {"kvm7", 7},       {"kvmx-kvm5", 5},
        {"kvm12-1.0", 12}, {"web01", -1},
        {"KVM7", -1},      {"kvm", -1},
        {"", -1},          {"kvm99999999999999999999", -1},
    };
    for (const auto& c : cases) {
        auto id = libvirt::GetKvmIdFromName(c.name);
        if (c.id < 0) {
            EXPECT_FALSE(id) << c.name;
        } else {
            ASSERT_TRUE(id) << c.name << ": " << id.error().text();
            EXPECT_EQ(*id, c.id) << c.name;
        }
    }
    // The refused name is part of the text, so a caller can pass the error on without adding which
    // guest it was about.
    EXPECT_EQ(libvirt::GetKvmIdFromName("web01").error().text(), "无法从名称 web01 中解析 KVM ID");
}

// Only a guest's own name reaches the entries keyed by its number.
TEST(KvmId, OwnNamesOnly) {
    // Unlike GetKvmIdFromName, this check covers the whole name: what stands before or after the
    // number, a sign, a blank or a leading zero is refused. "vm-kvm7" and "kvm7-typo" would both
    // yield 7 above, but neither is the name of guest 7.
    struct Case {
        std::string name;
        int64_t id;  // -1: refused
    } cases[] = {
        {"kvm7", 7},   {"kvm0", -1},  {"kvm1024", 1024}, {"kvm7-typo", -1}, {"kvm07", -1}, {"xkvm7", -1},
        {"kvm7 ", -1}, {"kvm7/", -1}, {"vm-kvm7", -1},   {"kvm", -1},       {"web01", -1}, {"kvm+7", -1},
    };
    for (const auto& c : cases) {
        auto id = libvirt::OwnKvmId(c.name);
        if (c.id < 0) {
            EXPECT_FALSE(id) << c.name;
        } else {
            ASSERT_TRUE(id) << c.name << ": " << id.error().text();
            EXPECT_EQ(*id, c.id) << c.name;
        }
    }
    // The two refusals differ in reason. "kvm07" parses to 7, yet the name belonging to 7 is
    // "kvm7", so the text shows both; "kvm0" is spelled properly, but its number is reserved for
    // the base flow table.
    EXPECT_EQ(libvirt::OwnKvmId("kvm07").error().text(), "名称 kvm07 不是编号 7 的虚拟机名称 (kvm7)");
    EXPECT_EQ(libvirt::OwnKvmId("kvm0").error().text(), "名称 kvm0 的编号 0 为基础流表保留");
}

TEST(StateNames, Table) {
    // The position in the array is libvirt's own state number, from VIR_DOMAIN_NOSTATE at 0 to
    // VIR_DOMAIN_PMSUSPENDED at 7, so the order must not change. Note that 4 is a guest still
    // shutting down and 5 one that is off. Numbers on either side of the range fall back to
    // "unknown".
    const char* names[] = {"nostate",       "running",  "blocked", "paused",
                           "shutting down", "shut off", "crashed", "pm suspended"};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(libvirt::StateName(i), names[i]);
    EXPECT_EQ(libvirt::StateName(8), "unknown");
    EXPECT_EQ(libvirt::StateName(-1), "unknown");
}

TEST_F(Hypervisor, OneSharedConnectionReopenedAfterClose) {
    // The capture has to start before the first GetLibvirtConn, because that call opens the
    // connection and its log line is counted below.
    test::LogCapture log;
    auto a = hv.GetLibvirtConn();
    auto b = hv.GetLibvirtConn();
    ASSERT_TRUE(a && b);
    // Equal raw pointers prove that the second call handed out the same connection and did not
    // open another.
    EXPECT_EQ(a->get(), b->get());
    hv.CloseLibvirtConn();
    // A holder keeps its reference usable after the close.
    EXPECT_GE(virConnectNumOfDomains(a->get()), 0);
    auto c = hv.GetLibvirtConn();
    ASSERT_TRUE(c);
    const std::string text = log.text();
    // Counts the log lines that announce an opening. Three calls give two of them: the first
    // opens, the second shares, and the third has to open again because of the close in between.
    size_t opens = 0;
    for (size_t p = text.find("正在建立新的 libvirt 持久化连接..."); p != std::string::npos;
         p = text.find("正在建立新的 libvirt 持久化连接...", p + 1))
        ++opens;
    EXPECT_EQ(opens, 2u) << text;
    EXPECT_TRUE(log.contains("正在关闭 libvirt 持久化连接...")) << text;
}

TEST_F(Hypervisor, UnreachableHypervisorFailsEachCallAndRetries) {
    libvirt::Hypervisor dead({kDeadUri, ""});
    test::LogCapture log;
    // Two rounds show that a failure is not remembered: the second call must make an attempt of
    // its own.
    for (int i = 0; i < 2; ++i) {
        auto c = dead.GetLibvirtConn();
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().text(), "无法连接到底层虚拟化服务");
    }
    const std::string text = log.text();
    // The first and the last occurrence differ when the line was logged at least twice. With a
    // single line both searches give the same position, and with none both give npos, so either
    // case fails the check.
    EXPECT_NE(text.find("正在建立新的 libvirt 持久化连接..."), text.rfind("正在建立新的 libvirt 持久化连接..."))
        << "each call must try once: " << text;
    // libvirt's own error goes to our log, not straight to standard error.
    EXPECT_TRUE(log.contains("libvirt: ")) << text;

    // The lookup hands the connection error on unchanged, so an unreachable hypervisor is not
    // mistaken for a guest that does not exist.
    auto detail = libvirt::GetVmByKvmId(dead, "kvm101");
    ASSERT_FALSE(detail);
    EXPECT_EQ(detail.error().text(), "无法连接到底层虚拟化服务");
}

TEST_F(Hypervisor, InventoryOfTheFixture) {
    service::VmService vm(parts.Deps(), {});
    auto list = vm.GetVmList();
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 3u);
    // Sorted by name here because the order of the listing is not part of what is checked.
    std::map<std::string, model::VMInfo> byName;
    for (const auto& v : *list) byName[v.Name] = v;

    const auto& running = byName.at("kvm101");
    EXPECT_EQ(running.Status, "running");
    EXPECT_EQ(running.Uuid, "6695eb01-f6a4-8304-79aa-97f2502e1011");
    EXPECT_EQ(running.Cpu, 2);
    EXPECT_EQ(running.Memory_mb, 2048);
    // The test driver reports 1099506450432 bytes for every disk.
    const std::map<std::string, int64_t> disks = {{"sys.qcow2", 1023}, {"kvm101-data", 1023}};
    // Sizes are cut to whole GiB, not rounded: 1099506450432 / 1073741824 is about 1023.995 and
    // shows as 1023.
    EXPECT_EQ(running.Disk_gb, disks) << "a Ceph disk shows under its image name, without the pool";

    // The listing covers guests that are not running as well, and a guest without a listable disk
    // still appears, with an empty disk map.
    EXPECT_EQ(byName.at("kvm102").Status, "shut off");
    EXPECT_TRUE(byName.at("kvm102").Disk_gb.empty()) << "CD-ROM only";

    EXPECT_EQ(byName.at("kvm103").Status, "paused");
    EXPECT_EQ(byName.at("kvm103").Memory_mb, 512);
    const std::map<std::string, int64_t> files = {{"disk10.qcow2", 1023}, {"disk1.qcow2", 1023}};
    EXPECT_EQ(byName.at("kvm103").Disk_gb, files) << "block devices are not listed";
}

TEST_F(Hypervisor, DiskEntriesInDocumentOrder) {
    // The handle must stay in scope while its raw domain pointer is in use, so ref is kept for the
    // whole test.
    auto ref = libvirt::GetDomPtr(hv, "kvm101");
    ASSERT_TRUE(ref);
    auto disks = libvirt::ExtractRawDiskInfo(ref->dom.get());
    ASSERT_TRUE(disks) << disks.error().text();
    ASSERT_EQ(disks->size(), 2u);
    EXPECT_EQ((*disks)[0].TargetDev, "vda");
    EXPECT_EQ((*disks)[0].SourcePath, "/nonexistent/kvm101/sys.qcow2");
    EXPECT_EQ((*disks)[0].FileName, "sys.qcow2");
    EXPECT_EQ((*disks)[1].TargetDev, "vdb");
    // A network disk has no host path. Its source is the pool and the image name joined by a
    // slash, and FileName is the part after that slash, as it is for an ordinary file.
    EXPECT_EQ((*disks)[1].SourcePath, "vmpool/kvm101-data");
    EXPECT_EQ((*disks)[1].FileName, "kvm101-data");
}

TEST_F(Hypervisor, DetailAndMissingGuests) {
    service::VmService vm(parts.Deps(), {});
    auto one = vm.GetVmDetail("kvm102");
    ASSERT_TRUE(one) << one.error().text();
    EXPECT_EQ(one->Memory_mb, 1024);

    // A missing guest gives the same text through the service and through the lookup below it. The
    // NotFound kind checked at the end lets code tell this case apart without comparing texts.
    auto missing = vm.GetVmDetail("kvm999");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "找不到指定的虚拟机: kvm999");
    auto raw = libvirt::GetVmByKvmId(hv, "kvm999");
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().text(), "找不到指定的虚拟机: kvm999");

    auto dom = libvirt::GetDomPtr(hv, "kvm999");
    ASSERT_FALSE(dom);
    EXPECT_EQ(dom.error().kind(), ErrorKind::NotFound);
}

TEST_F(Hypervisor, GuestVanishingDuringTheListingIsLeftOut) {
    // A handle to a guest that is then undefined behaves like a guest that
    // vanished between the listing and the reading.
    auto ref = libvirt::GetDomPtr(hv, "kvm102");
    ASSERT_TRUE(ref);
    // This needs a guest that is shut off. Undefining a running one would merely make it
    // transient, and it would still answer queries; kvm102 is gone at once, while ref remains a
    // valid handle to something that no longer exists.
    ASSERT_EQ(virDomainUndefine(ref->dom.get()), 0);
    auto info = libvirt::extractRawVmInfo(ref->dom.get());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind(), ErrorKind::NotFound);

    // A fresh listing after the removal must succeed with the two remaining guests, not fail
    // because one is gone.
    auto list = libvirt::ListGuestInventory(hv);
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->size(), 2u);
    for (const auto& g : *list) EXPECT_NE(g.info.Name, "kvm102");
}

TEST_F(Hypervisor, SinglePowerActions) {
    auto conn = hv.GetLibvirtConn();
    ASSERT_TRUE(conn);
    auto again = libvirt::ChangeSingleVmState(*conn, "kvm101", "start");
    ASSERT_FALSE(again) << "starting a running guest is the hypervisor's error";
    // The wording comes from libvirt and may differ between its versions, so the check asks just
    // for some text.
    EXPECT_FALSE(again.error().text().empty());

    auto missing = libvirt::ChangeSingleVmState(*conn, "kvm999", "destroy");
    ASSERT_FALSE(missing);
    // rfind with position 0 can match at the very start alone, which makes this a prefix test.
    // What follows the prefix is left open.
    EXPECT_EQ(missing.error().text().rfind("找不到虚拟机: ", 0), 0u) << missing.error().text();

    // The guest exists here, so the refusal can come from nothing but the action word.
    auto unknown = libvirt::ChangeSingleVmState(*conn, "kvm101", "reboot");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "不支持或未知的电源操作指令: reboot");

    // The order matters: kvm101 starts out running, and a start succeeds once the guest has been
    // switched off. The final shutdown is a request to the guest in libvirt, so its acceptance is
    // checked and not the state afterwards.
    ASSERT_TRUE(libvirt::ChangeSingleVmState(*conn, "kvm101", "destroy"));
    EXPECT_EQ(stateOf("kvm101"), VIR_DOMAIN_SHUTOFF);
    ASSERT_TRUE(libvirt::ChangeSingleVmState(*conn, "kvm101", "start"));
    EXPECT_EQ(stateOf("kvm101"), VIR_DOMAIN_RUNNING);
    EXPECT_TRUE(libvirt::ChangeSingleVmState(*conn, "kvm101", "shutdown"));

    // The words are matched exactly and with their case, so "Start" is refused although "start" is
    // accepted.
    for (const char* w : {"start", "shutdown", "destroy", "softreboot", "reset"})
        EXPECT_TRUE(model::ParsePowerAction(w));
    for (const char* w : {"reboot", "Start", "", "stop"}) EXPECT_FALSE(model::ParsePowerAction(w));
}

TEST_F(Hypervisor, ForcedPowerOff) {
    test::LogCapture log;
    // All three starting states must end in the same one. A guest that is already off counts as
    // success, since the wanted state is reached, although libvirt itself refuses to destroy an
    // inactive domain.
    for (const char* name : {"kvm101", "kvm103", "kvm102"}) {  // running, paused, shut off
        auto ref = libvirt::ShutDownVm(hv, name, 0ms);
        ASSERT_TRUE(ref) << name << ": " << ref.error().text();
        // The returned handle belongs to the guest that was asked for, so a caller can carry on
        // with it without a second lookup.
        EXPECT_STREQ(virDomainGetName(ref->dom.get()), name);
        EXPECT_EQ(stateOf(name), VIR_DOMAIN_SHUTOFF) << name;
    }
    EXPECT_TRUE(log.contains("关闭虚拟机成功"));
    auto missing = libvirt::ShutDownVm(hv, "kvm999", 0ms);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

// Waits for the background work first, because a status read earlier could still describe a
// running task. The general passed in must come from the same ServiceParts as vm, or the id would
// be unknown there. Without a task the result is a null Json, so the caller's comparisons fail
// instead of dereferencing an error.
model::Json finalTask(service::GeneralService& general, service::VmService& vm, const std::string& id) {
    vm.WaitIdle();
    auto t = general.GetTaskStatus(id);
    EXPECT_TRUE(t);
    return t ? (*t)->ToJson() : model::Json();
}

TEST_F(Hypervisor, BatchWithAMissingGuest) {
    service::VmService vm(parts.Deps(), {});
    // The missing guest stands in the middle on purpose: kvm103 behind it must still be handled,
    // which the state checks at the end confirm.
    auto id = vm.AsyncVmAction({"kvm101", "kvm999", "kvm103"}, model::PowerAction::Destroy);
    ASSERT_TRUE(id);
    auto j = finalTask(general, vm, *id);
    EXPECT_EQ(j["status"], "FAILED");
    EXPECT_EQ(j["error_msg"], "执行完毕，但有 1 台虚拟机操作失败，详情见 err_map");
    EXPECT_EQ(j["action"], "destroy");
    // The task keeps the requested names in their order, while err_map holds just the ones that
    // failed.
    EXPECT_EQ(j["kvm_name_list"], model::Json({"kvm101", "kvm999", "kvm103"}));
    ASSERT_EQ(j["err_map"].size(), 1u) << j.dump();
    EXPECT_EQ(j["err_map"]["kvm999"].get<std::string>().rfind("找不到虚拟机: ", 0), 0u);
    EXPECT_TRUE(j.contains("finished_at"));
    EXPECT_EQ(stateOf("kvm101"), VIR_DOMAIN_SHUTOFF);
    EXPECT_EQ(stateOf("kvm103"), VIR_DOMAIN_SHUTOFF);
}

TEST_F(Hypervisor, BatchSucceedsAndStartOnARunningGuestIsRecorded) {
    service::VmService vm(parts.Deps(), {});
    auto ok = vm.AsyncVmAction({"kvm102"}, model::PowerAction::Start);
    ASSERT_TRUE(ok);
    auto j = finalTask(general, vm, *ok);
    EXPECT_EQ(j["status"], "SUCCESS");
    // A successful task leaves both error fields out altogether instead of sending them empty.
    EXPECT_FALSE(j.contains("err_map"));
    EXPECT_FALSE(j.contains("error_msg"));

    // The second start fails because the first batch has finished and left the guest running.
    // finalTask must therefore have returned before this call.
    auto twice = vm.AsyncVmAction({"kvm102"}, model::PowerAction::Start);
    ASSERT_TRUE(twice);
    j = finalTask(general, vm, *twice);
    EXPECT_EQ(j["status"], "FAILED");
    EXPECT_TRUE(j["err_map"].contains("kvm102")) << j.dump();
}

TEST_F(Hypervisor, BatchWithoutAConnectionFailsAsAWhole) {
    test::ServiceParts dead({.hypervisorUri = kDeadUri});
    // Declared before vm because the power hook refers to it; locals are destroyed in reverse
    // order, so the counter outlives the service.
    std::atomic<int> calls{0};
    service::VmService vm(dead.Deps(),
                          {.power = [&](const libvirt::Connection&, const std::string&, model::PowerAction) -> Status {
                              ++calls;
                              return {};
                          }});
    // The batch is accepted although nothing can be reached: the connection is requested by the
    // background work, so its failure shows up in the task and not in this reply. The hook stays
    // uncalled, and the error belongs to the batch, not to one guest.
    auto id = vm.AsyncVmAction({"kvm101"}, model::PowerAction::Start);
    ASSERT_TRUE(id);
    auto j = finalTask(dead.general, vm, *id);
    EXPECT_EQ(j["status"], "FAILED");
    EXPECT_EQ(j["error_msg"], "获取 Libvirt 连接失败: 无法连接到底层虚拟化服务");
    EXPECT_EQ(calls, 0);
}

TEST_F(Hypervisor, AtMostFiveOperationsPerBatchInFlight) {
    std::atomic<int> inFlight{0}, most{0}, calls{0};
    service::VmService vm(parts.Deps(), {.power = [&](const libvirt::Connection& c, const std::string& name,
                                                      model::PowerAction action) -> Status {
                              int now = ++inFlight;
                              int seen = most.load();
                              // Raises the recorded peak without a lock. A failed exchange reloads
                              // seen, and the loop ends as soon as this thread has stored its
                              // value or another has stored one at least as high.
                              while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                              // Holding the slot for a while makes the operations overlap, so a
                              // missing limit would show up in the peak. Twelve names at five a
                              // time take at least three rounds.
                              std::this_thread::sleep_for(30ms);
                              auto st = libvirt::ChangeSingleVmState(c, name, action);
                              ++calls;
                              --inFlight;
                              return st;
                          }});
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) names.push_back(i % 2 ? "kvm101" : "kvm103");
    auto id = vm.AsyncVmAction(names, model::PowerAction::Reset);
    ASSERT_TRUE(id);
    auto j = finalTask(general, vm, *id);
    EXPECT_EQ(calls, 12);
    EXPECT_LE(most, 5);
    // A lower bound of 1 keeps the test independent of the scheduler, which need not run five
    // workers at once. The outcome of the resets is left open too; it is enough that the task
    // reached a final state.
    EXPECT_GE(most, 1);
    EXPECT_TRUE(j["status"] == "SUCCESS" || j["status"] == "FAILED") << j.dump();
}

// A body-bound handler as its route runs it: the body bound, then the handler.
handler::Reply actionVM(handler::VmHandler& h, const handler::Request& req) {
    // The bound request arrives by value and is moved on, so ActionVM owns the name list it works
    // with.
    return handler::BindAndRun<model::VmActionRequest>(req, [&](auto body) { return h.ActionVM(std::move(body)); });
}

// Reads the thread count of this process from Linux's /proc. It gives 0 if the file cannot be
// opened or has no such line.
size_t threadsNow() {
    std::ifstream in("/proc/self/status");
    std::string key;
    size_t value = 0;
    while (in >> key) {
        if (key == "Threads:") {
            in >> value;
            return value;
        }
        // Skips the rest of the line, up to 65536 characters, so that the next word read is again
        // a key and not part of a value.
        in.ignore(1 << 16, '\n');
    }
    return 0;
}

// However long the list, a batch costs its five workers: a 40,000-name list
// once started a thread per name. A power call that throws counts as that
// guest's failure; the batch still ends.
TEST_F(Hypervisor, LongListsCostFiveWorkersAndThrowingCallsAreRecorded) {
    std::atomic<size_t> calls{0}, peakThreads{0};
    // Taken before the service exists, so the fixture's own threads are in the base value and
    // whatever the batch adds counts against the limit of five.
    const size_t before = threadsNow();
    service::VmService vm(
        parts.Deps(), {.power = [&](const libvirt::Connection&, const std::string& name, model::PowerAction) -> Status {
            // Reading /proc on every call would be slow; one call in 500 gives 80 samples over the
            // 40,000 names. The increment returns a different number to each caller, so no sample
            // is taken twice.
            if (++calls % 500 == 0) {
                const size_t t = threadsNow();
                size_t seen = peakThreads.load();
                while (t > seen && !peakThreads.compare_exchange_weak(seen, t)) {}
            }
            // The call was counted before the throw, which is why the total below is still the
            // full 40,000.
            if (name == "kvm7") throw std::runtime_error("driver bug");
            return {};
        }});
    std::vector<std::string> names(40000, "kvm101");
    names[123] = "kvm7";
    auto id = vm.AsyncVmAction(names, model::PowerAction::Destroy);
    ASSERT_TRUE(id);
    auto j = finalTask(general, vm, *id);
    EXPECT_EQ(calls, 40000u);
    EXPECT_LE(peakThreads, before + 5) << "five workers, not one thread per name";
    EXPECT_EQ(j["status"], "FAILED");
    ASSERT_EQ(j["err_map"].size(), 1u);
    EXPECT_EQ(j["err_map"]["kvm7"], "操作时发生内部错误: driver bug");
}

// A full background queue refuses a batch before any task exists.
TEST_F(Hypervisor, FullQueueRefusesABatch) {
    // Both accepted batches wait on this one promise, hence the shared future. Until it is set,
    // the first batch occupies the single background worker.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // One worker and one queue place mean that two batches can be accepted at a time: one running
    // and one waiting.
    test::ServiceParts oneWorker(
        {.hypervisorUri = kNodeUri, .general = {.startCleanupLoop = false, .executor = {.workers = 1, .queue = 1}}});
    // Hides the fixture's general on purpose: the tasks of this test live in oneWorker, and
    // finalTask must look there.
    auto& general = oneWorker.general;
    service::VmService vm(oneWorker.Deps(),
                          {.power = [&](const libvirt::Connection&, const std::string&, model::PowerAction) -> Status {
                               released.wait();
                               return {};
                           },
                           .actionWorkers = 1});
    auto first = vm.AsyncVmAction({"kvm101"}, model::PowerAction::Destroy);
    ASSERT_TRUE(first);
    while (general.Executor().Running() < 1) std::this_thread::sleep_for(1ms);
    // The wait above makes sure that the first batch has left the queue. Otherwise it could still
    // hold the only place, and this batch would be refused.
    auto second = vm.AsyncVmAction({"kvm101"}, model::PowerAction::Destroy);  // queued behind it
    ASSERT_TRUE(second);
    auto refused = vm.AsyncVmAction({"kvm103"}, model::PowerAction::Destroy);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "后台任务队列已满，请稍后重试");

    // The same refusal must reach a client as an ordinary error reply carrying the service's text.
    handler::VmHandler h(vm);
    handler::Request action;
    action.body = R"({"KvmNameList":["kvm103"],"Actions":"destroy"})";
    EXPECT_EQ(model::Json::parse(actionVM(h, action).body),
              model::Json::parse(R"({"code":400,"msg":"error","data":"后台任务队列已满，请稍后重试"})"));
    // Lets both batches finish. The second runs after the first on the only worker, so its success
    // shows that a refused batch does no harm to those already accepted.
    release.set_value();
    EXPECT_EQ(finalTask(general, vm, *second)["status"], "SUCCESS");
}

TEST_F(Hypervisor, FindTargetBySourceName) {
    auto ref = libvirt::GetDomPtr(hv, "kvm103");
    ASSERT_TRUE(ref);
    // A name matches as part of the whole source, and the first hit in document order wins.
    // "disk1" therefore finds disk10.qcow2 on vdb, while "disk1.qcow2" is not contained in that
    // name and goes on to vdc. "kvm103/" matches the directory. The block device is found here
    // although the inventory does not list it.
    struct Case {
        const char* name;
        const char* target;  // nullptr: not found
    } cases[] = {
        {"disk1", "vdb"},  // disk10 comes first and contains "disk1"
        {"disk1.qcow2", "vdc"}, {"nonexistent-blk", "vdd"}, {"kvm103/", "vdb"}, {"nothere", nullptr},
    };
    for (const auto& c : cases) {
        auto t = vmxml::FindTargetByDiskName(ref->dom.get(), c.name);
        if (!c.target) {
            ASSERT_FALSE(t) << c.name;
            EXPECT_EQ(t.error().text(), std::string("在虚拟机中未找到名为 ") + c.name + " 的挂载磁盘");
        } else {
            ASSERT_TRUE(t) << c.name << ": " << t.error().text();
            EXPECT_EQ(*t, c.target) << c.name;
        }
    }
}

// The handlers: fixed texts, binding errors and the reply shapes.
TEST_F(Hypervisor, Handlers) {
    std::atomic<int> calls{0};
    service::VmService vm(parts.Deps(),
                          {.power = [&](const libvirt::Connection&, const std::string&, model::PowerAction) -> Status {
                              ++calls;
                              return {};
                          }});
    handler::VmHandler h(vm);
    auto body = [](const handler::Reply& r) { return model::Json::parse(r.body); };

    handler::Request info;
    auto r = handler::ToReply(h.GetVmInfo(info));
    EXPECT_EQ(r.status, 200);
    auto j = body(r);
    EXPECT_EQ(j["code"], 200);
    ASSERT_EQ(j["data"]["info"].size(), 3u);
    // The keys are collected in the order they come out of the reply. That order is not
    // alphabetical, so the check also fails if the fields were ever sorted.
    std::vector<std::string> keys;
    for (auto it = j["data"]["info"][0].begin(); it != j["data"]["info"][0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Status", "Uuid", "Cpu", "Memory_mb", "Disk_gb"}));

    handler::Request detail;
    EXPECT_EQ(body(handler::ToReply(h.GetVmDetail(detail))),
              model::Json::parse(R"({"code":400,"msg":"error","data":"缺少参数vm_name"})"));
    detail.query.emplace("vm_name", "kvm999");
    EXPECT_EQ(body(handler::ToReply(h.GetVmDetail(detail)))["data"], "找不到指定的虚拟机: kvm999");
    // emplace does not replace an existing value, so the earlier guest name has to be removed
    // first.
    detail.query.clear();
    detail.query.emplace("vm_name", "kvm101");
    EXPECT_EQ(body(handler::ToReply(h.GetVmDetail(detail)))["data"]["info"]["Memory_mb"], 2048);

    handler::Request action;
    // This body binds, since the action is a plain string there; the word itself is refused
    // afterwards with a fixed text. The next body already fails in binding, and its error names
    // the absent field.
    action.body = R"({"KvmNameList":["kvm101"],"Actions":"reboot"})";
    EXPECT_EQ(body(actionVM(h, action)), model::Json::parse(R"({"code":400,"msg":"error","data":"不支持的操作类型"})"));
    action.body = R"({"Actions":"start"})";
    j = body(actionVM(h, action));
    EXPECT_EQ(j["code"], 400);
    EXPECT_NE(j["data"].get<std::string>().find("KvmNameList"), std::string::npos) << j.dump();
    // Field names are accepted in another case, unlike the action words, whose case matters.
    action.body = R"({"kvmnamelist":["kvm101","kvm102"],"actions":"destroy"})";
    j = body(actionVM(h, action));
    ASSERT_EQ(j["code"], 200) << j.dump();
    const std::string id = j["data"]["taskid"];
    // The hook runs in the background, so both the counter and the status may be read only after
    // this wait. Two calls match the two names of the accepted batch; the refused requests added
    // none.
    vm.WaitIdle();
    EXPECT_EQ(calls, 2) << "only the accepted batch ran";
    auto task = general.GetTaskStatus(id);
    ASSERT_TRUE(task);
    EXPECT_EQ((*task)->ToJson()["status"], "SUCCESS");
}

TEST(PeerUri, EscapesAndChecks) {
    auto uri = libvirt::PeerUri("10.1.2.3", "root", "/etc/vantrel/known hosts");
    ASSERT_TRUE(uri);
    EXPECT_EQ(*uri, "qemu+libssh://root@10.1.2.3/system?sshauth=password&known_hosts=%2Fetc%2Fvantrel%2Fknown%20hosts");
    // The @ and the slash in the user name are escaped, or the host would begin at the wrong
    // place. An IPv6 address gets brackets, which keep its colons apart from a port, and an empty
    // known-hosts path leaves that parameter out.
    EXPECT_EQ(*libvirt::PeerUri("fe80::1", "a@b/c", ""), "qemu+libssh://a%40b%2Fc@[fe80::1]/system?sshauth=password");
    // Each of these hosts is empty or holds a character that would end the host part or is not
    // allowed in it, so they are refused instead of escaped.
    for (const char* bad : {"", "host/evil", "h@x", "a b", "x?y"})
        EXPECT_FALSE(libvirt::PeerUri(bad, "root", "")) << bad;
    EXPECT_FALSE(libvirt::PeerUri("10.1.2.3", "", ""));
}

TEST(PeerConnection, RefusedWithoutAKnownHostKey) {
    // An empty known-hosts file: whether or not anything answers on the
    // peer's SSH port, no connection may come about.
    test::TempDir dir;
    // The connection to the own node is not what is tested; the second value is the path of the
    // known-hosts file, which GetConnWithPass has to respect.
    libvirt::Hypervisor hv({kNodeUri, dir.write("known_hosts", "")});
    test::LogCapture log;
    auto conn = hv.GetConnWithPass("127.0.0.3", "root", "pw-not-logged");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text().rfind("无法通过密码连接到目标机: ", 0), 0u) << conn.error().text();
    // The password may appear neither in the error nor in the log, since the error text can be
    // shown to users.
    EXPECT_EQ(conn.error().text().find("pw-not-logged"), std::string::npos);
    EXPECT_FALSE(log.contains("pw-not-logged"));
    // Here the text after the prefix is the address check's own, so the host was refused before
    // any connection was tried.
    auto bad = hv.GetConnWithPass("host/x", "root", "pw");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "无法通过密码连接到目标机: 目标机地址无效: host/x");
    hv.CloseLibvirtConn();
}

}  // namespace
}  // namespace vantrel
