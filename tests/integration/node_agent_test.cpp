// The host routes and the node collector of the running agent: points in
// the time-series stand-in, the NIC inventory against the bed's switch, a
// Ceph pool on the bed's cluster, and the self-upgrade of an agent run from
// the bed's upgrade directory.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "../support/loopback_server.h"
#include "../support/shell.h"
#include "../support/tar_builder.h"
#include "utils/influx/client.h"

namespace vantrel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using test::AgentProcess;
using test::Http;
using test::Out;
using test::Sh;
using test::Testbed;
namespace fs = std::filesystem;


// The bed's settings with `extra` appended, in a file of their own.
std::string configWith(const Testbed& bed, const std::string& extra) {
    // The name is fixed, so a second call for the same bed overwrites the first file.
    const std::string path = bed.dir() + "/vantrel-node.toml";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // an agent reads it. TOML forbids defining a table twice, so `extra` must not open one the
    // bed's settings already have.
    std::ofstream(path) << test::TempDir::read(bed.env("VANTREL_CONFIG")) << "\n" << extra << "\n";
    return path;
}

// Takes the full path, /api/v1 included. A body that is not JSON comes back as a discarded value
// instead of a parse exception.
Json get(const Testbed& bed, const std::string& path) {
    auto r = Http("GET", bed.port(), path, {{"X-API-Key", bed.env("API_KEY")}});
    return Json::parse(r.body, nullptr, false);
}

// One field of one point. Flux returns a record per field, so a reading with six fields becomes
// six rows sharing the same time.
struct NodeRow {
    std::string field, nodeId;
    influx::FieldValue value;
    influx::Timestamp time;
};

std::vector<NodeRow> nodePoints(const Testbed& bed) {
    std::vector<NodeRow> rows;
    auto client = influx::Client::Create(bed.env("INFLUX_URL"), bed.env("INFLUX_TOKEN"));
    // No client gives an empty list, the same as no points, which lets a polling caller simply try
    // again.
    if (!client) return rows;
    auto st = (*client)->Query(
        "ZYN", R"(from(bucket: "NodeStatus") |> range(start: -1h) |> filter(fn: (r) => r._measurement == "node_performance"))",
        [&](const influx::FluxRecord& r) {
            auto v = r.FieldValueOf();
            auto t = r.Time();
            // Records without a value or a time are left out, so each row can be grouped by its
            // timestamp.
            if (v && t) rows.push_back({r.Field(), r.Text("node_id"), *v, *t});
            return Status{};
        });
    EXPECT_TRUE(st) << st.error().text();
    return rows;
}

TEST(NodeAgent, CollectorWritesEveryReadingButTheFirst) {
    Testbed bed("none");
    ASSERT_TRUE(bed.ok());
    // Taken before the agent starts, as the lower bound for every point's time.
    const auto before = std::chrono::system_clock::now();
    AgentProcess agent(configWith(bed, "[metrics]\nnode_interval = 1"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();

    std::vector<NodeRow> rows;
    // Twelve rows are two readings of six fields each. With a one-second interval they should
    // arrive well within the 300 rounds of 100 ms.
    for (int i = 0; i < 300 && rows.size() < 12; ++i) {
        std::this_thread::sleep_for(100ms);
        rows = nodePoints(bed);
    }
    agent.Signal(SIGTERM);
    ASSERT_TRUE(agent.Exited(15s));
    EXPECT_EQ(agent.ExitCode(), 0);
    // Read again after the agent has exited: the set no longer grows, so it can be compared with
    // the count in the finished log.
    rows = nodePoints(bed);
    ASSERT_GE(rows.size(), 12u) << agent.Log();

    const std::set<std::string> want = {"cpu_usage",      "load_1",         "mem_usage",
                                        "disk_usage",     "net_rx_rate_mb", "net_tx_rate_mb"};
    // Grouping by timestamp puts the rows back together into points, so a point that lacks a field
    // or has an extra one is noticed.
    std::map<influx::Timestamp, std::set<std::string>> byTime;
    for (const auto& r : rows) {
        EXPECT_EQ(r.nodeId, "Vantrel-Node-01");
        EXPECT_TRUE(std::holds_alternative<double>(r.value)) << r.field;
        EXPECT_GE(r.time, before);
        byTime[r.time].insert(r.field);
    }
    for (const auto& [t, fields] : byTime) EXPECT_EQ(fields, want);
    // Every point is one reading the log reports as written; the reading
    // taken at start-up only set the baseline.
    const std::string log = agent.Log();
    size_t written = 0;
    // Stepping one byte past each hit makes the next search find the following message rather than
    // the same one.
    for (size_t p = 0; (p = log.find("[监控采集] 已完成本轮抓取，获取并入库宿主机数据", p)) != std::string::npos; ++p)
        ++written;
    EXPECT_EQ(byTime.size(), written) << log;
    for (const char* line : {"节点性能监控后台守护进程已启动 (10分钟/次)...", "=> [系统服务]节点性能监控后台守护进程已停止"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // Positions in the log stand for order in time. Had the guest collector's line been missing,
    // find would return npos, the largest value, and the comparison would fail.
    EXPECT_LT(log.find("虚拟机网络流量后台监控调度进程已停止"), log.find("节点性能监控后台守护进程已停止"))
        << "the node collector stops after the guest collectors";
}

TEST(NodeAgent, StopBeforeTheFirstTickWritesNothing) {
    Testbed bed("none");
    ASSERT_TRUE(bed.ok());
    // Uses the bed's settings unchanged, without the one-second interval of the test above, so the
    // agent is stopped before a first tick.
    AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();
    // The live route meanwhile: all keys, figures in range.
    auto j = get(bed, "/api/v1/node/metrics");
    ASSERT_EQ(j["code"], 200) << j.dump();
    const auto& info = j["data"]["info"];
    EXPECT_EQ(info.size(), 16u) << info.dump();
    EXPECT_EQ(info["node_id"], "Vantrel-Node-01");
    EXPECT_GT(info["mem_total_gb"].get<double>(), 0);
    EXPECT_GT(info["sys_disk_total_gb"].get<double>(), 0);
    agent.Signal(SIGTERM);
    ASSERT_TRUE(agent.Exited(15s));
    EXPECT_TRUE(nodePoints(bed).empty());
}

// --- the NIC inventory against the bed's switch -------------------------------------

// Undoes the test's links and bridge.
struct Undo {
    // Each command is added right after the step it reverses has succeeded, so an assertion that
    // ends the test early undoes just what exists.
    std::vector<std::string> cmds;
    ~Undo() {
        // Last in, first out: the links are deleted before the bridge that one of them is a port
        // of.
        for (auto it = cmds.rbegin(); it != cmds.rend(); ++it) Sh(*it);
    }
};

Json ipLink(const std::string& dev) {
    // `ip -j` prints an array even for one device. For a missing device there is no usable array,
    // and the result is a null Json.
    auto j = Json::parse(Out("ip -j link show dev " + dev), nullptr, false);
    return j.is_array() && !j.empty() ? j[0] : Json();
}

TEST(NodeAgent, NicsWithTheirSwitchAttachment) {
    Testbed bed("ovs");
    ASSERT_TRUE(bed.ok());
    // At most five digits, which keeps names such as "br-t" plus the id at nine characters, within
    // the kernel's limit of 15.
    const std::string id = std::to_string(::getpid() % 100000);
    const std::string br = "br-t" + id, a = "vta" + id, b = "vtb" + id, down = "vtd" + id, downPeer = "vte" + id,
                      guestTap = "kvm" + id, ovsLike = "ovst" + id;
    // The variable is set per command, and the timeout turns a switch that does not answer into a
    // failure instead of a hang.
    const std::string ovs = "OVS_RUNDIR='" + bed.env("OVS_RUNDIR") + "' ovs-vsctl --timeout=10 ";
    // Declared after the bed and before the agent, so at the end the agent stops first, then the
    // links and the bridge go while the bed's switch is still there.
    Undo undo;
    // The netdev datapath runs in user space and needs no Open vSwitch kernel module.
    ASSERT_EQ(Sh(ovs + "add-br " + br + " -- set bridge " + br + " datapath_type=netdev"), 0);
    undo.cmds.push_back(ovs + "--if-exists del-br " + br);
    ASSERT_EQ(Sh("ip link add " + a + " type veth peer name " + b), 0);
    // Deleting one end of a veth pair removes the other, so b needs no command of its own.
    undo.cmds.push_back("ip link del " + a);
    // b gets two addresses and stays off the bridge, while a becomes a port without an address.
    // Together they cover both attachment cases and the address list.
    ASSERT_EQ(Sh("ip link set " + a + " up && ip link set " + b + " up && ip addr add 127.77.0.1/32 dev " + b +
                 " && ip addr add 127.77.0.2/32 dev " + b),
              0);
    ASSERT_EQ(Sh(ovs + "add-port " + br + " " + a), 0);
    // Pairs of virtual links (the kernel here has no dummy links): one left
    // down, and a guest-tap-like name joined to a switch-device-like one.
    for (const auto& [one, two] : {std::pair{down, downPeer}, std::pair{guestTap, ovsLike}}) {
        ASSERT_EQ(Sh("ip link add " + one + " type veth peer name " + two), 0) << one;
        undo.cmds.push_back("ip link del " + one);
    }
    ASSERT_EQ(Sh("ip link set " + guestTap + " up"), 0);

    AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();
    auto j = get(bed, "/api/v1/node/nics");
    ASSERT_EQ(j["code"], 200) << j.dump();
    std::map<std::string, Json> byName;
    for (const auto& n : j["data"]["info"]) byName[n["name"]] = n;
    for (const auto& n : byName) {
        EXPECT_NE(n.first, "lo");
        EXPECT_FALSE(n.first.starts_with("kvm")) << n.first;
        // The prefix also covers the switch's own devices, such as ovs-netdev, besides the test's
        // ovst link.
        EXPECT_FALSE(n.first.starts_with("ovs")) << n.first;
        for (const auto& ip : n.second["ip_addresses"])
            EXPECT_EQ(ip.get<std::string>().find(':'), std::string::npos) << "no IPv6: " << n.second.dump();
    }
    // Checked first because operator[] on the map would add a null entry for a missing NIC, and
    // the comparisons below would then report confusing values.
    ASSERT_TRUE(byName.count(a) && byName.count(b) && byName.count(br) && byName.count(down)) << j.dump();
    EXPECT_EQ(byName[a]["type"], "PhyNet");
    EXPECT_EQ(byName[a]["attached_to"], br);
    EXPECT_EQ(byName[br]["type"], "Bridge");
    EXPECT_EQ(byName[br]["attached_to"], "");
    EXPECT_EQ(byName[b]["type"], "PhyNet");
    EXPECT_EQ(byName[b]["attached_to"], "");
    // JSON arrays compare in order, so the addresses must come in the order they were added.
    EXPECT_EQ(byName[b]["ip_addresses"], Json::array({"127.77.0.1", "127.77.0.2"}));
    EXPECT_EQ(byName[b]["flags"], "up");
    EXPECT_EQ(byName[down]["flags"], "down");
    EXPECT_EQ(byName[down]["ip_addresses"], Json::array());
    for (const auto& dev : {a, b, down}) {
        // The kernel picks the MAC addresses of the links, so the expected values are read back
        // from `ip` rather than written down.
        auto link = ipLink(dev);
        EXPECT_EQ(byName[dev]["mac_address"], link["address"]) << dev;
        EXPECT_EQ(byName[dev]["mtu"], link["mtu"]) << dev;
    }
}

// --- a Ceph pool and the cluster's health -------------------------------------------

TEST(NodeAgent, CephPoolAndHealth) {
    Testbed bed("ceph");
    ASSERT_TRUE(bed.ok());
    const std::string ceph = "CEPH_CONF='" + bed.env("CEPH_CONF") + "' ";
    AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();

    const std::string obj = bed.dir() + "/obj";
    // 64 MiB is 0.0625 GB, which cut to two decimals is 0.06: 67108864 * 100 / 2^30 is 6 in
    // integer division, then divided by 100. The lower bound for UsedGB further down comes from
    // this.
    ASSERT_EQ(Sh("head -c 67108864 /dev/urandom > '" + obj + "'"), 0);
    ASSERT_EQ(Sh(ceph + "rados -p rbd put node-test-obj '" + obj + "'"), 0);
    // The agent's figures agree with `ceph df` (cut to two decimals).
    auto cut = [](uint64_t b) { return static_cast<double>((b / (1ull << 30)) * 100 + (b % (1ull << 30)) * 100 / (1ull << 30)) / 100; };
    Json info, df;
    // Pool statistics trail the write, and the two figures are taken at slightly different
    // moments, so both are fetched anew each round until they agree.
    for (int i = 0; i < 30; ++i) {
        df = Json::parse(Out(ceph + "ceph df --format json 2>/dev/null"), nullptr, false);
        info = get(bed, "/api/v1/node/cephinfo?pool=rbd");
        if (info["code"] == 200 && !df.is_discarded()) {
            uint64_t stored = 0, avail = 0;
            for (const auto& p : df["pools"])
                if (p["name"] == "rbd") {
                    stored = p["stats"]["stored"].get<uint64_t>();
                    // Where the cluster reports no stored figure, bytes_used takes its place.
                    if (stored == 0) stored = p["stats"]["bytes_used"].get<uint64_t>();
                    avail = p["stats"]["max_avail"].get<uint64_t>();
                }
            // The first condition waits until the object is counted; without it, two matching
            // figures from before the write would end the loop.
            if (stored >= (64ull << 20) && info["data"]["info"]["UsedGB"] == cut(stored) &&
                info["data"]["info"]["MaxAvailGB"] == cut(avail))
                break;
        }
        std::this_thread::sleep_for(1s);
    }
    ASSERT_EQ(info["code"], 200) << info.dump();
    EXPECT_GE(info["data"]["info"]["UsedGB"].get<double>(), 0.06) << info.dump() << "\n" << df.dump();

    // The bed's monitor may sit on a fuller disk than a real one: its
    // low-space warning would keep the cluster from HEALTH_OK.
    ASSERT_EQ(Sh(ceph + "ceph config set mon mon_data_avail_warn 1"), 0);
    // The noout flag is a handy way to raise a warning: it puts the cluster into HEALTH_WARN
    // without touching any data and can be taken back.
    ASSERT_EQ(Sh(ceph + "ceph osd set noout"), 0);
    Json warn;
    for (int i = 0; i < 30; ++i) {
        warn = get(bed, "/api/v1/node/cephinfo?pool=rbd");
        if (warn["data"]["info"]["Cluster_Health"]["Status"] == "HEALTH_WARN") break;
        std::this_thread::sleep_for(1s);
    }
    const auto& health = warn["data"]["info"]["Cluster_Health"];
    EXPECT_EQ(health["Status"], "HEALTH_WARN") << warn.dump();
    bool seen = false;
    // Other warnings may be listed beside this one, so the reasons are searched instead of
    // compared as a whole. Each has the form "[CODE]: summary".
    for (const auto& r : health["Reasons"]) seen |= r == "[OSDMAP_FLAGS]: noout flag(s) set";
    EXPECT_TRUE(seen) << warn.dump();
    ASSERT_EQ(Sh(ceph + "ceph osd unset noout"), 0);
    Json ok;
    for (int i = 0; i < 60; ++i) {
        ok = get(bed, "/api/v1/node/cephinfo?pool=rbd");
        if (ok["data"]["info"]["Cluster_Health"]["Status"] == "HEALTH_OK") break;
        std::this_thread::sleep_for(1s);
    }
    // Without warnings Reasons is null, not an empty array. The keys appear in alphabetical order
    // because the reply was parsed and dumped again.
    EXPECT_EQ(ok["data"]["info"]["Cluster_Health"].dump(), R"({"Reasons":null,"Status":"HEALTH_OK"})") << ok.dump();

    EXPECT_EQ(get(bed, "/api/v1/node/cephinfo?pool=nope").dump(),
              R"({"code":400,"data":"未找到存储池:[nope]","msg":"error"})");
    // An empty pool name has its own message, apart from the one for a pool that does not exist.
    EXPECT_EQ(get(bed, "/api/v1/node/cephinfo?pool=").dump(), R"({"code":400,"data":"存储池名称不能为空","msg":"error"})");
    Sh(ceph + "rados -p rbd rm node-test-obj");
}

// --- the self-upgrade of an agent run from the upgrade directory --------------------

TEST(NodeAgent, UpgradeReplacesTheRunningExecutableThenRestarts) {
    Testbed bed("none");
    ASSERT_TRUE(bed.ok());
    const std::string dir = bed.env("UPGRADE_DIR");
    const std::string exe = dir + "/vantrel-server";
    fs::copy_file(VANTREL_SERVER_BIN, exe);
    ::chmod(exe.c_str(), 0755);
    const std::string installed = test::TempDir::read(exe);
    // The last argument makes the agent run from the copy in the upgrade directory, so the file
    // being replaced is its own executable.
    AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log", test::AgentEnv::Inherited, exe);
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();

    // A short script is enough as the new version: it only has to differ from the installed
    // binary, as the test compares bytes.
    const std::string next = "#!/bin/sh\n# the next version\nexit 0\n";
    const std::string archive = test::BuildTar({{"vantrel-server", next}});
    // Only /v2.tar.gz exists on this server. Any other path answers 404, which gives the failed
    // download below.
    test::LoopbackServer server([&](const test::LoopbackServer::Request& r) {
        if (r.path == "/v2.tar.gz") return test::LoopbackReply(200, archive);
        return test::LoopbackReply(404, "not found");
    });
    const std::map<std::string, std::string> key = {{"X-API-Key", bed.env("API_KEY")}};
    auto body = [&](const std::string& path, const std::string& md5) {
        return Json{{"download_url", server.url() + path}, {"md5", md5}}.dump();
    };

    // A refusal answers with its text and changes nothing.
    auto r = Http("POST", bed.port(), "/api/v1/node/NodeUpgrade", key, body("/v3.tar.gz", test::Md5Hex(archive)));
    EXPECT_EQ(r.body, R"({"code":400,"msg":"error","data":"下载失败，HTTP 状态码: 404"})");
    // A request without download_url is refused as well; only the code is checked, not the
    // wording.
    r = Http("POST", bed.port(), "/api/v1/node/NodeUpgrade", key, R"({"md5":"x"})");
    EXPECT_NE(r.body.find(R"("code":400)"), std::string::npos) << r.body;
    EXPECT_EQ(test::TempDir::read(exe), installed);

    r = Http("POST", bed.port(), "/api/v1/node/NodeUpgrade", key, body("/v2.tar.gz", test::Md5Hex(archive)));
    // Taken directly after the reply, in seconds since the epoch, to be compared with the time in
    // the restart log.
    const double replied = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_EQ(r.body, R"({"code":200,"msg":"success","data":{}})");
    EXPECT_EQ(test::TempDir::read(exe), next);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
    // The archive and anything unpacked on the way must be gone, leaving only the new executable.
    EXPECT_EQ(left, std::set<std::string>{"vantrel-server"});
    // The running process keeps its old image: its executable is the
    // replaced file.
    const std::string running = fs::read_symlink("/proc/" + std::to_string(agent.Pid()) + "/exe").string();
    // Linux adds " (deleted)" to this link once the file a process was started from has been
    // unlinked. That shows a new file was put in its place, rather than the old one being written
    // over.
    EXPECT_EQ(running, exe + " (deleted)");

    std::string restarts;
    // The restart follows the reply with a delay, so the log is polled for up to 300 rounds of 20
    // ms, about six seconds.
    for (int i = 0; i < 300 && restarts.empty(); ++i) {
        std::this_thread::sleep_for(20ms);
        restarts = test::TempDir::read(bed.env("UPGRADE_RESTART_LOG"));
    }
    ASSERT_FALSE(restarts.empty()) << agent.Log();
    // One line per restart: the upgrade must trigger exactly one.
    EXPECT_EQ(std::count(restarts.begin(), restarts.end(), '\n'), 1);
    EXPECT_GT(std::stod(restarts), replied) << "the restart comes after the reply";
    const std::string log = agent.Log();
    EXPECT_NE(log.find(">>> 正在拉起 Systemd 执行自重启指令..."), std::string::npos) << log;
    EXPECT_EQ(log.find("❌ 触发 restart 失败"), std::string::npos) << log;
    // The restart child was reaped: no zombie of the agent's.
    EXPECT_EQ(Out("ps -o stat= --ppid " + std::to_string(agent.Pid()) + " | grep -c Z"), "0\n");
    // The old process is still running after the requested restart, so the test has to stop it
    // itself.
    agent.Signal(SIGTERM);
    EXPECT_TRUE(agent.Exited(15s));
}

}  // namespace
}  // namespace vantrel
