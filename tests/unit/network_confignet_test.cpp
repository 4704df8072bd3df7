// Reconfiguring a guest's network through POST /network/confignet: guests of
// libvirt's test driver (node fixture: kvm101 running, kvm102 shut off), real
// seed files under a temporary guest directory, a stand-in controller and a
// real database file. The test driver has no guest agent, so a running guest
// stands for one whose agent does not answer.

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/fake_controller.h"
#include "../support/log_capture.h"
#include "../support/temp_dir.h"
#include "handler/network_handler.h"
#include "model/flow.h"
#include "service/network_service.h"
#include "utils/db/init.h"
#include "utils/libvirt/connection.h"
#include "utils/network/flow_records.h"
#include "utils/seed/cloud_init.h"
#include "utils/seed/network_script.h"

namespace vantrel {
namespace {

const std::string kNodeUri = "test://" + std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/node.xml";

// EVP_EncodeBlock writes four characters for every three input bytes or part of them, then a
// terminating NUL that its return value leaves out. The buffer has room for that NUL and the
// resize drops it: 4 input bytes need 4 * 2 + 1 = 9 and leave 8.
std::string base64(const std::string& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Puts all addresses into one subnet entry and fixes the switch to DPID 2, the one whose ports
// SetUp describes. A test that needs another switch number overwrites Dpid afterwards.
model::InterfaceConfig nic(const std::string& mac, std::vector<std::string> ips) {
    return {.Mac = mac, .Bridge = "", .Dpid = 2, .IpList = {{.IPs = std::move(ips), .Gateway = ""}}, .Vlan = 0};
}

class ConfigNet : public ::testing::Test {
protected:
    // The order matters: the handler is built on the service, the service on the open database,
    // and the ports must be known before flows are installed, because an entry's in_port is looked
    // up by port name. A fatal failure here makes gtest skip the test body.
    void SetUp() override {
        auto db = db::InitDB(dir.file("net.db"));
        ASSERT_TRUE(db) << db.error().text();
        database = *db;
        svc = std::make_unique<service::NetworkService>(
            database, std::make_shared<utils::RyuClient>(ctl.url(), std::chrono::seconds(5)), hypervisor, seeds);
        handler = std::make_unique<handler::NetworkHandler>(*svc);
        // The number after the dot is the NIC's index, so kvm102 has ports for two NICs, 9 and 11.
        // There is no kvm102-2.2, which a later test uses to make a port lookup fail.
        ctl.SetPorts(2, R"([{"name":"Ovs-Br","port_no":"LOCAL"},{"name":"Obr-to-Fout","port_no":10},)"
                        R"({"name":"kvm101-2.0","port_no":7},{"name":"kvm101-2.1","port_no":8},)"
                        R"({"name":"kvm102-2.0","port_no":9},{"name":"kvm102-2.1","port_no":11}])");

        // Both guests start with a seed and one NIC's entries, plus a QoS
        // record and the guest switch's base pipeline.
        ASSERT_TRUE(svc->InitBasePipelineForDpid2(2));
        for (uint64_t id : {101, 102}) {
            const std::string vm = "kvm" + std::to_string(id);
            seed::SeedRequest s{.VmName = vm, .HostName = vm, .Password = "pw", .SshPort = 22, .Network = {}};
            s.Network.Interfaces["eth0"] = nic("52:54:00:00:00:01", {"10.0.0.5/24"});
            ASSERT_TRUE(seeds.CreateCloudInitIso(s));
            ASSERT_TRUE(svc->SetupVmNetworkFlows(vm, s.Network));
            // This record is written to the database alone and never posted. It shares the guest's
            // cookie but does not come from SetupVmNetworkFlows, so it shows whether a reset
            // removes everything held under the guest's number or just the NIC entries.
            model::FlowEntry qos{.DPID = 2,
                                 .Cookie = *model::CookieForKvmId(static_cast<int64_t>(id)),
                                 .CookieMask = 0,
                                 .TableID = 60,
                                 .Priority = 200,
                                 .IdleTimeout = 0,
                                 .HardTimeout = 0,
                                 .Match = {{"in_port", 7}},
                                 .Actions = {}};
            ASSERT_TRUE(utils::SaveFlowToDb(*database, vm + "-2.0", id, qos));
        }
        // Forgets the requests made while preparing, so the tests count their own from zero. The
        // port tables set above stay in place.
        ctl.Clear();
    }
    void TearDown() override { hypervisor.CloseLibvirtConn(); }

    // Calls the binding step directly, without an HTTP server. A body that does not bind and a
    // request the handler refuses both come back as a Reply, so tests can check them the same way.
    handler::Reply post(const std::string& body) {
        handler::Request req;
        req.method = "POST";
        req.path = "/api/v1/network/confignet";
        req.body = body;
        return handler::BindAndRun<model::ConfigIpsReq>(
            req, [&](model::ConfigIpsReq r) { return handler->ConfigVmNetwork(std::move(r)); });
    }
    // Builds the body from the same structure the service works on. Starting from object() and
    // array() keeps an empty configuration as {} and an empty address list as [], where a default
    // json value would be written as null.
    static std::string request(const std::string& vm, const model::NetworkConfig& cfg) {
        nlohmann::json ifs = nlohmann::json::object();
        for (const auto& [key, n] : cfg.Interfaces) {
            nlohmann::json subnets = nlohmann::json::array();
            for (const auto& s : n.IpList) subnets.push_back({{"IPs", s.IPs}, {"Gateway", s.Gateway}});
            ifs[key] = {{"Mac", n.Mac}, {"Bridge", n.Bridge}, {"Dpid", n.Dpid}, {"IpList", subnets}, {"Vlan", n.Vlan}};
        }
        return nlohmann::json{{"vm_name", vm}, {"net_config", {{"DefGw", cfg.DefGw}, {"Interfaces", ifs}}}}.dump();
    }
    // Turns each record into its NetName and match text, a form that can be compared and searched
    // as a whole. It uses EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value; a failed read is reported and gives an empty list.
    std::vector<std::string> recordsOf(uint64_t kvmId) {
        std::vector<std::string> out;
        auto r = utils::GetFlowRecordsByVmName(*database, kvmId);
        EXPECT_TRUE(r);
        if (r)
            for (const auto& rec : *r) out.push_back(rec.NetName + " " + rec.MatchJSON);
        return out;
    }
    std::string userData(const std::string& vm) { return test::TempDir::read(guests.file(vm + "/config/user-data")); }

    // Members are destroyed in reverse order: the handler goes before the service it refers to,
    // and the log capture, made first, outlasts everything that may write to it.
    test::LogCapture log;
    test::TempDir dir;
    test::TempDir guests;
    libvirt::Hypervisor hypervisor{{kNodeUri, ""}};
    const guest::GuestLayout layout{guests.path().string()};
    const seed::SeedBuilder seeds{layout, {"genisoimage", std::chrono::seconds(60)}};
    test::FakeController ctl;
    std::shared_ptr<db::Database> database;
    std::unique_ptr<service::NetworkService> svc;
    std::unique_ptr<handler::NetworkHandler> handler;
};

TEST_F(ConfigNet, RefusedRequestsChangeNothing) {
    const std::string before101 = userData("kvm101");
    const auto records101 = recordsOf(101);
    model::NetworkConfig noMac;
    noMac.Interfaces["eth0"] = nic("", {"10.0.0.9/24"});
    model::NetworkConfig badRange;
    // The range runs backwards, from 9 down to 7, so it cannot be expanded into addresses.
    badRange.Interfaces["eth0"] = nic("52:54:00:00:00:01", {"10.0.0.9-7/24"});
    model::NetworkConfig badDpid;
    badDpid.Interfaces["eth0"] = nic("52:54:00:00:00:01", {"10.0.0.9/24"});
    badDpid.Interfaces["eth0"].Dpid = 0;
    struct Case {
        std::string body;
        std::string error;  // prefix of the reply's data
    };
    for (const auto& c : std::vector<Case>{
             {R"({"net_config":{"Interfaces":{}}})", ""},
             {R"({"vm_name":"kvm101"})", ""},
             {R"({"vm_name":"kvm101","net_config":{"Interfaces":{"eth0":{"Dpid":"two"}}}})", ""},
             {"not json", ""},
             {request("kvm999", {}), "Domain not found"},
             // Names carrying kvm101's number without being its name never
             // reach kvm101's entries, whether or not such a guest exists.
             {request("kvm101-typo", {}), "名称 kvm101-typo 不是编号 101 的虚拟机名称 (kvm101)"},
             {request("kvm0101", {}), "名称 kvm0101 不是编号 101 的虚拟机名称 (kvm101)"},
             // Number 0 keys the base pipelines' records.
             {request("kvm0", {}), "名称 kvm0 的编号 0 为基础流表保留"},
             {request("kvm101", noMac), "网卡 eth0 配置无效: MAC 地址格式无效: "},
             {request("kvm101", badRange), "网卡 eth0 的 IP 地址无效: 10.0.0.9-7/24"},
             {request("kvm101", badDpid), "网卡 eth0 配置无效: 上联交换机 DPID 无效: 0"},
         }) {
        auto reply = post(c.body);
        auto j = nlohmann::json::parse(reply.body);
        EXPECT_EQ(j["code"], 400) << c.body << " -> " << reply.body;
        EXPECT_EQ(j["msg"], "error");
        EXPECT_TRUE(j["data"].get<std::string>().find(c.error) != std::string::npos) << reply.body;
    }
    // Requests rather than Posts is checked, so even a port lookup for a refused body would fail
    // the test. The checks come after the loop and cover all the cases together.
    EXPECT_TRUE(ctl.Requests().empty());
    EXPECT_EQ(userData("kvm101"), before101);
    EXPECT_EQ(recordsOf(101), records101);
    EXPECT_EQ(recordsOf(0).size(), 1u) << "the base pipeline's record";
}

TEST_F(ConfigNet, GuestWithoutAnAnsweringAgentKeepsItsFlowsAndGetsTheNewSeed) {
    const auto records101 = recordsOf(101);
    ASSERT_EQ(records101.size(), 8u);  // seven entries and the QoS record
    // The image's time is taken before the request and compared with "not older" below, since a
    // rewrite within the file system's time resolution may leave the same stamp.
    const auto isoBefore = std::filesystem::last_write_time(guests.file("kvm101/config/Cloud-Init.iso"));
    model::NetworkConfig cfg;
    cfg.Interfaces["eth0"] = nic("52:54:00:00:00:01", {"10.0.0.6-7/24"});
    auto reply = post(request("kvm101", cfg));
    // The reply is an error although the seed has already been rewritten: the running guest did
    // not take the change, and the text tells the caller that a restart will apply it.
    EXPECT_EQ(reply.body, R"({"code":400,"msg":"error","data":"配置已落盘，但虚拟机未响应热更新，需重启生效"})");

    // The flows must stay as they were, because the guest goes on using its old address until it
    // restarts; replacing them now would cut it off.
    EXPECT_TRUE(ctl.Requests().empty());
    EXPECT_EQ(recordsOf(101), records101);
    // The seed carries the script of the expanded configuration.
    seed::SeedRequest want;
    want.Network.Interfaces["eth0"] = nic("52:54:00:00:00:01", {"10.0.0.6/24", "10.0.0.7/24"});
    auto script = seed::RenderNetworkScript(want.Network);
    ASSERT_TRUE(script);
    EXPECT_NE(userData("kvm101").find("echo '" + base64(*script) + "' | base64 -d > /tmp/set_network.sh"),
              std::string::npos);
    EXPECT_GE(std::filesystem::last_write_time(guests.file("kvm101/config/Cloud-Init.iso")), isoBefore);
    EXPECT_TRUE(log.contains("⚠️ [kvm101] 配置已持久化，但热生效失败: QGA 执行命令失败"));
}

TEST_F(ConfigNet, ShutOffGuestGetsItsEntriesAndRecordsReplaced) {
    model::NetworkConfig cfg;
    cfg.DefGw = "10.1.0.1";
    // The interface key decides the port, not the order of insertion: eth0 goes to kvm102-2.0 on
    // port 9 and eth1 to kvm102-2.1 on port 11, as the records checked below show.
    cfg.Interfaces["eth1"] = nic("52:54:00:00:01:02", {"10.1.1.5/24"});
    cfg.Interfaces["eth0"] = nic("52:54:00:00:00:02", {"10.1.0.5-6/24"});
    auto reply = post(request("kvm102", cfg));
    ASSERT_EQ(reply.body, R"({"code":200,"msg":"success","data":{}})");

    auto posts = ctl.Posts();
    // One delete, then seven adds for each of the three addresses, 22 posts in all.
    ASSERT_EQ(posts.size(), 1u + 3 * 7);
    EXPECT_EQ(posts[0].path, "/stats/flowentry/delete");
    // The mask has all 64 bits set, so just this guest's cookie, 35400000000 + 102, matches, and
    // table 255 stands for all tables in an OpenFlow delete. It has to come first: the new entries
    // carry the same cookie and a later delete would remove them too.
    EXPECT_EQ(posts[0].body, R"({"cookie":35400000102,"cookie_mask":18446744073709551615,"dpid":2,"table_id":255})");
    for (size_t i = 1; i < posts.size(); ++i) EXPECT_EQ(posts[i].path, "/stats/flowentry/add");

    // The old entries and the QoS record are gone; the new NICs' entries
    // are recorded (5 + 2 for the two addresses of eth0, 7 for eth1);
    // another guest's records and the base pipeline stay.
    auto recs = recordsOf(102);
    // Fewer records than adds: the two addresses of eth0 have four entries in common, which are
    // recorded once. That gives 7 + 3 for eth0 and 7 for eth1.
    EXPECT_EQ(recs.size(), 17u);
    for (const auto& r : recs) {
        EXPECT_EQ(r.find("10.0.0.5"), std::string::npos) << r;
        EXPECT_EQ(r.find("52:54:00:00:00:01"), std::string::npos) << r;
    }
    EXPECT_NE(std::find(recs.begin(), recs.end(), R"(kvm102-2.0 {"arp_spa":"10.1.0.6","eth_type":2054,"in_port":9})"),
              recs.end());
    EXPECT_NE(std::find(recs.begin(), recs.end(), R"(kvm102-2.1 {"arp_spa":"10.1.1.5","eth_type":2054,"in_port":11})"),
              recs.end());
    EXPECT_EQ(recordsOf(101).size(), 8u);
    EXPECT_EQ(recordsOf(0).size(), 1u);
    EXPECT_TRUE(
        log.contains("ℹ️ [kvm102] 处于关机状态，新配置已写入镜像，下次开机自动生效"));
    EXPECT_TRUE(log.contains("✅ 虚拟机 [kvm102] 网络状态机已重置，流表更新完毕！"));

    // A controller that refuses the delete does not stop the replacement; a
    // NIC the switch does not have fails the installation.
    ctl.SetPostReply(500, "busy");
    cfg.Interfaces["eth2"] = nic("52:54:00:00:02:02", {"10.1.2.5/24"});
    reply = post(request("kvm102", cfg));
    EXPECT_EQ(
        reply.body,
        R"({"code":400,"msg":"error","data":"重新生成流表失败：为网卡 kvm102-2.0 下发流表失败: ryu 返回错误码: 500, 详情: busy"})");
    EXPECT_TRUE(log.contains(
        "⚠️ 批量删除交换机 2 上的 Cookie [35400000102] 流表失败: ryu 返回错误码: 500, 详情: "
        "busy"));
    // The old records are gone even though the switch refused the delete, and the failed
    // installation left no new ones.
    EXPECT_TRUE(recordsOf(102).empty());
    ctl.SetPostReply(200, "");
    // Posts succeed again, so the installation gets past eth0 and eth1 and fails at eth2, whose
    // port name is not in the switch's list.
    reply = post(request("kvm102", cfg));
    EXPECT_EQ(
        reply.body,
        R"({"code":400,"msg":"error","data":"重新生成流表失败：为网卡 kvm102-2.2 下发流表失败: 获取 in_port 失败: 在交换机(DPID:2)中未找到名为 kvm102-2.2 的端口"})");
}

TEST_F(ConfigNet, GuestWithoutANumberNeverTouchesTheBasePipelineRecords) {
    auto conn = hypervisor.GetLibvirtConn();
    ASSERT_TRUE(conn);
    // The guest is defined through the fixture's own connection, because the driver keeps
    // definitions in memory and the service has to find it there. Defining does not start it, so
    // it counts as shut off. virDomainFree releases the handle, not the definition.
    virDomainPtr d = virDomainDefineXML(
        conn->get(), "<domain type='test'><name>web01</name><memory>65536</memory><os><type>hvm</type></os></domain>");
    ASSERT_NE(d, nullptr);
    virDomainFree(d);
    seed::SeedRequest s{.VmName = "web01", .HostName = "web01", .Password = "pw", .SshPort = 22, .Network = {}};
    ASSERT_TRUE(seeds.CreateCloudInitIso(s));

    // Without interfaces there is no entry to build, so the missing number does not matter. The
    // next request has a NIC, needs a number for it and fails.
    EXPECT_EQ(post(request("web01", {})).body, R"({"code":200,"msg":"success","data":{}})");
    model::NetworkConfig cfg;
    cfg.Interfaces["eth0"] = nic("52:54:00:00:00:03", {"10.2.0.5/24"});
    EXPECT_EQ(
        post(request("web01", cfg)).body,
        R"({"code":400,"msg":"error","data":"重新生成流表失败：为网卡 web01-2.0 下发流表失败: 无法从名称 web01-2.0 中解析 KVM ID"})");
    // Not even a delete was sent in either request: a name without a number must not be treated as
    // number 0, whose records belong to the base pipeline.
    EXPECT_TRUE(ctl.Posts().empty());
    EXPECT_EQ(recordsOf(0).size(), 1u);
}

}  // namespace
}  // namespace vantrel
