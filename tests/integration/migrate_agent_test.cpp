// Guests moved between the test bed's host (A) and its second host (B) by
// the agents themselves: a guest made by A's /vm/CreateVm (linked clone,
// data disk, NIC with its flows, seed folder, history in A's store) goes
// live to B through A's agent and comes back cold through B's; a second
// guest shows what a cancel, the deadline and refusals leave on each side.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "../support/peer_host.h"
#include "../support/shell.h"
#include "model/flow.h"
#include "utils/db/database.h"
#include "utils/network/flow_records.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::Cat;
using test::Tool;

namespace fs = std::filesystem;

int PortOf(const std::string& url) { return std::atoi(url.substr(url.rfind(':') + 1).c_str()); }
std::string HostOf(const std::string& url) {
    const auto start = url.find("://") + 3;
    return url.substr(start, url.rfind(':') - start);
}

// A setting of a TOML file written by the test bed: `key = "value"`.
std::string TomlText(const std::string& file, const std::string& key) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + " = \"", 0) != 0) continue;
        const auto start = key.size() + 4;
        return line.substr(start, line.rfind('"') - start);
    }
    return {};
}

class Migration : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bed_ = new test::Testbed("libvirt,guest-image,ovs,peer"); }
    static void TearDownTestSuite() {
        delete bed_;
        bed_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(bed_->ok()) << "the test bed with the second host did not start";
        for (const char* k : {"OVS_RUNDIR", "OVS_DBDIR", "OVS_LOGDIR", "OVS_SYSCONFDIR"})
            ::setenv(k, env(k).c_str(), 1);
        std::mt19937 gen(std::random_device{}());
        n_ = std::uniform_int_distribution<int>(700000, 799999)(gen);
        name_ = "kvm" + std::to_string(n_);
    }
    void TearDown() override {
        for (const auto& v : {virshA(), virshB()}) {
            Tool(Cat(v, {"destroy", name_}));
            Tool(Cat(v, {"undefine", name_}));
        }
        std::error_code ec;
        fs::remove_all(env("GUEST_ROOT") + "/" + name_, ec);
        fs::remove_all(env("PEER_GUEST_DIR") + "/" + name_, ec);
    }

    static std::string env(const std::string& k) { return bed_->env(k); }
    static std::vector<std::string> virshA() { return {"virsh", "-c", "qemu:///system"}; }
    static std::vector<std::string> virshB() { return test::InB(*bed_, {"virsh", "-c", "qemu:///system"}); }

    // A's agent, with extra settings appended to the bed's configuration.
    std::unique_ptr<test::AgentProcess> StartA(const std::string& extra = "") {
        std::string config = env("VANTREL_CONFIG");
        if (!extra.empty()) {
            config = bed_->dir() + "/a-" + std::to_string(++configs_) + ".toml";
            fs::copy_file(env("VANTREL_CONFIG"), config, fs::copy_options::overwrite_existing);
            std::ofstream(config, std::ios::app) << "\n" << extra << "\n";
        }
        // A log of its own: a test reads what this agent wrote.
        auto a = std::make_unique<test::AgentProcess>(config, bed_->dir() + "/agent-a-" + std::to_string(++starts_) +
                                                                  ".log");
        EXPECT_TRUE(a->WaitServing(bed_->port())) << a->Log();
        return a;
    }

    static test::HttpResult CallA(const std::string& method, const std::string& path, const std::string& body = "") {
        return test::Http(method, bed_->port(), "/api/v1" + path,
                          {{"X-API-Key", env("API_KEY")}, {"Content-Type", "application/json"}}, body);
    }
    static test::HttpResult CallB(const std::string& method, const std::string& path, const std::string& body = "") {
        return test::Http(method, std::atoi(env("PEER_AGENT_PORT").c_str()), "/api/v1" + path,
                          {{"X-API-Key", env("PEER_API_KEY")}, {"Content-Type", "application/json"}}, body,
                          env("PEER_A_ADDR"), env("PEER_ADDR"));
    }
    using Call = test::HttpResult (*)(const std::string&, const std::string&, const std::string&);

    // Waits for the task's end; its record.
    static Json WaitTask(Call call, const std::string& id, std::chrono::seconds limit = 600s) {
        Json task;
        if (id.empty()) {
            ADD_FAILURE() << "no task to wait for";
            return task;
        }
        for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
            auto r = Json::parse(call("GET", "/TaskStatus/" + id, "").body, nullptr, false);
            if (r.is_object() && r["data"].is_object()) task = r["data"]["task"];
            const std::string st = task.is_object() ? task.value("status", "") : "";
            if (st == "SUCCESS" || st == "FAILED") return task;
            std::this_thread::sleep_for(300ms);
        }
        ADD_FAILURE() << "task " << id << " did not end: " << task.dump();
        return task;
    }

    std::string dir() const { return env("GUEST_ROOT") + "/" + name_; }
    std::string sys() const { return dir() + "/system.qcow2"; }
    std::string data() const { return dir() + "/data.qcow2"; }

    // The guest, made by A's agent: a linked clone, a data disk of `dataGb`,
    // one NIC at 10.233.0.<ip> on the guest switch; booted, agent answering.
    bool CreateOnA(int ip, int dataGb = 1) {
        Json req = {
            {"BaseInfo", {{"Name", name_}, {"Cpu", 1}, {"Memory_mb", 256}}},
            {"DiskInfo",
             {{"SystemDisk",
               {{"StorageKind", "Local"},
                {"Path", sys()},
                {"SizeGB", 1},
                {"BackingFile", env("BASE_IMAGE")},
                {"IsLinkedClone", true}}},
              {"DataDisks", Json::array({{{"StorageKind", "Local"}, {"Path", data()}, {"SizeGB", dataGb}}})}}},
            {"NetworkConfig",
             {{"DefGw", "10.233.0.1"},
              {"Interfaces",
               {{"eth0",
                 {{"Mac", "52:54:00:7a:00:" + std::to_string(10 + ip % 80)},
                  {"Bridge", "Ovs-Br"},
                  {"Dpid", 2},
                  {"IpList",
                   Json::array({{{"IPs", Json::array({"10.233.0." + std::to_string(ip) + "/24"})},
                                 {"Gateway", "10.233.0.1"}}})}}}}}}},
            {"HostName", name_},
            {"NetworkKind", "ovs"},
            {"VncConfig", {{"vncport", 5900 + n_ % 1000}, {"vncpasswd", "pw12"}}},
            {"Password", "Secr3t!"},
            {"SshPort", 2222}};
        auto r = Json::parse(CallA("POST", "/vm/CreateVm", req.dump()).body, nullptr, false);
        if (!r.is_object() || r["code"] != 200) return false;
        auto task = WaitTask(&CallA, r["data"]["taskid"]);
        return task.value("status", "") == "SUCCESS" && test::GuestAgent(virshA(), name_).WaitPing(180);
    }

    Json MigrateBody(const std::string& type, const std::string& dest, const std::string& key, uint64_t mib = 1000) {
        return {{"vm_name", name_},
                {"migrate_type", type},
                {"dest_ip", dest + ":22"},
                {"user", "root"},
                {"password", env("PEER_PASSWORD")},
                {"api_key", key},
                {"bandwidth_mib", mib},
                {"disk_infos",
                 {{sys(), {{"StorageKind", "Local"}, {"Path", sys()}}},
                  {data(), {{"StorageKind", "Local"}, {"Path", data()}}}}}};
    }
    static std::string StartTask(Call call, const Json& body) {
        auto r = Json::parse(call("POST", "/vm/MigrateVm", body.dump()).body, nullptr, false);
        EXPECT_TRUE(r.is_object() && r["code"] == 200) << r.dump();
        return r.is_object() && r["data"].is_object() ? r["data"].value("taskid", "") : "";
    }

    // Flow records of the guest in a host's database.
    size_t Records(const std::string& dbFile) {
        auto db = db::Database::Open(dbFile);
        EXPECT_TRUE(db) << dbFile;
        if (!db) return 0;
        auto r = utils::GetFlowRecordsByVmName(*db, static_cast<uint64_t>(n_));
        return r ? r->size() : 0;
    }
    // Entries with the guest's cookie on a guest switch (A's, or B's).
    size_t Entries(const std::vector<std::string>& ofctl) {
        auto out = Tool(Cat(ofctl, {"-O", "OpenFlow13", "dump-flows", "Ovs-Br"})).out;
        char cookie[48];
        std::snprintf(cookie, sizeof cookie, "cookie=0x%llx,",
                      static_cast<unsigned long long>(model::CookieForKvmId(n_).value_or(0)));
        size_t count = 0;
        for (size_t at = out.find(cookie); at != std::string::npos; at = out.find(cookie, at + 1)) ++count;
        return count;
    }
    static std::vector<std::string> OfctlA() { return {"ovs-ofctl"}; }
    static std::vector<std::string> OfctlB() {
        return test::InB(*bed_, {"env", "OVS_RUNDIR=" + env("PEER_OVS_RUNDIR"), "ovs-ofctl"});
    }
    // Points of the guest in a time-series stand-in (A's, or B's reached
    // from A's end of the veth).
    size_t History(const std::string& storeUrl) {
        const std::string host = HostOf(storeUrl);
        auto r = test::Http("GET", PortOf(storeUrl), "/standin/points?bucket=VmStatus",
                            {{"Authorization", "Token " + env("INFLUX_TOKEN")}}, "",
                            host == env("PEER_ADDR") ? env("PEER_A_ADDR") : "127.0.0.1", host);
        auto j = Json::parse(r.body, nullptr, false);
        size_t count = 0;
        if (j.is_object() && j["points"].is_array())
            for (const auto& p : j["points"])
                if (p.dump().find("\"" + name_ + "\"") != std::string::npos) ++count;
        return count;
    }
    void WriteHistory() {
        const std::string line = "vm_performance,kvm_name=" + name_ + " cpu_usage=1.5 " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count() -
                                                60'000'000'000LL);
        auto r = test::Http("POST", PortOf(env("INFLUX_URL")),
                            "/api/v2/write?org=" + env("INFLUX_ORG") + "&bucket=VmStatus&precision=ns",
                            {{"Authorization", "Token " + env("INFLUX_TOKEN")}}, line);
        ASSERT_EQ(r.status, 204) << r.body;
    }
    bool PathOnB(const std::string& path) { return Tool(test::InB(*bed_, {"test", "-e", path})).ok; }

    static test::Testbed* bed_;
    int n_ = 0;
    int configs_ = 0;
    static inline int starts_ = 0;
    std::string name_;
};
test::Testbed* Migration::bed_ = nullptr;

TEST_F(Migration, LiveToThePeerAndColdBack) {
    auto a = StartA();
    test::PeerAgent b(env("PEER_AGENT_LAUNCHER"), bed_->dir() + "/agent-b.log");
    ASSERT_TRUE(b.WaitServing(*bed_)) << b.Log();
    ASSERT_TRUE(CreateOnA(40)) << a->Log();
    test::GuestAgent onA(virshA(), name_);
    // The tiny guest has no cloud-init: its address is set through its agent.
    const std::string setAddress = "ip link set eth0 up; ip addr add 10.233.0.40/24 dev eth0";
    onA.Sh(setAddress);
    onA.Sh("echo ram-marker > /run/marker; printf disk-marker | dd of=/dev/vdb bs=512 count=1 conv=sync,fsync "
           "2>/dev/null");
    ASSERT_EQ(onA.Sh("cat /run/marker"), "ram-marker\n");
    WriteHistory();
    const size_t records = Records(env("DATABASE_FILE"));
    ASSERT_GT(records, 0u);
    ASSERT_GT(Entries(OfctlA()), 0u);
    ASSERT_GT(History(env("INFLUX_URL")), 0u);

    // Live to B, by A's agent.
    const std::string id = StartTask(&CallA, MigrateBody("Hot", env("PEER_ADDR"), env("PEER_API_KEY")));
    auto task = WaitTask(&CallA, id);
    ASSERT_EQ(task.value("status", ""), "SUCCESS") << task.dump() << a->Log();
    EXPECT_EQ(task.value("error_msg", ""), "") << task.dump();

    // B runs it persistently, with both markers; A keeps nothing of it.
    EXPECT_EQ(Tool(Cat(virshB(), {"domstate", name_})).out, "running\n\n");
    EXPECT_NE(Tool(Cat(virshB(), {"dominfo", name_})).out.find("Persistent:     yes"), std::string::npos);
    EXPECT_FALSE(Tool(Cat(virshA(), {"dominfo", name_})).ok);
    test::GuestAgent onB(virshB(), name_);
    ASSERT_TRUE(onB.WaitPing(60));
    EXPECT_EQ(onB.Sh("cat /run/marker"), "ram-marker\n");
    EXPECT_EQ(onB.Sh("echo 3 > /proc/sys/vm/drop_caches; dd if=/dev/vdb bs=11 count=1 2>/dev/null"), "disk-marker");
    EXPECT_TRUE(PathOnB(dir() + "/config/Cloud-Init.iso"));
    EXPECT_FALSE(fs::exists(dir()));
    EXPECT_EQ(Records(env("DATABASE_FILE")), 0u);
    EXPECT_EQ(Entries(OfctlA()), 0u);
    EXPECT_EQ(Records(TomlText(env("PEER_CONFIG"), "database_file")), records);
    EXPECT_GT(Entries(OfctlB()), 0u);
    EXPECT_EQ(History(env("INFLUX_URL")), 0u);
    EXPECT_GT(History(env("PEER_STORE_URL")), 0u);
    {
        // An outside host on B's uplink reaches the guest through B's flows.
        test::NamespaceOnB outside(*bed_, "Flow-Out", "10.233.0.1", "");
        ASSERT_TRUE(outside.ok());
        bool answered = false;
        for (int i = 0; i < 15 && !answered; ++i)
            answered = Tool(outside.In({"ping", "-c", "1", "-W", "2", "10.233.0.40"})).ok;
        EXPECT_TRUE(answered) << Tool(Cat(OfctlB(), {"-O", "OpenFlow13", "dump-flows", "Ovs-Br"})).out;
    }

    // Cold back to A, by B's agent: the disk keeps its marker, memory starts
    // afresh; B keeps nothing.
    const std::string back = StartTask(&CallB, MigrateBody("Cold", env("PEER_A_ADDR"), env("API_KEY")));
    task = WaitTask(&CallB, back);
    ASSERT_EQ(task.value("status", ""), "SUCCESS") << task.dump() << b.Log();
    EXPECT_EQ(task.value("error_msg", ""), "") << task.dump();
    EXPECT_EQ(Tool(Cat(virshA(), {"domstate", name_})).out, "running\n\n");
    EXPECT_FALSE(Tool(Cat(virshB(), {"dominfo", name_})).ok);
    ASSERT_TRUE(onA.WaitPing(180));
    EXPECT_EQ(onA.Sh("echo 3 > /proc/sys/vm/drop_caches; dd if=/dev/vdb bs=11 count=1 2>/dev/null"), "disk-marker");
    EXPECT_EQ(onA.Sh("cat /run/marker 2>/dev/null"), "");
    EXPECT_FALSE(PathOnB(dir()));
    EXPECT_EQ(Records(env("DATABASE_FILE")), records);
    EXPECT_GT(Entries(OfctlA()), 0u);
    EXPECT_EQ(Records(TomlText(env("PEER_CONFIG"), "database_file")), 0u);
    // An outside host on A's uplink reaches it through A's flows again.
    onA.Sh(setAddress);
    const std::string ns = "vmg" + std::to_string(::getpid()), port = "vmgo" + std::to_string(::getpid() % 100000);
    ASSERT_EQ(test::Sh("ip netns add " + ns + "; ip link add " + port + " type veth peer name eth0 netns " + ns +
                       "; ip -n " + ns + " addr add 10.233.0.1/24 dev eth0; ip -n " + ns + " link set eth0 up; ip -n " +
                       ns + " link set lo up; ip link set " + port + " up; ovs-vsctl add-port Flow-Out " + port),
              0);
    bool answered = false;
    for (int i = 0; i < 15 && !answered; ++i)
        answered = test::Sh("ip netns exec " + ns + " ping -c 1 -W 2 10.233.0.40") == 0;
    test::Sh("ovs-vsctl --if-exists del-port Flow-Out " + port + "; ip link del " + port + "; ip netns del " + ns);
    EXPECT_TRUE(answered) << Tool({"ovs-ofctl", "-O", "OpenFlow13", "dump-flows", "Ovs-Br"}).out;
}

TEST_F(Migration, CancelDeadlineAndRefusalsLeaveTheGuestOnTheSource) {
    auto a = StartA();
    ASSERT_TRUE(CreateOnA(41, 2)) << a->Log();
    const size_t records = Records(env("DATABASE_FILE"));
    // The guest writes its data disk full, so that a copy at 1 MiB/s takes
    // minutes.
    test::GuestAgent(virshA(), name_).Sh("dd if=/dev/urandom of=/dev/vdb bs=1M count=64 conv=fsync 2>/dev/null");

    auto onAOnly = [&](const std::string& what) {
        EXPECT_EQ(Tool(Cat(virshA(), {"domstate", name_})).out, "running\n\n") << what;
        EXPECT_FALSE(Tool(Cat(virshB(), {"dominfo", name_})).ok) << what;
        EXPECT_FALSE(PathOnB(dir())) << what;
        EXPECT_FALSE(PathOnB(sys())) << what;
        EXPECT_TRUE(fs::exists(sys()) && fs::exists(data())) << what;
        EXPECT_EQ(Records(env("DATABASE_FILE")), records) << what;
    };

    // Refusals at once: no task, nothing on either host.
    struct Refusal {
        const char* what;
        std::function<void(Json&)> edit;
        const char* text;
    };
    const std::vector<Refusal> refusals = {
        {"not a disk of the guest", [](Json& b) { b["disk_infos"]["/etc/hostname"] = {{"StorageKind", "Local"}, {"Path", "/tmp/x"}}; },
         "不是该虚拟机的一块磁盘"},
        {"a disk left out", [&](Json& b) { b["disk_infos"].erase(data()); }, "未列入 disk_infos"},
        {"peer path exists on the peer", [&](Json& b) { b["disk_infos"][data()]["Path"] = "/etc/hostname"; },
         "目标机上已存在"},
        {"wrong password", [](Json& b) { b["password"] = "wrong"; }, "目标主机认证未通过"},
    };
    for (const auto& r : refusals) {
        Json body = MigrateBody("Hot", env("PEER_ADDR"), env("PEER_API_KEY"));
        r.edit(body);
        auto task = WaitTask(&CallA, StartTask(&CallA, body));
        EXPECT_EQ(task.value("status", ""), "FAILED") << r.what;
        EXPECT_NE(task.value("error_msg", "").find(r.text), std::string::npos) << r.what << ": " << task.dump();
        onAOnly(r.what);
    }
    auto bad = Json::parse(CallA("POST", "/vm/MigrateVm", MigrateBody("hot", env("PEER_ADDR"), "k").dump()).body);
    EXPECT_EQ(bad["code"], 400);

    // The guest's directory holds the backing file of another guest's disk:
    // the source could not be cleaned up afterwards, so nothing is copied.
    {
        const std::string other = name_ + "x", base = dir() + "/shared-base.qcow2",
                          otherDisk = env("GUEST_ROOT") + "/" + other + "/sys.qcow2";
        fs::create_directories(env("GUEST_ROOT") + "/" + other);
        ASSERT_TRUE(Tool({"qemu-img", "create", "-q", "-f", "qcow2", base, "64M"}).ok);
        ASSERT_TRUE(Tool({"qemu-img", "create", "-q", "-f", "qcow2", "-b", base, "-F", "qcow2", otherDisk}).ok);
        const std::string xml = bed_->dir() + "/" + other + ".xml";
        std::ofstream(xml) << "<domain type='qemu'><name>" << other
                           << "</name><memory unit='MiB'>64</memory><os><type arch='x86_64' machine='pc'>hvm</type>"
                              "</os><devices><disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
                              "<source file='"
                           << otherDisk << "'/><target dev='vda' bus='virtio'/></disk></devices></domain>";
        ASSERT_TRUE(Tool(Cat(virshA(), {"define", xml})).ok);
        auto task = WaitTask(&CallA, StartTask(&CallA, MigrateBody("Hot", env("PEER_ADDR"), env("PEER_API_KEY"))));
        Tool(Cat(virshA(), {"undefine", other}));
        EXPECT_EQ(task.value("status", ""), "FAILED");
        EXPECT_NE(task.value("error_msg", "").find("源端目录 " + dir() + " 中有需要保留的文件 " + base),
                  std::string::npos)
            << task.dump();
        onAOnly("another guest's backing file");
        EXPECT_TRUE(Tool({"qemu-img", "info", "--backing-chain", otherDisk}).ok) << "the other guest's chain is whole";
        fs::remove_all(env("GUEST_ROOT") + "/" + other);
        fs::remove(base);
    }

    // A cancel during the hypervisor's copy: FAILED, the guest still runs on
    // A with its flows, nothing of it on B. A second migration of the guest
    // meanwhile is refused at once.
    std::string id = StartTask(&CallA, MigrateBody("Hot", env("PEER_ADDR"), env("PEER_API_KEY"), 1));
    auto twice = Json::parse(CallA("POST", "/vm/MigrateVm", MigrateBody("Hot", env("PEER_ADDR"), "k").dump()).body);
    EXPECT_EQ(twice["code"], 400) << twice.dump();
    for (int i = 0; i < 300; ++i) {
        if (Tool(Cat(virshA(), {"domjobinfo", name_})).out.find("Unbounded") != std::string::npos) break;
        std::this_thread::sleep_for(200ms);
    }
    auto cancel = Json::parse(CallA("POST", "/vm/CancelMigrateVM?taskid=" + id).body);
    EXPECT_EQ(cancel["code"], 200) << cancel.dump();
    auto task = WaitTask(&CallA, id);
    EXPECT_EQ(task.value("status", ""), "FAILED");
    EXPECT_NE(task.value("error_msg", "").find("任务被超时或主动中断: context canceled"), std::string::npos)
        << task.dump();
    onAOnly("cancelled");
    auto gone = Json::parse(CallA("POST", "/vm/CancelMigrateVM?taskid=" + id).body, nullptr, false);
    EXPECT_NE(gone["data"].dump().find("找不到运行中的任务"), std::string::npos) << gone.dump();

    // The deadline, then an ignored shutdown of a cold move, under short
    // limits.
    a.reset();  // the port is free before the next agent binds it
    a = StartA("[migrate]\ndeadline = 5");
    task = WaitTask(&CallA, StartTask(&CallA, MigrateBody("Hot", env("PEER_ADDR"), env("PEER_API_KEY"), 1)));
    EXPECT_EQ(task.value("status", ""), "FAILED");
    EXPECT_NE(task.value("error_msg", "").find("context deadline exceeded"), std::string::npos) << task.dump();
    onAOnly("deadline");

    a.reset();
    a = StartA("[migrate]\nshutdown_wait = 4");
    // The guest ignores both ways of asking: its shutdown program does
    // nothing, its ACPI daemon is gone.
    test::GuestAgent(virshA(), name_)
        .Sh("rm -f /sbin/shutdown; printf '#!/bin/sh\\nexit 0\\n' > /sbin/shutdown; chmod 0755 /sbin/shutdown; "
            "for p in /proc/[0-9]*; do [ \"$(cat $p/comm 2>/dev/null)\" = acpid ] && kill -9 ${p#/proc/}; done; true");
    task = WaitTask(&CallA, StartTask(&CallA, MigrateBody("Cold", env("PEER_ADDR"), env("PEER_API_KEY"))));
    EXPECT_EQ(task.value("status", ""), "FAILED");
    EXPECT_NE(task.value("error_msg", "").find("冷迁移失败: 源虚拟机关机超时"), std::string::npos) << task.dump();
    onAOnly("ignored shutdown");
}

// After the guest runs on B, failures of the hand-over are the source's to
// keep: B's agent stopped (the flow hand-over times out) and B's store gone.
// A cancel then is refused; the task ends SUCCESS naming both failures, and
// A keeps the guest's records, entries and history for another try.
TEST_F(Migration, AfterTheMoveACancelIsRefusedAndFailedHandOversKeepTheSourcesCopies) {
    auto a = StartA();
    test::PeerAgent b(env("PEER_AGENT_LAUNCHER"), bed_->dir() + "/agent-b2.log");
    ASSERT_TRUE(b.WaitServing(*bed_)) << b.Log();
    ASSERT_TRUE(CreateOnA(42)) << a->Log();
    WriteHistory();
    const size_t records = Records(env("DATABASE_FILE"));
    const size_t entries = Entries(OfctlA());
    ASSERT_GT(records, 0u);

    ::kill(b.Pid(), SIGSTOP);
    std::string storePid;
    {
        std::ifstream pids(bed_->dir() + "/pids");
        for (std::string pid, what; pids >> pid >> what;)
            if (what == "peer-influx") storePid = pid;
    }
    ASSERT_FALSE(storePid.empty());
    ::kill(std::atoi(storePid.c_str()), SIGKILL);

    const std::string id = StartTask(&CallA, MigrateBody("Hot", env("PEER_ADDR"), env("PEER_API_KEY")));
    // The hand-over waits for B's agent: the guest already runs on B.
    bool handingOver = false;
    for (int i = 0; i < 1200 && !handingOver; ++i) {
        handingOver = a->Log().find("开始执行网络割接与扫尾工作") != std::string::npos;
        if (!handingOver) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(handingOver) << a->Log();
    auto cancel = Json::parse(CallA("POST", "/vm/CancelMigrateVM?taskid=" + id).body, nullptr, false);
    EXPECT_EQ(cancel["code"], 400) << cancel.dump();
    EXPECT_NE(cancel["data"].dump().find("无法取消"), std::string::npos) << cancel.dump();

    auto task = WaitTask(&CallA, id);
    ::kill(b.Pid(), SIGCONT);
    EXPECT_EQ(task.value("status", ""), "SUCCESS") << task.dump();
    const std::string why = task.value("error_msg", "");
    EXPECT_NE(why.find("流表移交目标机失败，源端保留流表与记录"), std::string::npos) << why;
    EXPECT_NE(why.find("本机保留历史数据"), std::string::npos) << why;
    EXPECT_EQ(Tool(Cat(virshB(), {"domstate", name_})).out, "running\n\n");
    EXPECT_FALSE(Tool(Cat(virshA(), {"dominfo", name_})).ok);
    EXPECT_EQ(Records(env("DATABASE_FILE")), records);
    EXPECT_EQ(Entries(OfctlA()), entries);
    EXPECT_GT(History(env("INFLUX_URL")), 0u);
    EXPECT_FALSE(fs::exists(dir()));
    // Records kept for another try go with the guest's own later deletion.
    CallA("POST", "/network/flow/del", Json{{"dpid", 2}, {"kvmid", n_}}.dump());
}

}  // namespace
}  // namespace vantrel
