// Guests on the real hypervisor (qemu:///system, TCG): a guest defined and
// booted from our own document with a qcow2 disk and a seed ISO, the VM
// routes of the real agent, power batches, forced power-off, and the shared
// connection surviving the loss of its daemon connection.
//
// Guests are named kvm9xxxxx with random digits and are destroyed and
// undefined at the end of each test, also when it fails.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <random>

#include <pugixml.hpp>

#include "../support/agent_process.h"
#include "../support/log_capture.h"
#include "../support/service_parts.h"
#include "../support/unix_proxy.h"
#include "core/process.h"
#include "service/vm_service.h"
#include "utils/libvirt/connection.h"
#include "utils/libvirt/error.h"
#include "utils/libvirt/power.h"
#include "utils/vmxml/domain_ops.h"
#include "utils/vmxml/domain_xml.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::Http;
using test::Testbed;

// The static local is seeded once, on the first call, and later calls go on in the same sequence.
std::mt19937& rng() {
    static std::mt19937 g(std::random_device{}());
    return g;
}

// The range 10000 to 99999 keeps the suffix at five digits, so a draw of 48213 gives "kvm948213".
// Nothing here checks for repeats; a caller that needs distinct names must compare them itself.
std::string guestName() { return "kvm9" + std::to_string(std::uniform_int_distribution<int>(10000, 99999)(rng())); }

// ASSERT_* returns from the enclosing void function only, so after a failed tool the caller
// carries on with the failure recorded. The first check covers a process that could not be run,
// the second one that ran and failed.
void run(const std::vector<std::string>& argv) {
    auto r = RunProcess(argv, 60s);
    ASSERT_TRUE(r) << argv[0] << ": " << r.error().text();
    ASSERT_TRUE(r->ok()) << argv[0] << ": " << r->combined();
}

// Everything one test defines on the real hypervisor, removed at the end.
class RealHypervisor : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The bed is shared by all its tests, and
    // deleting it runs the stop script.
    static void SetUpTestSuite() { bed_ = new Testbed("libvirt"); }
    static void TearDownTestSuite() {
        delete bed_;
        bed_ = nullptr;
    }

    // The chmod loop puts 0755 on every directory above the temp directory, which would take the
    // sticky bit and world write access from /tmp; the 01777 after it puts them back.
    void SetUp() override {
        ASSERT_TRUE(bed_->ok());
        hypervisor_ = std::make_unique<libvirt::Hypervisor>(libvirt::LibvirtOptions{bed_->env("LIBVIRT_URI"), ""});
        // qemu runs as libvirt-qemu: the guest files must be reachable.
        for (auto p = dir_.path(); p != p.root_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
        ::chmod("/tmp", 01777);
        options_ = {"qemu", "pc", "maximum", "vhost"};
    }

    void TearDown() override {
        // googletest calls TearDown even when SetUp failed. If the bed did not start, hypervisor_
        // was never made and no guest exists.
        if (!hypervisor_) return;
        auto conn = hypervisor_->GetLibvirtConn();
        ASSERT_TRUE(conn);
        for (const auto& name : guests_) {
            libvirt::Domain dom(virDomainLookupByName(conn->get(), name.c_str()));
            // A name is registered before its guest is defined, so a test that stopped early can
            // leave names libvirt does not know.
            if (!dom) continue;
            // Destroy comes first because undefining a running guest only makes it transient and
            // leaves it running. On a guest that is already off the call fails, and that result is
            // ignored.
            virDomainDestroy(dom.get());
            virDomainUndefine(dom.get());
        }
        hypervisor_->CloseLibvirtConn();
    }

    // The seed directory with a small ISO, as the creation workflow leaves it.
    void makeSeed(const std::string& name) {
        const std::string config = *layout_.SeedDir(name);
        std::filesystem::create_directories(config);
        std::ofstream(config + "/user-data") << "#cloud-config\n";
        std::ofstream(config + "/meta-data") << "instance-id: " << name << "\n";
        // The streams above are temporaries, closed at the end of their statements, so both files
        // are complete before genisoimage reads them. "cidata" is the volume label cloud-init's
        // NoCloud source looks for.
        run({"genisoimage", "-quiet", "-o", config + "/Cloud-Init.iso", "-V", "cidata", "-J", "-r",
             config + "/user-data", config + "/meta-data"});
        // The walk stops at dir_ because SetUp already opened that directory and those above it.
        for (auto p = std::filesystem::path(config); p != dir_.path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    }

    model::CreateVMRequest request(const std::string& name) {
        // Registering here, ahead of any define, is what lets TearDown remove the guest whatever
        // fails later. A guest defined without going through request() would be left behind.
        guests_.push_back(name);
        model::CreateVMRequest req;
        req.BaseInfo = {name, 1, 64};
        req.Disks.System.StorageKind = "None";  // no system disk unless a test sets one
        req.Disks.System.Path = "-";
        req.Vnc = model::VncConfig{5900, "pw"};
        return req;
    }

    // The document of `req` with the console on loopback and an automatic
    // port, so that guests of parallel tests never meet.
    std::string document(const model::CreateVMRequest& req) {
        auto xml = vmxml::GenerateVMXml(req, options_, layout_);
        // EXPECT, since ASSERT cannot be used in a function that returns a value. The caller gets
        // an empty document on failure.
        EXPECT_TRUE(xml) << xml.error().text();
        if (!xml) return "";
        pugi::xml_document doc;
        doc.load_string(xml->c_str());
        // pugixml returns null handles for absent nodes and ignores writes to them, so a document
        // without a graphics element passes through unchanged.
        auto g = doc.child("domain").child("devices").child("graphics");
        g.attribute("autoport").set_value("yes");
        g.remove_attribute("port");
        // libvirt refuses a listen attribute that differs from the address of the first listen
        // element, so both are set.
        g.attribute("listen").set_value("127.0.0.1");
        g.child("listen").attribute("address").set_value("127.0.0.1");
        std::ostringstream out;
        doc.save(out);
        return out.str();
    }

    int stateOf(const std::string& name) {
        auto ref = libvirt::GetDomPtr(*hypervisor_, name);
        // -1 is no libvirt domain state, so a missing guest matches no expected state. If the
        // state query fails, the result stays 0, which is neither running nor shut off.
        if (!ref) return -1;
        int state = 0, reason = 0;
        virDomainGetState(ref->dom.get(), &state, &reason, 0);
        return state;
    }

    model::Json waitTask(int port, const std::string& id) {
        // 600 rounds with 100 ms pauses give about 60 seconds plus request time. On timeout the
        // result is a null Json, and the caller's status check fails.
        for (int i = 0; i < 600; ++i) {
            auto r = Http("GET", port, "/api/v1/TaskStatus/" + id, {{"X-API-Key", bed_->env("API_KEY")}});
            // With exceptions off, an empty or broken body parses to a discarded value, which is
            // not an object, so the loop simply tries again.
            auto j = model::Json::parse(r.body, nullptr, false);
            if (j.is_object() && j["data"].is_object()) {
                const std::string st = j["data"]["task"]["status"];
                if (st == "SUCCESS" || st == "FAILED") return j["data"]["task"];
            }
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }

    static Testbed* bed_;
    test::TempDir dir_;
    std::unique_ptr<libvirt::Hypervisor> hypervisor_;
    // Must stay below dir_: members are initialized in declaration order, and this one reads it.
    const guest::GuestLayout layout_{dir_.file("kvm")};
    vmxml::DomainOptions options_;
    std::vector<std::string> guests_;
};
Testbed* RealHypervisor::bed_ = nullptr;

TEST_F(RealHypervisor, BootFromOurDocumentAndServeItsInventory) {
    const std::string name = guestName();
    // Has to precede qemu-img, as no later step of this test creates the guest's directory.
    makeSeed(name);
    auto req = request(name);
    req.Disks.System.StorageKind = "Local";
    req.Disks.System.Path = layout_.Root() + "/" + name + "/sys.qcow2";
    model::DataDisk data;
    data.StorageKind = "Local";
    data.Path = layout_.Root() + "/" + name + "/data.qcow2";
    data.SizeGB = 2;
    req.Disks.DataDisks.push_back(data);
    // An empty disk is enough: the running state means that qemu executes the guest, not that a
    // system came up. The virtual sizes 1G and 2G are what Disk_gb must report below.
    run({"qemu-img", "create", "-q", "-f", "qcow2", req.Disks.System.Path, "1G"});
    run({"qemu-img", "create", "-q", "-f", "qcow2", data.Path, "2G"});

    auto created = vmxml::CreateVMFromBase64XML(*hypervisor_, document(req));
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(stateOf(name), VIR_DOMAIN_RUNNING);

    AgentProcess agent(bed_->env("VANTREL_CONFIG"), bed_->dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed_->port())) << agent.Log();
    const std::map<std::string, std::string> key{{"X-API-Key", bed_->env("API_KEY")}};

    auto r = Http("GET", bed_->port(), "/api/v1/vm/VmDetail?vm_name=" + name, key);
    auto j = model::Json::parse(r.body);
    ASSERT_EQ(j["code"], 200) << r.body;
    EXPECT_EQ(j["data"]["info"]["Status"], "running");
    EXPECT_EQ(j["data"]["info"]["Memory_mb"], 64);
    EXPECT_EQ(j["data"]["info"]["Cpu"], 1);
    EXPECT_EQ(j["data"]["info"]["Disk_gb"], model::Json::parse(R"({"data.qcow2":2,"sys.qcow2":1})"));

    r = Http("GET", bed_->port(), "/api/v1/vm/VmInfo", key);
    j = model::Json::parse(r.body);
    ASSERT_EQ(j["code"], 200) << r.body;
    bool listed = false;
    // The host may hold guests of other tests, so only membership is checked, not the length of
    // the list.
    for (const auto& vm : j["data"]["info"]) listed = listed || vm["Name"] == name;
    EXPECT_TRUE(listed) << r.body;

    // Start on a running guest and a missing guest: both land in err_map.
    const std::string missing = guestName();
    r = Http("POST", bed_->port(), "/api/v1/vm/Actions", key,
             model::Json{{"KvmNameList", {name, missing}}, {"Actions", "start"}}.dump());
    j = model::Json::parse(r.body);
    // The batch itself is accepted with 200; the failures of single guests show up only in the
    // task.
    ASSERT_EQ(j["code"], 200) << r.body;
    auto task = waitTask(bed_->port(), j["data"]["taskid"]);
    EXPECT_EQ(task["status"], "FAILED") << task.dump();
    EXPECT_EQ(task["error_msg"], "执行完毕，但有 2 台虚拟机操作失败，详情见 err_map");
    EXPECT_FALSE(task["err_map"][name].get<std::string>().empty());
    EXPECT_EQ(task["err_map"][missing].get<std::string>().rfind("找不到虚拟机: ", 0), 0u) << task.dump();

    r = Http("POST", bed_->port(), "/api/v1/vm/Actions", key, R"({"KvmNameList":["x"],"Actions":"reboot"})");
    EXPECT_EQ(r.body, R"({"code":400,"msg":"error","data":"不支持的操作类型"})");

    // Forced power-off for the destructive operations.
    test::LogCapture log;
    // Called in this process, so LogCapture sees the message; the agent process writes to its own
    // log file.
    auto off = libvirt::ShutDownVm(*hypervisor_, name);
    ASSERT_TRUE(off) << off.error().text();
    EXPECT_EQ(stateOf(name), VIR_DOMAIN_SHUTOFF);
    EXPECT_TRUE(log.contains("关闭虚拟机成功"));

    r = Http("GET", bed_->port(), "/api/v1/vm/VmDetail?vm_name=" + name, key);
    EXPECT_EQ(model::Json::parse(r.body)["data"]["info"]["Status"], "shut off") << r.body;

    agent.Signal(SIGTERM);
    ASSERT_TRUE(agent.Exited(15s));
    // Exit code 0 shows an orderly stop. Death by the signal itself would be reported as 128 + 15
    // = 143.
    EXPECT_EQ(agent.ExitCode(), 0) << agent.Log();
    EXPECT_NE(agent.Log().find("正在关闭 libvirt 持久化连接..."), std::string::npos) << agent.Log();
}

TEST_F(RealHypervisor, BootFailureKeepsTheDefinition) {
    const std::string name = guestName();  // no seed ISO: the start fails
    auto created = vmxml::CreateVMFromBase64XML(*hypervisor_, document(request(name)));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text().rfind("启动虚拟机失败: ", 0), 0u) << created.error().text();
    // Shut off rather than -1: the define step succeeded and outlives the failed start.
    EXPECT_EQ(stateOf(name), VIR_DOMAIN_SHUTOFF);

    // The closing tag lacks its ">", so this fails at the define step and leaves nothing to clean
    // up.
    auto bad = vmxml::CreateVMFromBase64XML(*hypervisor_, "<domain type='qemu'><name>x</name></domain");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text().rfind("定义虚拟机失败: ", 0), 0u) << bad.error().text();
}

TEST_F(RealHypervisor, TwelveStartsNeverMoreThanFiveInFlight) {
    std::vector<std::string> names;
    auto conn = hypervisor_->GetLibvirtConn();
    ASSERT_TRUE(conn);
    for (int i = 0; i < 12; ++i) {
        std::string name = guestName();
        while (std::find(names.begin(), names.end(), name) != names.end()) name = guestName();
        names.push_back(name);
        makeSeed(name);
        auto xml = document(request(name));
        libvirt::Domain dom(virDomainDefineXML(conn->get(), xml.c_str()));
        ASSERT_TRUE(dom) << libvirt::LastError().text();
    }
    std::atomic<int> inFlight{0}, most{0};
    test::ServiceParts parts({.hypervisorUri = bed_->env("LIBVIRT_URI")});
    auto& general = parts.general;
    // Wraps the real power call to count overlapping calls. The counters are declared before vm
    // and so outlive it.
    service::VmService vm(parts.Deps(), {.power = [&](const libvirt::Connection& c, const std::string& name,
                                                      model::PowerAction action) -> Status {
                              int now = ++inFlight;
                              int seen = most.load();
                              // Atomic maximum: a failed exchange reloads seen. With now 4 and
                              // seen 3, if another thread stores 5 first, seen becomes 5 and the
                              // loop ends without lowering it.
                              while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                              auto st = libvirt::ChangeSingleVmState(c, name, action);
                              --inFlight;
                              return st;
                          }});
    auto id = vm.AsyncVmAction(names, model::PowerAction::Start);
    ASSERT_TRUE(id);
    // The action returns a task id without waiting for the batch, so status and counters are read
    // only once the service is idle.
    vm.WaitIdle();
    auto task = general.GetTaskStatus(*id);
    ASSERT_TRUE(task);
    EXPECT_EQ((*task)->ToJson()["status"], "SUCCESS") << (*task)->ToJson().dump();
    EXPECT_LE(most, 5);
    for (const auto& n : names) EXPECT_EQ(stateOf(n), VIR_DOMAIN_RUNNING) << n;

    id = vm.AsyncVmAction(names, model::PowerAction::Destroy);
    ASSERT_TRUE(id);
    vm.WaitIdle();
    EXPECT_EQ((*general.GetTaskStatus(*id))->ToJson()["status"], "SUCCESS");
    // most is not reset between the batches, so this bound covers both.
    EXPECT_LE(most, 5);
}

// The daemon side of the connection goes away (as when libvirtd restarts):
// the next call notices, logs the reconnect and works on a new connection.
TEST_F(RealHypervisor, ConnectionSurvivesLosingTheDaemon) {
    const std::string sock = dir_.file("libvirt-sock");
    test::UnixProxy proxy(sock, "/run/libvirt/libvirt-sock");
    libvirt::Hypervisor proxied({"qemu+unix:///system?socket=" + sock, ""});
    auto first = proxied.GetLibvirtConn();
    ASSERT_TRUE(first);
    // Makes a real call through the proxy. Only -1 means an error; the count depends on the host.
    ASSERT_GE(virConnectNumOfDefinedDomains(first->get()), 0);
    first->reset();

    // Capture starts after the first connect, so the message about a new connection can only come
    // from the reconnect.
    test::LogCapture log;
    proxy.Restart();
    // The event loop sees the closed socket; poll until the check does.
    Result<libvirt::Connection> again = Fail("not yet");
    // Up to 100 rounds, about 10 seconds. Calls made before the loss is noticed may still return
    // the old connection, so the result is fetched anew after the loop.
    for (int i = 0; i < 100 && !log.contains("libvirt 连接已失效，准备重连..."); ++i) {
        again = proxied.GetLibvirtConn();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(log.contains("libvirt 连接已失效，准备重连...")) << log.text();
    again = proxied.GetLibvirtConn();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(log.contains("正在建立新的 libvirt 持久化连接...")) << log.text();
    EXPECT_GE(virConnectNumOfDefinedDomains(again->get()), 0);
    // TearDown closes only hypervisor_, so this second connection is closed here, while the proxy
    // still runs.
    proxied.CloseLibvirtConn();
}

}  // namespace
}  // namespace vantrel
