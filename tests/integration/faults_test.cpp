// The running agent while its companions fail: the SDN controller, the
// time-series server and the Ceph monitor are crashed (SIGKILL) and started
// again the way the test bed started them (tests/support/companion_ctl.sh),
// libvirtd too (a daemon of the test's own, tests/support/private_libvirtd.sh,
// so that the host's shared one is never disturbed), the database's file
// system fills up and is freed, and the agent itself is stopped with SIGTERM
// in the middle of a flow installation.
//
// Each case shows that the agent keeps answering, that the affected replies
// and tasks carry a clear error and end, that the flow records in the
// database match the entries in the switches (nothing lost, nothing
// duplicated), and that the first request after the companion is back
// succeeds without restarting the agent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "../support/shell.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::Http;
using test::Testbed;

constexpr uint64_t kCookieBase = 35400000000ull;

using test::Out;
using test::Sh;

// The guests whose NICs the cases use: ports "kvm<N>-2.0" on Ovs-Br.
const std::vector<int> kGuests = {71, 72, 73, 75, 76};

std::string nic(int kvm) { return "kvm" + std::to_string(kvm) + "-2.0"; }

// The test bed with every companion, the database on a small tmpfs of its
// own, short time-outs so that a dead companion fails a call within
// seconds, and one agent for all cases (a case that stops it starts a new
// one).
class FaultBed : public ::testing::Environment {
public:
    void SetUp() override {
        dbMount = mountDir.file("dbfs");
        std::filesystem::create_directories(dbMount);
        if (::mount("tmpfs", dbMount.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) return;
        mounted = true;
        dbFile = dbMount + "/db/vantrel-network.db";

        bed = std::make_unique<Testbed>("ovs,ceph");
        if (!bed->ok()) return;
        for (const char* k : {"OVS_RUNDIR", "OVS_DBDIR", "OVS_LOGDIR", "OVS_SYSCONFDIR", "CEPH_CONF"})
            ::setenv(k, bed->env(k).c_str(), 1);

        // The daemon plugs guest NICs into the bed's switch (OVS_RUNDIR) and
        // reaches guest files below this directory as the qemu user.
        std::filesystem::permissions(mountDir.path(), std::filesystem::perms(0755));
        guestDir = mountDir.file("guests");
        std::filesystem::create_directories(guestDir);
        libvirtDir = mountDir.file("libvirtd");
        if (std::system(("'" + helper("private_libvirtd.sh") + "' start '" + libvirtDir + "' >/dev/null").c_str()) != 0)
            return;
        libvirtStarted = true;
        std::string toml = test::TempDir::read(bed->env("VANTREL_CONFIG"));
        toml = std::regex_replace(toml, std::regex("database_file = \"[^\"]*\""), "database_file = \"" + dbFile + "\"");
        toml = std::regex_replace(toml, std::regex("\\[sdn\\]\n"), "[sdn]\nrequest_timeout = 5\n");
        toml += "\n[disk]\ntool_timeout = 15\n\n[libvirt]\nuri = \"" + LibvirtUri() +
                "\"\nvirt_type = \"qemu\"\nmachine = \"pc\"\ncpu_mode = \"maximum\"\n\n[vm]\nguest_dir = \"" +
                guestDir + "\"\n";
        std::ofstream(bed->env("VANTREL_CONFIG"), std::ios::trunc) << toml;

        std::string ports;
        for (int kvm : kGuests)
            ports += " -- add-port Ovs-Br " + nic(kvm) + " tag=233 -- set interface " + nic(kvm) + " type=internal";
        if (Sh("ovs-vsctl" + ports) != 0) return;
        portsAdded = true;
        StartAgent();
    }

    void TearDown() override {
        agent.reset();
        if (portsAdded) {
            std::string ports;
            for (int kvm : kGuests) ports += " -- --if-exists del-port Ovs-Br " + nic(kvm);
            Sh("ovs-vsctl" + ports);
        }
        // Guests outlive their daemon: end those a failed case left behind.
        if (libvirtStarted)
            Sh("for g in $(virsh -c '" + LibvirtUri() + "' list --name); do virsh -c '" + LibvirtUri() +
               "' destroy $g; done; true");
        bed.reset();
        if (libvirtStarted) [[maybe_unused]]
            int rc =
                std::system(("'" + helper("private_libvirtd.sh") + "' stop '" + libvirtDir + "' >/dev/null").c_str());
        if (mounted) ::umount2(dbMount.c_str(), MNT_DETACH);
    }

    static std::string helper(const std::string& name) {
        return std::string(VANTREL_SOURCE_DIR) + "/tests/support/" + name;
    }
    std::string LibvirtUri() const { return "qemu+unix:///system?socket=" + libvirtDir + "/run/libvirt-sock"; }

    void StartAgent() {
        agent = std::make_unique<AgentProcess>(bed->env("VANTREL_CONFIG"), bed->dir() + "/agent.log");
        ready = agent->WaitServing(bed->port());
    }

    test::TempDir mountDir;
    std::string dbMount, dbFile, libvirtDir, guestDir;
    bool mounted = false, libvirtStarted = false, portsAdded = false, ready = false;
    std::unique_ptr<Testbed> bed;
    std::unique_ptr<AgentProcess> agent;
};

FaultBed* const gBed = static_cast<FaultBed*>(::testing::AddGlobalTestEnvironment(new FaultBed));

// (dpid, table, priority) -> how many entries.
using EntryCounts = std::map<std::tuple<uint64_t, int, int>, int>;

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gBed->mounted) << "could not mount a tmpfs for the database";
        ASSERT_TRUE(gBed->libvirtStarted) << "the test's libvirtd did not start";
        ASSERT_TRUE(gBed->bed && gBed->bed->ok()) << "test bed did not start";
        ASSERT_TRUE(gBed->portsAdded);
        ASSERT_TRUE(gBed->ready) << gBed->agent->Log();
    }

    Testbed& bed() { return *gBed->bed; }

    nlohmann::json api(const std::string& method, const std::string& path, const std::string& body = "") {
        auto r = Http(method, bed().port(), "/api/v1" + path, {{"X-API-Key", bed().env("API_KEY")}}, body);
        if (r.status != 200) return {{"http", r.status}, {"body", r.body}};
        return nlohmann::json::parse(r.body, nullptr, false);
    }
    static bool ok(const nlohmann::json& reply) { return reply.is_object() && reply.value("code", 0) == 200; }

    // The agent is up and serves its health route.
    void expectServing() {
        EXPECT_EQ(api("GET", "/GetNodeStatus"),
                  nlohmann::json::parse(R"({"code":200,"msg":"success","data":{"status":"up"}})"));
    }

    // One NIC of guest `kvm` with `addresses` addresses: 7 posts per address,
    // 4 + 3 x addresses distinct entries (and records), since four of the
    // seven entries are the same for every address.
    nlohmann::json addFlows(int kvm, int addresses = 1) {
        nlohmann::json ips = nlohmann::json::array();
        for (int i = 0; i < addresses; ++i) ips.push_back(fmt::format("10.77.{}.{}", kvm, i + 1));
        nlohmann::json body = {{"NetName", nic(kvm)},
                               {"MacAddr", fmt::format("52:54:00:00:77:{:02x}", kvm)},
                               {"IpAddr", ips},
                               {"DPID", 2}};
        return api("POST", "/network/flow/add", body.dump());
    }
    nlohmann::json delFlows(int kvm) {
        return api("POST", "/network/flow/del", fmt::format(R"({{"dpid":2,"kvmid":{}}})", kvm));
    }

    // The records of one cookie, counted per switch, table and priority.
    EntryCounts recordCounts(uint64_t cookie) {
        EntryCounts counts;
        const std::string rows =
            Out("sqlite3 -separator ' ' '" + gBed->dbFile +
                "' 'SELECT dpid, table_id, priority FROM flow_records WHERE cookie = " + std::to_string(cookie) + "'");
        std::istringstream in(rows);
        uint64_t dpid;
        int table, priority;
        while (in >> dpid >> table >> priority) ++counts[{dpid, table, priority}];
        return counts;
    }
    // The entries of one cookie in both switches, read from the switches
    // themselves (the controller may be down).
    EntryCounts switchCounts(uint64_t cookie) {
        EntryCounts counts;
        const std::string hex = fmt::format("cookie={:#x},", cookie);
        for (auto [dpid, bridge] : {std::pair<uint64_t, const char*>{1, "Flow-Out"}, {2, "Ovs-Br"}}) {
            std::istringstream in(Out(std::string("ovs-ofctl -O OpenFlow13 dump-flows ") + bridge));
            std::string line;
            static const std::regex table("table=(\\d+)"), priority("priority=(\\d+)");
            while (std::getline(in, line)) {
                if (line.find(hex) == std::string::npos) continue;
                std::smatch t, p;
                const int tableId = std::regex_search(line, t, table) ? std::stoi(t[1]) : 0;
                const int prio = std::regex_search(line, p, priority) ? std::stoi(p[1]) : 32768;
                ++counts[{dpid, tableId, prio}];
            }
        }
        return counts;
    }
    static std::string show(const EntryCounts& c) {
        std::string s;
        for (const auto& [k, n] : c)
            s += fmt::format("({},{},{})x{} ", std::get<0>(k), std::get<1>(k), std::get<2>(k), n);
        return s.empty() ? "none" : s;
    }
    // Database and switches agree on guest `kvm` (or on the base entries for
    // 0); returns how many entries there are.
    int expectRecordsMatchSwitches(int kvm) {
        const uint64_t cookie = kCookieBase | static_cast<uint64_t>(kvm);
        const EntryCounts db = recordCounts(cookie), sw = switchCounts(cookie);
        EXPECT_EQ(show(db), show(sw)) << "guest " << kvm << ": records (left) against switch entries (right)";
        int n = 0;
        for (const auto& [k, c] : db) n += c;
        return n;
    }

    void ctl(const std::string& action, const std::string& companion) {
        ASSERT_EQ(std::system((std::string(VANTREL_SOURCE_DIR) + "/tests/support/companion_ctl.sh " + action + " '" +
                               bed().dir() + "' " + companion)
                                  .c_str()),
                  0)
            << action << " " << companion;
    }

    // Starts a task and returns its final record, or null when it does not
    // end within `limit`.
    nlohmann::json runTask(const std::string& method, const std::string& path, const std::string& body,
                           std::chrono::seconds limit) {
        auto reply = api(method, path, body);
        if (!ok(reply)) return reply;
        const std::string id = reply["data"]["taskid"];
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto t = api("GET", "/TaskStatus/" + id);
            if (!ok(t)) return t;
            const std::string status = t["data"]["task"]["status"];
            if (status == "SUCCESS" || status == "FAILED") return t["data"]["task"];
            std::this_thread::sleep_for(200ms);
        }
        return nullptr;
    }
};

// Guest flows are added and removed in a loop while the controller dies.
// Calls during the outage fail with the controller's address in the error
// (a removal too: the entries are still in the switch, so their records
// stay), the agent keeps serving, and once the controller is back the next
// calls succeed and records and switches agree.
TEST_F(Faults, ControllerCrashAndReturn) {
    const std::vector<int> guests = {71, 72, 73};
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::thread churn([&] {
        while (!stop) {
            for (int kvm : guests) {
                addFlows(kvm, 2);
                delFlows(kvm);
                ++calls;
            }
        }
    });
    while (calls < 3) std::this_thread::sleep_for(50ms);
    // Leave entries in the switches, then crash the controller under load.
    ASSERT_TRUE(ok(addFlows(73, 3)));
    ctl("kill", "controller");
    const int during = calls;

    const std::string url = bed().env("SDN_CONTROLLER_URL");
    auto r = addFlows(71);
    EXPECT_EQ(r.value("code", 0), 400) << r.dump();
    EXPECT_NE(r.dump().find(url), std::string::npos) << r.dump();
    r = delFlows(72);
    EXPECT_EQ(r.value("code", 0), 400) << r.dump();
    EXPECT_NE(r.dump().find(url), std::string::npos) << r.dump();
    expectServing();
    EXPECT_EQ(api("GET", "/TaskStatus/0000")["data"], "未找到该任务信息: 0000");

    ctl("start", "controller");
    stop = true;
    churn.join();
    EXPECT_GT(calls, during) << "requests kept being answered during the outage";
    EXPECT_TRUE(gBed->agent && !gBed->agent->Exited(0ms));

    // The guest whose removal failed during the outage: its records still
    // match the entries left in the switch, and a removal now clears both.
    for (int kvm : guests) expectRecordsMatchSwitches(kvm);
    for (int kvm : guests) {
        r = addFlows(kvm, 2);
        EXPECT_TRUE(ok(r)) << r.dump();
        EXPECT_EQ(expectRecordsMatchSwitches(kvm), 10);
        r = delFlows(kvm);
        EXPECT_TRUE(ok(r)) << r.dump();
        EXPECT_EQ(expectRecordsMatchSwitches(kvm), 0);
    }
}

// The database's file system is full: a flow installation fails with the
// database's error and leaves no entry in the switch without its record;
// once space is free again the same request succeeds.
TEST_F(Faults, DatabaseFileSystemFull) {
    const std::string filler = gBed->dbMount + "/filler";
    {
        std::ofstream f(filler, std::ios::binary);
        const std::string block(64 * 1024, 'x');
        while (f.write(block.data(), static_cast<std::streamsize>(block.size())) && f.flush()) {}
    }
    auto r = addFlows(75, 3);
    EXPECT_EQ(r.value("code", 0), 400) << r.dump();
    EXPECT_NE(r.dump().find("full"), std::string::npos) << r.dump();
    expectServing();
    std::filesystem::remove(filler);
    EXPECT_EQ(expectRecordsMatchSwitches(75), 0);

    r = addFlows(75, 3);
    EXPECT_TRUE(ok(r)) << r.dump();
    EXPECT_EQ(expectRecordsMatchSwitches(75), 13);
    EXPECT_TRUE(ok(delFlows(75)));
    EXPECT_EQ(expectRecordsMatchSwitches(75), 0);
}

// The time-series server dies: the retention route fails with the
// connection error, other routes are served; when it is back the same
// route succeeds on a new connection.
TEST_F(Faults, TimeSeriesServerCrashAndReturn) {
    const std::string body = R"({"bucket_name":"VmStatus","days":7})";
    ASSERT_TRUE(ok(api("PUT", "/vm/Retention", body)));
    ctl("kill", "influx");
    auto r = api("PUT", "/vm/Retention", body);
    EXPECT_EQ(r.value("code", 0), 400) << r.dump();
    EXPECT_NE(r.dump().find("VmStatus"), std::string::npos) << r.dump();
    expectServing();

    ctl("start", "influx");
    // The stand-in keeps its buckets in memory only; a real server still
    // has them after a restart, so put them back before asking again.
    const int port = std::atoi(bed().env("INFLUX_URL").substr(bed().env("INFLUX_URL").rfind(':') + 1).c_str());
    const std::map<std::string, std::string> auth = {{"Authorization", "Token " + bed().env("INFLUX_TOKEN")},
                                                     {"Content-Type", "application/json"}};
    auto orgs = nlohmann::json::parse(Http("GET", port, "/api/v2/orgs?org=ZYN", auth).body, nullptr, false);
    ASSERT_TRUE(orgs.is_object() && orgs["orgs"].size() == 1) << orgs.dump();
    for (const char* bucket : {"NodeStatus", "VmStatus"}) {
        nlohmann::json b = {
            {"orgID", orgs["orgs"][0]["id"]}, {"name", bucket}, {"retentionRules", nlohmann::json::array()}};
        ASSERT_EQ(Http("POST", port, "/api/v2/buckets", auth, b.dump()).status, 201);
    }
    r = api("PUT", "/vm/Retention", body);
    EXPECT_TRUE(ok(r)) << r.dump();
}

// libvirtd dies: inventory replies and power tasks fail with the
// connection error (the tasks end, none stays RUNNING) while other routes
// are served; the first inventory request after the daemon is back
// succeeds on a new connection.
TEST_F(Faults, LibvirtdCrashAndReturn) {
    const std::string uri = gBed->LibvirtUri();
    ASSERT_EQ(Sh("virsh -c '" + uri +
                 "' define /dev/stdin <<'EOF'\n"
                 "<domain type='qemu'><name>kvm79</name><memory unit='MiB'>64</memory><vcpu>1</vcpu>"
                 "<os><type arch='x86_64' machine='pc'>hvm</type></os></domain>\nEOF"),
              0);
    auto r = api("GET", "/vm/VmInfo");
    ASSERT_TRUE(ok(r)) << r.dump();
    EXPECT_NE(r.dump().find("kvm79"), std::string::npos) << r.dump();

    ASSERT_EQ(
        std::system(("'" + FaultBed::helper("private_libvirtd.sh") + "' kill '" + gBed->libvirtDir + "'").c_str()), 0);
    r = api("GET", "/vm/VmInfo");
    EXPECT_EQ(r.value("code", 0), 400) << r.dump();
    EXPECT_FALSE(r.value("data", "").empty()) << r.dump();
    auto t = runTask("POST", "/vm/Actions", R"({"KvmNameList":["kvm79"],"Actions":"start"})", 120s);
    ASSERT_TRUE(t.is_object()) << "the power task did not end";
    EXPECT_EQ(t["status"], "FAILED") << t.dump();
    expectServing();

    ASSERT_EQ(
        std::system(("'" + FaultBed::helper("private_libvirtd.sh") + "' start '" + gBed->libvirtDir + "'").c_str()), 0);
    r = api("GET", "/vm/VmInfo");
    EXPECT_TRUE(ok(r)) << r.dump();
    EXPECT_NE(r.dump().find("kvm79"), std::string::npos) << r.dump();
    EXPECT_EQ(Sh("virsh -c '" + uri + "' undefine kvm79"), 0);
}

// The Ceph monitor dies: a Ceph disk task ends FAILED within the tool
// time-out instead of staying RUNNING; once the monitor is back the next
// task succeeds.
TEST_F(Faults, CephMonitorCrashAndReturn) {
    const std::string image = "rbd/fault" + std::to_string(::getpid());
    const std::string body =
        nlohmann::json{{"DataDisks", {{{"StorageKind", "Ceph"}, {"Path", image}, {"SizeGB", 1}}}}}.dump();
    ctl("kill", "ceph-mon");
    std::atomic<bool> done{false};
    std::thread health([&] {
        while (!done) {
            expectServing();
            std::this_thread::sleep_for(500ms);
        }
    });
    auto t = runTask("POST", "/CreateCephDataDisk", body, 120s);
    done = true;
    health.join();
    ASSERT_TRUE(t.is_object()) << "the task did not end";
    EXPECT_EQ(t["status"], "FAILED") << t.dump();
    EXPECT_FALSE(t.value("error_msg", "").empty()) << t.dump();

    ctl("start", "ceph-mon");
    t = runTask("POST", "/CreateCephDataDisk", body, 120s);
    EXPECT_EQ(t["status"], "SUCCESS") << t.dump();
    t = runTask("DELETE", "/DelCephDataDisk", body, 120s);
    EXPECT_EQ(t["status"], "SUCCESS") << t.dump();
}

// SIGTERM while a flow installation of 210 posts (94 distinct entries) runs: the request is
// let finish within the grace period, so every entry in the switch has its
// record; a new agent on the same database re-installs the base pipelines
// without duplicating their records and removes the guest's flows.
TEST_F(Faults, SigtermDuringFlowInstallation) {
    nlohmann::json reply;
    std::thread install([&] { reply = addFlows(76, 30); });
    const uint64_t cookie = kCookieBase | 76;
    for (int i = 0; i < 400 && recordCounts(cookie).empty(); ++i) std::this_thread::sleep_for(10ms);
    gBed->agent->Signal(SIGTERM);
    install.join();
    ASSERT_TRUE(gBed->agent->Exited(30s));
    const std::string log = gBed->agent->Log();
    EXPECT_NE(log.find("收到关闭信号"), std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_EQ(gBed->agent->ExitCode(), 0);
    EXPECT_TRUE(ok(reply)) << reply.dump();
    EXPECT_EQ(expectRecordsMatchSwitches(76), 94);

    gBed->StartAgent();
    ASSERT_TRUE(gBed->ready) << gBed->agent->Log();
    expectRecordsMatchSwitches(0);
    EXPECT_TRUE(ok(delFlows(76)));
    EXPECT_EQ(expectRecordsMatchSwitches(76), 0);
}

// SIGTERM while a guest with four NICs is being created, once the first
// NIC's entries are in: the agent ends without waiting for the task, but not
// inside a NIC's post-and-record step, so records and switches agree. The
// new agent does not know the task (nothing stays RUNNING), and deleting
// the half-made guest removes its flows, disks, seed and definition.
TEST_F(Faults, SigtermDuringCreation) {
    const std::string tmpl = gBed->guestDir + "/template.qcow2";
    ASSERT_EQ(Sh("qemu-img create -q -f qcow2 '" + tmpl + "' 64M && chmod 0644 '" + tmpl + "'"), 0);
    const int vncPort = [] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return static_cast<int>(ntohs(a.sin_port));
    }();
    nlohmann::json nics = nlohmann::json::object();
    for (int n = 0; n < 4; ++n) {
        nlohmann::json ips = nlohmann::json::array();
        for (int i = 1; i <= 30; ++i) ips.push_back(fmt::format("10.78.{}.{}/24", n, i));
        nics[fmt::format("eth{}", n)] = {{"Mac", fmt::format("52:54:00:00:78:{:02x}", n)},
                                         {"Bridge", "Ovs-Br"},
                                         {"Dpid", 2},
                                         {"IpList", {{{"IPs", ips}, {"Gateway", fmt::format("10.78.{}.254", n)}}}},
                                         {"Vlan", 233}};
    }
    const std::string name = "kvm78";
    const nlohmann::json body = {{"BaseInfo", {{"Name", name}, {"Cpu", 1}, {"Memory_mb", 128}}},
                                 {"DiskInfo",
                                  {{"SystemDisk",
                                    {{"StorageKind", "Local"},
                                     {"Path", gBed->guestDir + "/" + name + "/" + name + ".qcow2"},
                                     {"SizeGB", 1},
                                     {"BackingFile", tmpl},
                                     {"IsLinkedClone", true}}},
                                   {"DataDisks", nlohmann::json::array()}}},
                                 {"NetworkConfig", {{"DefGw", "10.78.0.254"}, {"Interfaces", nics}}},
                                 {"HostName", "fault78"},
                                 {"NetworkKind", "ovs"},
                                 {"VncConfig", {{"vncport", vncPort}, {"vncpasswd", "fault78"}}},
                                 {"Password", "fault-secret"},
                                 {"SshPort", 22}};
    auto r = api("POST", "/vm/CreateVm", body.dump());
    ASSERT_TRUE(ok(r)) << r.dump();
    const std::string id = r["data"]["taskid"];

    const uint64_t cookie = kCookieBase | 78;
    nlohmann::json task;
    for (int i = 0; i < 1200 && recordCounts(cookie).empty(); ++i) {
        task = api("GET", "/TaskStatus/" + id);
        if (task["data"]["task"].value("status", "") == "FAILED") break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(recordCounts(cookie).empty()) << task.dump() << gBed->agent->Log();
    gBed->agent->Signal(SIGTERM);
    ASSERT_TRUE(gBed->agent->Exited(30s));
    EXPECT_EQ(gBed->agent->ExitCode(), 0);
    const int entries = expectRecordsMatchSwitches(78);
    EXPECT_EQ(entries % 94, 0) << "whole NICs only";

    gBed->StartAgent();
    ASSERT_TRUE(gBed->ready) << gBed->agent->Log();
    EXPECT_EQ(api("GET", "/TaskStatus/" + id)["data"], "未找到该任务信息: " + id);

    auto t = runTask("DELETE", "/vm/BatchDelVm", R"({"dpid":[2],"vm_name":"kvm78"})", 120s);
    ASSERT_TRUE(t.is_object()) << "the deletion did not end";
    EXPECT_EQ(t["status"], "SUCCESS") << t.dump();
    EXPECT_EQ(expectRecordsMatchSwitches(78), 0);
    EXPECT_FALSE(std::filesystem::exists(gBed->guestDir + "/" + name));
    EXPECT_EQ(Out("virsh -c '" + gBed->LibvirtUri() + "' list --all --name | grep -c kvm78"), "0\n");
}

}  // namespace
}  // namespace vantrel
