// Guest deletion with the real companions.
//
// TimeSeries: the deletion workflow (on libvirt's test driver) against the
// test bed's time-series stand-in: exactly the deleted guest's points go,
// from both buckets, also for a name holding a double quote.
//
// RealGuest: a small guest on the real hypervisor (qemu:///system, TCG) with
// a local qcow2 disk, a seed ISO and a NIC on Ovs-Br whose flows the agent
// installed, deleted through the agent's HTTP API: afterwards no file,
// flow, flow record, domain or time-series point of the guest is left.
//
// SnapshottedGuest: guests made by the agent's /vm/CreateVm (a linked clone
// of the bed's template, a data disk, the seed folder), given snapshots,
// rollbacks and snapshot deletions through the API, running or shut off,
// with a local or an RBD data disk, then deleted through the API: nothing
// of the guest is left in its directory or the cluster, except a layer
// another guest still reads, which the task names.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "../support/guest_exec.h"
#include "../support/ports.h"
#include "../support/service_parts.h"
#include "../support/temp_dir.h"
#include "core/process.h"
#include "model/flow.h"
#include "service/vm_service.h"
#include "utils/db/init.h"
#include "utils/influx/client.h"
#include "utils/influx/escape.h"
#include "utils/influx/point.h"
#include "utils/libvirt/connection.h"
#include "utils/libvirt/lookup.h"
#include "utils/network/flow_records.h"
#include "utils/vmxml/domain_ops.h"
#include "utils/vmxml/domain_xml.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono;
using namespace std::chrono_literals;

int PortOf(const std::string& url) { return std::atoi(url.substr(url.rfind(':') + 1).c_str()); }

// The kvm_name tags of every point of a bucket of the test bed's stand-in;
// with `only`, of the points of those guests (a running agent also writes
// points of guests other tests keep on the shared hypervisor).
std::multiset<std::string> GuestsIn(const test::Testbed& bed, const std::string& bucket,
                                    const std::set<std::string>& only = {}) {
    auto r = test::Http("GET", PortOf(bed.env("INFLUX_URL")), "/standin/points?bucket=" + influx::UrlEncode(bucket),
                        {{"Authorization", "Token " + bed.env("INFLUX_TOKEN")}});
    EXPECT_EQ(r.status, 200) << r.body;
    std::multiset<std::string> out;
    const Json all = Json::parse(r.body, nullptr, false);
    if (!all.is_object()) return out;
    for (const auto& p : all["points"]) {
        const std::string guest = p["tags"].value("kvm_name", "");
        if (only.empty() || only.contains(guest)) out.insert(guest);
    }
    return out;
}

// One point per guest in each bucket.
void WritePoints(influx::Client& client, const std::vector<std::string>& guests) {
    for (const char* bucket : {"NodeStatus", "VmStatus"}) {
        std::string body;
        int64_t t = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() - 60'000'000'000;
        for (const auto& g : guests) {
            influx::Point p;
            p.measurement = std::string(bucket) == "VmStatus" ? "vm_performance" : "node_performance";
            p.Tag("kvm_name", g).Field("cpu_usage_rate", 1.5);
            p.time = influx::Timestamp(nanoseconds(t++));
            body += *influx::ToLineProtocol(p) + "\n";
        }
        auto st = client.WriteLines("ZYN", bucket, body);
        ASSERT_TRUE(st) << st.error().text();
    }
}

std::string escapeXml(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '"' ? std::string("&quot;") : c == '&' ? std::string("&amp;") : std::string(1, c);
    return out;
}

TEST(TimeSeries, DeletionRemovesExactlyTheGuestsPointsFromBothBuckets) {
    test::Testbed bed("none");
    ASSERT_TRUE(bed.ok());
    auto client = influx::Client::Create(bed.env("INFLUX_URL"), bed.env("INFLUX_TOKEN"));
    ASSERT_TRUE(client);
    service::InfluxStoreOptions o;
    o.localUrl = bed.env("INFLUX_URL");
    service::InfluxStore store(*client, o);
    ASSERT_TRUE(store.InitBucket());

    const std::string quoted = "kvm\"10";
    test::TempDir dir;
    std::string node = "<node>";
    for (const std::string& name : {std::string("kvm10"), std::string("kvm1"), quoted})
        node += "<domain type='test'><name>" + escapeXml(name) +
                "</name><memory>524288</memory><vcpu>1</vcpu><os><type arch='x86_64'>hvm</type></os></domain>";
    node += "</node>";
    test::ServiceParts parts({.hypervisorUri = "test://" + dir.write("node.xml", node)});

    const std::vector<std::string> guests = {"kvm10", "kvm1", "kvm100", quoted, "kvm10\\"};
    WritePoints(**client, guests);
    auto& general = parts.general;
    service::VmService vm(parts.Deps(store), {.powerOffSettle = 0ms});

    auto deleteGuest = [&](const std::string& name) {
        auto id = vm.SubmitDeleteTasks(name, {});
        ASSERT_TRUE(id);
        vm.WaitIdle();
        auto task = (*general.GetTaskStatus(*id))->ToJson();
        EXPECT_EQ(task["status"], "SUCCESS") << task.dump();
    };
    deleteGuest("kvm10");
    const std::multiset<std::string> left = {"kvm1", "kvm100", quoted, "kvm10\\"};
    EXPECT_EQ(GuestsIn(bed, "VmStatus"), left);
    EXPECT_EQ(GuestsIn(bed, "NodeStatus"), left);

    deleteGuest(quoted);
    const std::multiset<std::string> rest = {"kvm1", "kvm100", "kvm10\\"};
    EXPECT_EQ(GuestsIn(bed, "VmStatus"), rest);
    EXPECT_EQ(GuestsIn(bed, "NodeStatus"), rest);
    parts.hypervisor.CloseLibvirtConn();
}

std::string out(const std::vector<std::string>& argv) {
    auto r = RunProcess(argv, 60s);
    return r ? r->combined() : std::string();
}

void run(const std::vector<std::string>& argv) {
    auto r = RunProcess(argv, 60s);
    ASSERT_TRUE(r) << argv[0] << ": " << r.error().text();
    ASSERT_TRUE(r->ok()) << argv[0] << ": " << r->combined();
}

class RealGuest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bed.ok());
        for (const char* k : {"OVS_RUNDIR", "OVS_DBDIR", "OVS_LOGDIR", "OVS_SYSCONFDIR"})
            ::setenv(k, bed.env(k).c_str(), 1);
        // qemu runs as libvirt-qemu: the guest files must be reachable.
        for (auto p = dir.path(); p != p.root_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
        root = dir.file("kvm");
        fs::create_directories(root);
        ::chmod(root.c_str(), 0755);
        std::ofstream(bed.env("VANTREL_CONFIG"), std::ios::app)
            << "\n[vm]\nguest_dir = \"" << root << "\"\nshared_dirs = \"" << dir.file("image") << "\"\n";
        hypervisor = std::make_unique<libvirt::Hypervisor>(libvirt::LibvirtOptions{bed.env("LIBVIRT_URI"), ""});
        std::mt19937 rng(std::random_device{}());
        kvmId = std::uniform_int_distribution<int>(900000, 999999)(rng);
        name = "kvm" + std::to_string(kvmId);
    }
    void TearDown() override {
        if (!hypervisor) return;
        auto conn = hypervisor->GetLibvirtConn();
        if (conn) {
            libvirt::Domain dom(virDomainLookupByName(conn->get(), name.c_str()));
            if (dom) {
                virDomainDestroy(dom.get());
                virDomainUndefine(dom.get());
            }
        }
        hypervisor->CloseLibvirtConn();
    }

    // A running guest as creation leaves it: seed ISO in <root>/<name>/config,
    // a qcow2 system disk beside it, one NIC on Ovs-Br ("<name>-2.0").
    void defineAndStart() {
        const std::string gdir = root + "/" + name, config = gdir + "/config";
        fs::create_directories(config);
        std::ofstream(config + "/user-data") << "#cloud-config\n";
        std::ofstream(config + "/meta-data") << "instance-id: " << name << "\n";
        run({"genisoimage", "-quiet", "-o", config + "/Cloud-Init.iso", "-V", "cidata", "-J", "-r",
             config + "/user-data", config + "/meta-data"});
        run({"qemu-img", "create", "-q", "-f", "qcow2", gdir + "/sys.qcow2", "1G"});
        for (const auto& p : {gdir, config}) ::chmod(p.c_str(), 0755);

        model::CreateVMRequest req;
        req.BaseInfo = {name, 1, 64};
        req.Disks.System.StorageKind = "Local";
        req.Disks.System.Path = gdir + "/sys.qcow2";
        req.Vnc = model::VncConfig{5900, "pw"};
        model::InterfaceConfig nic;
        nic.Mac = mac;
        nic.Bridge = "Ovs-Br";
        nic.Dpid = 2;
        nic.IpList = {model::SubnetConfig{{ip}, "10.233.0.1"}};
        req.Network.Interfaces["eth0"] = nic;
        auto xml = vmxml::GenerateVMXml(req, {"qemu", "pc", "maximum", "vhost"}, guest::GuestLayout(root));
        ASSERT_TRUE(xml) << xml.error().text();
        // Console on loopback with an automatic port.
        std::string doc = *xml;
        for (auto [from, to] : {std::pair<std::string, std::string>{" port=\"5900\"", ""},
                                {"autoport=\"no\"", "autoport=\"yes\""},
                                {"listen=\"0.0.0.0\"", "listen=\"127.0.0.1\""},
                                {"address=\"0.0.0.0\"", "address=\"127.0.0.1\""}}) {
            if (auto p = doc.find(from); p != std::string::npos) doc.replace(p, from.size(), to);
        }
        auto created = vmxml::CreateVMFromBase64XML(*hypervisor, doc);
        ASSERT_TRUE(created) << created.error().text() << "\n" << doc;
    }

    test::HttpResult call(const std::string& method, const std::string& path, const std::string& body) {
        return test::Http(method, bed.port(), "/api/v1" + path, {{"X-API-Key", bed.env("API_KEY")}}, body);
    }

    Json waitTask(const std::string& id) {
        for (int i = 0; i < 600; ++i) {
            auto j = Json::parse(call("GET", "/TaskStatus/" + id, "").body, nullptr, false);
            if (j.is_object() && j["data"].is_object()) {
                const std::string st = j["data"]["task"]["status"];
                if (st == "SUCCESS" || st == "FAILED") return j["data"]["task"];
            }
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }

    std::string cookieHex() const {
        auto cookie = model::CookieForKvmId(kvmId);
        EXPECT_TRUE(cookie);
        return fmt::format("cookie={:#x},", cookie ? *cookie : 0);
    }

    test::Testbed bed{"libvirt,ovs"};
    test::TempDir dir;
    std::unique_ptr<libvirt::Hypervisor> hypervisor;
    std::string root, name;
    int kvmId = 0;
    const std::string mac = "52:54:00:00:33:07", ip = "10.233.0.7";
};

TEST_F(RealGuest, DeletedThroughTheApiLeavesNothingBehind) {
    defineAndStart();
    test::AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();

    auto r = call("POST", "/network/flow/add",
                  Json{{"NetName", name + "-2.0"}, {"MacAddr", mac}, {"IpAddr", {ip}}, {"DPID", 2}}.dump());
    ASSERT_EQ(r.body, R"({"code":200,"msg":"success","data":{}})") << agent.Log();
    ASSERT_NE(out({"ovs-ofctl", "-O", "OpenFlow13", "dump-flows", "Ovs-Br"}).find(cookieHex()), std::string::npos);
    auto client = influx::Client::Create(bed.env("INFLUX_URL"), bed.env("INFLUX_TOKEN"));
    ASSERT_TRUE(client);
    WritePoints(**client, {name, "kvm1"});

    r = call("DELETE", "/vm/BatchDelVm", Json{{"dpid", {1, 2}}, {"vm_name", name}}.dump());
    auto j = Json::parse(r.body, nullptr, false);
    ASSERT_EQ(j["code"], 200) << r.body;
    auto task = waitTask(j["data"]["taskid"]);
    EXPECT_EQ(task["status"], "SUCCESS") << task.dump() << "\n" << agent.Log();
    EXPECT_EQ(task["VMName"], name);
    EXPECT_FALSE(task.contains("error_msg"));

    // Files: the guest's directory is gone, the guest root stays.
    EXPECT_FALSE(fs::exists(root + "/" + name)) << agent.Log();
    EXPECT_TRUE(fs::exists(root));
    // Flows on both switches and their records.
    for (const char* br : {"Ovs-Br", "Flow-Out"})
        EXPECT_EQ(out({"ovs-ofctl", "-O", "OpenFlow13", "dump-flows", br}).find(cookieHex()), std::string::npos) << br;
    {
        auto db = db::InitDB(bed.env("DATABASE_FILE"));
        ASSERT_TRUE(db) << db.error().text();
        auto recs = utils::GetFlowRecordsByVmName(**db, static_cast<uint64_t>(kvmId));
        ASSERT_TRUE(recs);
        EXPECT_TRUE(recs->empty());
    }
    // The domain.
    auto dom = libvirt::GetDomPtr(*hypervisor, name);
    ASSERT_FALSE(dom);
    EXPECT_EQ(dom.error().kind(), ErrorKind::NotFound);
    // Time series: only the other guest's points remain.
    for (const char* bucket : {"NodeStatus", "VmStatus"})
        EXPECT_EQ(GuestsIn(bed, bucket, {name, "kvm1"}), std::multiset<std::string>{"kvm1"}) << bucket;
    // The log tells the steps.
    const std::string log = agent.Log();
    for (const std::string& line : {std::string("删除cloud-init文件成功"), std::string("删除本地磁盘成功"),
                                    "成功清理虚拟机 [" + name + "] 的专属目录: " + root + "/" + name})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(RealGuest, RouteRefusesBodiesWithoutAName) {
    test::AgentProcess agent(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
    ASSERT_TRUE(agent.WaitServing(bed.port())) << agent.Log();
    EXPECT_EQ(call("DELETE", "/vm/BatchDelVm", R"({"dpid":[1,2]})").body,
              R"({"code":400,"msg":"error","data":"必须提供 vm_names 列表，且不能为空"})");
    EXPECT_EQ(test::Http("DELETE", bed.port(), "/api/v1/vm/BatchDelVm", {}, R"({"dpid":[],"vm_name":"kvm1"})").status,
              401)
        << "the route is guarded";
}

// One test bed (libvirt, the guest image, Ceph) and one agent for every
// case; each case makes its own guest.
class SnapshottedGuest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bed_ = new test::Testbed("libvirt,guest-image,ceph");
        if (!bed_->ok()) return;
        // The test's own rbd reads the cluster from the environment.
        ::setenv("CEPH_CONF", bed_->env("CEPH_CONF").c_str(), 1);
        agent_ = new test::AgentProcess(bed_->env("VANTREL_CONFIG"), bed_->dir() + "/agent.log");
        serving_ = agent_->WaitServing(bed_->port());
    }
    static void TearDownTestSuite() {
        delete agent_;
        agent_ = nullptr;
        delete bed_;
        bed_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(bed_->ok()) << "test bed did not start";
        ASSERT_TRUE(serving_) << agent_->Log();
        root = bed_->env("GUEST_ROOT");
        name = fresh();
    }
    void TearDown() override {
        for (const auto& g : defined_) {
            out({"virsh", "-c", "qemu:///system", "destroy", g});
            out({"virsh", "-c", "qemu:///system", "undefine", g, "--snapshots-metadata"});
        }
        for (const auto& image : images_) {
            out({"rbd", "snap", "purge", image});
            out({"rbd", "rm", image});
        }
        // For the record: what the guest root holds after the case.
        std::cout << "[guest root after " << ::testing::UnitTest::GetInstance()->current_test_info()->name() << "]\n"
                  << listing() << std::flush;
        for (const auto& g : defined_) fs::remove_all(root + "/" + g);
    }

    static std::string fresh() {
        std::mt19937 rng(std::random_device{}());
        return "kvm" + std::to_string(std::uniform_int_distribution<int>(600000, 699999)(rng));
    }

    static Json call(const std::string& method, const std::string& path, const std::string& body = "") {
        auto r = test::Http(method, bed_->port(), "/api/v1" + path, {{"X-API-Key", bed_->env("API_KEY")}}, body);
        return Json::parse(r.body, nullptr, false);
    }
    // Starts a task (again while a follow-up job of the guest's previous
    // operation holds it); its final record.
    static Json task(const std::string& method, const std::string& path, const std::string& body = "") {
        Json r = call(method, path, body);
        for (int i = 0; i < 900 && r.dump().find("正在执行其他操作") != std::string::npos; ++i) {
            std::this_thread::sleep_for(200ms);
            r = call(method, path, body);
        }
        EXPECT_EQ(r.value("code", 0), 200) << r.dump();
        if (!r.is_object() || !r["data"].is_object()) return {};
        return waitFinal(r["data"].value("taskid", ""));
    }
    static Json waitFinal(const std::string& id) {
        for (int i = 0; i < 3000; ++i) {
            auto t = call("GET", "/TaskStatus/" + id);
            if (t.is_object() && t["data"].is_object()) {
                const std::string st = t["data"]["task"]["status"];
                if (st == "SUCCESS" || st == "FAILED") return t["data"]["task"];
            }
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "task " << id << " did not end";
        return {};
    }

    // Guest `guest` as README's "Creating a guest" makes it (no NIC): a
    // linked clone of the template, a data disk (local, or the RBD image
    // `rbdData`), the seed folder; booted, its agent answering.
    void create(const std::string& guest, const std::string& rbdData = "") {
        defined_.push_back(guest);
        Json data = {{"StorageKind", "Local"}, {"Path", root + "/" + guest + "/data1.qcow2"}, {"SizeGB", 1}};
        if (!rbdData.empty()) {
            images_.push_back(rbdData);
            data = {{"StorageKind", "Ceph"},
                    {"Path", rbdData},
                    {"SizeGB", 1},
                    {"CephMonitor", {bed_->env("CEPH_MON_HOST")}},
                    {"SecretId", bed_->env("CEPH_SECRET_UUID")}};
        }
        std::mt19937 rng(std::random_device{}());
        const Json req = {
            {"BaseInfo", {{"Name", guest}, {"Cpu", 1}, {"Memory_mb", 256}}},
            {"DiskInfo",
             {{"SystemDisk",
               {{"StorageKind", "Local"},
                {"Path", root + "/" + guest + "/system.qcow2"},
                {"SizeGB", 1},
                {"BackingFile", bed_->env("BASE_IMAGE")},
                {"IsLinkedClone", true}}},
              {"DataDisks", Json::array({data})}}},
            {"NetworkConfig", {{"DefGw", ""}, {"Interfaces", Json::object()}}},
            {"HostName", guest},
            {"NetworkKind", "ovs"},
            {"VncConfig", {{"vncport", test::FreeLoopbackPortIn(6000, 6899, rng)}, {"vncpasswd", "vnc12"}}},
            {"Password", "Secr3t!"},
            {"SshPort", 22}};
        auto created = task("POST", "/vm/CreateVm", req.dump());
        ASSERT_EQ(created.value("status", ""), "SUCCESS") << created.dump() << agent_->Log();
        ASSERT_TRUE(test::GuestAgent({"virsh", "-c", "qemu:///system"}, guest).WaitPing(180))
            << "the guest agent never answered";
    }
    void powerOff(const std::string& guest) { run({"virsh", "-c", "qemu:///system", "destroy", guest}); }

    std::string snapshot(const std::string& guest) {
        const auto before = snapshots(guest);
        auto t = task("POST", "/vm/snapshot/create?vm_name=" + guest);
        EXPECT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent_->Log();
        const auto after = snapshots(guest);
        EXPECT_EQ(after.size(), before.size() + 1);
        return after.empty() ? std::string() : after.back();
    }
    // Oldest first.
    static std::vector<std::string> snapshots(const std::string& guest) {
        std::vector<std::string> names;
        auto j = call("GET", "/vm/snapshot/list?vm_name=" + guest);
        if (j.is_object() && j["data"].is_object() && j["data"]["info"].is_array())
            for (const auto& s : j["data"]["info"]) names.push_back(s["name"]);
        return names;
    }
    void snapshotTask(const std::string& route, const std::string& method, const std::string& guest,
                      const std::string& snap) {
        auto t = task(method, route, Json{{"vm_name", guest}, {"snapshot_name", snap}}.dump());
        EXPECT_EQ(t.value("status", ""), "SUCCESS") << route << ": " << t.dump() << agent_->Log();
    }
    // Follow-up jobs of a snapshot deletion hold the guest until they end:
    // a rollback of a name that cannot exist is refused at once while they
    // do, and otherwise fails in its task without touching anything.
    static void waitUnclaimed(const std::string& guest) {
        for (int i = 0; i < 900; ++i) {
            auto r =
                call("POST", "/vm/snapshot/rollback", Json{{"vm_name", guest}, {"snapshot_name", "probe-none"}}.dump());
            if (r.dump().find("正在执行其他操作") == std::string::npos) {
                if (r.is_object() && r["data"].is_object()) waitFinal(r["data"].value("taskid", ""));
                return;
            }
            std::this_thread::sleep_for(200ms);
        }
        ADD_FAILURE() << "the guest stayed claimed";
    }

    static Json deleteGuest(const std::string& guest) {
        waitUnclaimed(guest);
        auto t = task("DELETE", "/vm/BatchDelVm", Json{{"dpid", Json::array()}, {"vm_name", guest}}.dump());
        EXPECT_EQ(t.value("VMName", ""), guest);
        return t;
    }
    // The guest is gone: no definition, no directory, no image of it.
    void expectNothingLeft(const std::string& guest) {
        EXPECT_FALSE(run({"virsh", "-c", "qemu:///system", "dominfo", guest}, false)) << "still defined";
        EXPECT_FALSE(fs::exists(root + "/" + guest)) << listing();
        EXPECT_TRUE(fs::exists(root));
        const std::string images = out({"rbd", "ls"});
        EXPECT_EQ(images.find(guest), std::string::npos) << images;
    }

    // Every entry below the guest root, with file sizes.
    std::string listing() const {
        std::string text;
        std::error_code ec;
        std::vector<std::string> lines;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            const auto rel = fs::relative(it->path(), root).string();
            if (it->is_directory(ec))
                lines.push_back("  " + rel + "/");
            else
                lines.push_back("  " + rel + " (" + std::to_string(it->file_size(ec)) + " bytes)");
        }
        std::sort(lines.begin(), lines.end());
        for (const auto& l : lines) text += l + "\n";
        return text.empty() ? "  (empty)\n" : text;
    }

    static bool run(const std::vector<std::string>& argv, bool expectOk = true) {
        auto r = RunProcess(argv, 120s);
        const bool ok = r && r->ok();
        if (expectOk) {
            EXPECT_TRUE(ok) << argv[0] << " " << argv[1] << ": " << (r ? r->combined() : r.error().text());
        }
        return ok;
    }

    static test::Testbed* bed_;
    static test::AgentProcess* agent_;
    static bool serving_;
    std::string root, name;
    std::vector<std::string> defined_, images_;
};

test::Testbed* SnapshottedGuest::bed_ = nullptr;
test::AgentProcess* SnapshottedGuest::agent_ = nullptr;
bool SnapshottedGuest::serving_ = false;

// The issue's own steps: a running guest, one snapshot (with its memory
// image), deleted; then made again under the same name.
TEST_F(SnapshottedGuest, OneSnapshotOfARunningGuestThenTheSameNameAgain) {
    create(name);
    const std::string snap = snapshot(name);
    ASSERT_TRUE(fs::exists(root + "/" + name + "/" + name + "@" + snap + ".mem")) << listing();
    ASSERT_TRUE(fs::exists(root + "/" + name + "/system@" + snap + ".qcow2")) << listing();

    auto t = deleteGuest(name);
    EXPECT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent_->Log();
    EXPECT_FALSE(t.contains("error_msg")) << t.dump();
    expectNothingLeft(name);

    create(name);
    t = deleteGuest(name);
    EXPECT_EQ(t.value("status", ""), "SUCCESS") << t.dump();
    expectNothingLeft(name);
}

// Shut off: disk-only snapshots, the middle one of three deleted (its
// layers stay in the chain while the guest is off).
TEST_F(SnapshottedGuest, ThreeSnapshotsOfAShutOffGuestOneDeleted) {
    create(name);
    powerOff(name);
    std::vector<std::string> snaps;
    for (int i = 0; i < 3; ++i) snaps.push_back(snapshot(name));
    snapshotTask("/vm/snapshot/delete", "DELETE", name, snaps[1]);
    ASSERT_EQ(snapshots(name).size(), 2u);

    auto t = deleteGuest(name);
    EXPECT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent_->Log();
    EXPECT_FALSE(t.contains("error_msg")) << t.dump();
    expectNothingLeft(name);
}

// A running guest rolled back to its snapshot: the overlays made anew, the
// guest restored from the memory image.
TEST_F(SnapshottedGuest, AfterARollbackOfARunningGuest) {
    create(name);
    const std::string snap = snapshot(name);
    snapshotTask("/vm/snapshot/rollback", "POST", name, snap);
    ASSERT_TRUE(test::GuestAgent({"virsh", "-c", "qemu:///system"}, name).WaitPing(120));

    auto t = deleteGuest(name);
    EXPECT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent_->Log();
    EXPECT_FALSE(t.contains("error_msg")) << t.dump();
    expectNothingLeft(name);
}

// An RBD data disk: its RBD snapshots go with the image.
TEST_F(SnapshottedGuest, RbdDataDiskGoesWithItsSnapshots) {
    const std::string image = "rbd/" + name + "-data";
    create(name, image);
    snapshot(name);
    snapshot(name);
    const auto rbdSnaps = Json::parse(out({"rbd", "snap", "ls", "--format", "json", image}), nullptr, false);
    ASSERT_TRUE(rbdSnaps.is_array() && rbdSnaps.size() == 2) << rbdSnaps.dump();

    auto t = deleteGuest(name);
    EXPECT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent_->Log();
    EXPECT_FALSE(run({"rbd", "info", image}, false)) << "the image is gone";
    expectNothingLeft(name);
}

// Another guest's disk is an overlay on the first one's base file (the
// layer under its snapshot): that file stays, named in the task; the rest
// of the first guest goes.
TEST_F(SnapshottedGuest, ABaseFileAnotherGuestReadsStaysAndIsNamed) {
    create(name);
    powerOff(name);
    snapshot(name);
    const std::string base = root + "/" + name + "/system.qcow2";
    const std::string other = fresh(), otherDisk = root + "/" + other + "/sys.qcow2";
    fs::create_directories(root + "/" + other);
    ASSERT_TRUE(run({"qemu-img", "create", "-q", "-f", "qcow2", "-b", base, "-F", "qcow2", otherDisk}));
    test::TempDir tmp;
    const std::string xml = tmp.write(
        "other.xml", "<domain type='qemu'><name>" + other +
                         "</name><memory unit='MiB'>64</memory><os><type arch='x86_64' machine='pc'>hvm</type></os>"
                         "<devices><disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='" +
                         otherDisk + "'/><target dev='vda' bus='virtio'/></disk></devices></domain>");
    ASSERT_TRUE(run({"virsh", "-c", "qemu:///system", "define", xml}));
    defined_.push_back(other);

    auto t = deleteGuest(name);
    EXPECT_EQ(t.value("status", ""), "SUCCESS") << t.dump() << agent_->Log();
    const std::string why = t.value("error_msg", "");
    EXPECT_NE(why.find(base), std::string::npos) << why;
    EXPECT_NE(why.find("虚拟机 " + other + " 正在使用它"), std::string::npos) << why;
    EXPECT_FALSE(run({"virsh", "-c", "qemu:///system", "dominfo", name}, false));
    // Only the base file is left of the guest.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root + "/" + name)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"system.qcow2"}) << listing();
    EXPECT_TRUE(run({"qemu-img", "info", "-U", "--backing-chain", otherDisk})) << "the other guest's chain is whole";
}

}  // namespace
}  // namespace vantrel
