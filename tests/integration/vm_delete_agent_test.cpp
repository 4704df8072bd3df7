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

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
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

}  // namespace
}  // namespace vantrel
