// NIC hot-add and hot-remove on a guest made by /vm/CreateVm (TCG, the test
// bed's template with a guest agent), with an outside namespace on
// "Flow-Out" to pass traffic through the uplink.

#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/agent_process.h"
#include "../support/guest_exec.h"
#include "../support/shell.h"
#include "core/process.h"
#include "utils/db/database.h"
#include "utils/network/flow_records.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Out;
using test::Sh;

// Failure comes back as text too, the process error instead of the output, so callers look for the
// words they expect in the result and get no status.
std::string virsh(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"virsh", "-c", "qemu:///system"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProcess(argv, 60s);
    return r ? r->combined() : r.error().text();
}

// One entry of the "Interfaces" map. The address carries its prefix length, while bridge, Dpid and
// gateway are fixed. Dpid 2 is also what TearDown passes when it deletes the guest's flows.
json nicJson(const std::string& mac, const std::string& ip) {
    return {{"Mac", mac},
            {"Bridge", "Ovs-Br"},
            {"Dpid", 2},
            {"IpList", json::array({{{"IPs", json::array({ip})}, {"Gateway", "10.233.0.1"}}})}};
}

class NetopsNic : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bed.ok()) << "test bed did not start";
        // Exported to this process so that the ovs-vsctl and ovs-ofctl children started through Sh
        // and Out talk to the bed's switch.
        for (const char* k : {"OVS_RUNDIR", "OVS_DBDIR", "OVS_LOGDIR", "OVS_SYSCONFDIR"})
            ::setenv(k, bed.env(k).c_str(), 1);
        static std::mt19937 gen(std::random_device{}());
        // Six digits keep interface names short: "kvm912345" plus "-2.1" is 13 characters, and
        // Linux allows 15. The bare number is needed later as well, as the kvmid and for the
        // record lookup.
        n = std::uniform_int_distribution<int>(900000, 999999)(gen);
        name = "kvm" + std::to_string(n);
        ons = "vno" + std::to_string(::getpid());
        outPort = "vnout" + std::to_string(::getpid() % 1000000);
        ASSERT_EQ(Sh("ip netns add " + ons + "; ip link add " + outPort + " type veth peer name eth0 netns " + ons +
                     "; ip -n " + ons + " addr add 10.233.0.1/24 dev eth0; ip -n " + ons +
                     " addr add 10.234.0.1/24 dev eth0; ip -n " + ons + " link set eth0 up; ip -n " + ons +
                     " link set lo up; ip link set " + outPort + " up; ovs-vsctl add-port Flow-Out " + outPort),
                  0);
        agent = std::make_unique<test::AgentProcess>(bed.env("VANTREL_CONFIG"), bed.dir() + "/agent.log");
        ASSERT_TRUE(agent->WaitServing(bed.port())) << agent->Log();
    }
    // googletest calls this even when an assertion in SetUp failed, so the agent may still be null
    // here.
    void TearDown() override {
        // Destroy goes before undefine, because undefining a running guest would leave it running
        // as a transient one. On a guest that is already off, destroy only returns an error text,
        // which is dropped.
        virsh({"destroy", name});
        virsh({"undefine", name});
        // Goes through the agent's own API, so it has to come before agent.reset().
        if (agent) call("POST", "/network/flow/del", json{{"dpid", 2}, {"kvmid", n}}.dump());
        agent.reset();
        std::error_code ec;
        // The error_code overload keeps a directory that cannot be removed from throwing out of
        // the teardown.
        std::filesystem::remove_all(bed.env("GUEST_ROOT") + "/" + name, ec);
        Sh("ovs-vsctl --if-exists del-port Flow-Out " + outPort);
        Sh("ip link del " + outPort);
        Sh("ip netns del " + ons);
    }

    // Only the body is returned; the HTTP status is dropped and the tests judge by the "code"
    // inside the JSON.
    std::string call(const std::string& method, const std::string& path, const std::string& body) {
        return test::Http(method, bed.port(), "/api/v1" + path, {{"X-API-Key", bed.env("API_KEY")}}, body).body;
    }
    // The interfaces are the whole set the guest should end up with, for adding and removing
    // alike: addnic gets eth0 and eth1, delnic gets only eth0, and eth1 goes because it is not
    // listed.
    json request(const json& interfaces) {
        return {{"vm_name", name}, {"net_config", {{"DefGw", "10.233.0.1"}, {"Interfaces", interfaces}}}};
    }
    // Creation is asynchronous: the POST yields a task id, and the task is then polled for up to
    // 900 rounds of 200 ms, about three minutes. Running out of rounds counts as failure, like
    // FAILED.
    bool createGuest() {
        const std::string dir = bed.env("GUEST_ROOT") + "/" + name;
        // The VNC port is derived from the guest number and stays within 5900 to 6899: 912345
        // gives 5900 + 345 = 6245.
        json req = {
            {"BaseInfo", {{"Name", name}, {"Cpu", 1}, {"Memory_mb", 256}}},
            {"DiskInfo",
             {{"SystemDisk",
               {{"StorageKind", "Local"},
                {"Path", dir + "/system.qcow2"},
                {"SizeGB", 1},
                {"BackingFile", bed.env("BASE_IMAGE")},
                {"IsLinkedClone", true}}},
              {"DataDisks", json::array()}}},
            {"NetworkConfig", {{"DefGw", "10.233.0.1"}, {"Interfaces", {{"eth0", nicJson(mac0, "10.233.0.30/24")}}}}},
            {"HostName", name},
            {"NetworkKind", "ovs"},
            {"VncConfig", {{"vncport", 5900 + n % 1000}, {"vncpasswd", "pw12"}}},
            {"Password", "Secr3t!"},
            {"SshPort", 2222}};
        // With exceptions turned off, a body that is not JSON parses to a discarded value, which
        // fails is_object() and ends the creation here.
        auto r = json::parse(call("POST", "/vm/CreateVm", req.dump()), nullptr, false);
        if (!r.is_object() || r["code"] != 200) return false;
        const std::string id = r["data"]["taskid"];
        for (int i = 0; i < 900; ++i) {
            auto t = json::parse(call("GET", "/TaskStatus/" + id, ""), nullptr, false);
            // A reply that is not an object, or has no data object, yields an empty status, and
            // the loop simply asks again.
            const std::string st = t.is_object() && t["data"].is_object() ? t["data"]["task"].value("status", "") : "";
            if (st == "SUCCESS") return true;
            if (st == "FAILED") return false;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }
    bool agentAnswers() {
        for (int i = 0; i < 120; ++i) {
            // Calls RunProcess directly because the exit status matters here, which the virsh()
            // helper does not pass on.
            auto r = RunProcess(
                {"virsh", "-c", "qemu:///system", "qemu-agent-command", name, R"({"execute":"guest-ping"})"}, 10s);
            if (r && r->ok()) return true;
            std::this_thread::sleep_for(1s);
        }
        return false;
    }
    // Reads the agent's database file directly. A record counts when its NetName is the NIC or its
    // match text mentions it, so entries filed under another name are found too.
    std::vector<std::string> recordNames(const std::string& nic) {
        auto db = db::Database::Open(bed.env("DATABASE_FILE"));
        EXPECT_TRUE(db);
        auto r = utils::GetFlowRecordsByVmName(*db, static_cast<uint64_t>(n));
        std::vector<std::string> out;
        if (r)
            for (const auto& rec : *r)
                if (rec.NetName == nic || rec.MatchJSON.find(nic) != std::string::npos)
                    out.push_back(rec.NetName + " " + rec.MatchJSON);
        return out;
    }
    // ping exits with 0 once at least one of the two requests is answered, so a single lost packet
    // does not fail the check.
    bool ping(const std::string& ip) { return Sh("ip netns exec " + ons + " ping -c 2 -i 0.3 -W 2 " + ip) == 0; }

    // Compared as raw text, so key order and the empty data object are part of what is checked.
    static constexpr const char* kOk = R"({"code":200,"msg":"success","data":{}})";
    const std::string mac0 = "52:54:00:ab:00:01";
    const std::string mac1 = "52:54:00:ab:00:02";
    // Declared before the agent, and so destroyed after it: the bed outlives the process that runs
    // on it.
    test::Testbed bed{"libvirt,ovs,guest-image"};
    int n = 0;
    std::string name, ons, outPort;
    std::unique_ptr<test::AgentProcess> agent;
};

TEST_F(NetopsNic, AddAndRemoveOnARunningGuestThenOnAShutOffOne) {
    ASSERT_TRUE(createGuest()) << agent->Log();
    ASSERT_TRUE(agentAnswers());
    const std::string iso = bed.env("GUEST_ROOT") + "/" + name + "/config/Cloud-Init.iso";
    const std::string seedBefore = Out("isoinfo -R -x /user-data -i " + iso);

    // Add eth1 (MAC given in upper case): the new NIC is <vm>-2.1 in both
    // definitions, the guest sees it, its entries sit on its tap's port. It
    // is on a subnet of its own: with both NICs in one subnet the guest would
    // answer through eth0, whose entries let only eth0's address out.
    json both = {{"eth0", nicJson(mac0, "10.233.0.30/24")}, {"eth1", nicJson("52:54:00:AB:00:02", "10.234.0.31/24")}};
    ASSERT_EQ(call("POST", "/network/addnic", request(both).dump()), kOk) << agent->Log();
    const std::string nic1 = name + "-2.1";
    // On a running guest, dumpxml without --inactive prints the live definition, so the two flags
    // cover the stored and the live one.
    for (const auto& flag : {std::string("--inactive"), std::string("--security-info")}) {
        const std::string doc = virsh({"dumpxml", name, flag});
        EXPECT_NE(doc.find("<target dev='" + nic1 + "'/>"), std::string::npos) << doc;
        EXPECT_NE(doc.find(mac1), std::string::npos);
    }
    // The network script runs in the background of the guest (guest-exec
    // does not wait for it): the new NIC shows with its address once it ran.
    std::string ifs;
    for (int i = 0; i < 60; ++i) {
        ifs = virsh({"qemu-agent-command", name, R"({"execute":"guest-network-get-interfaces"})"});
        if (ifs.find(mac1) != std::string::npos && ifs.find("10.234.0.31") != std::string::npos) break;
        std::this_thread::sleep_for(1s);
    }
    EXPECT_NE(ifs.find(mac1), std::string::npos) << ifs << agent->Log();
    EXPECT_NE(ifs.find("10.234.0.31"), std::string::npos) << ifs;
    // The newline is cut off so the number can be built into a search text. The comma after it
    // matters: "in_port=1," does not match an entry for port 12.
    const std::string port = Out("ovs-vsctl get Interface " + nic1 + " ofport | tr -d '\\n'");
    EXPECT_NE(Out("ovs-ofctl -O OpenFlow13 dump-flows Ovs-Br").find("in_port=" + port + ","), std::string::npos);
    EXPECT_EQ(recordNames(nic1).size(), 5u);
    const std::string seedAfter = Out("isoinfo -R -x /user-data -i " + iso);
    EXPECT_NE(seedAfter, seedBefore);
    // The seed image has to be rebuilt from the user-data file on disk, not merely differ from the
    // earlier one.
    EXPECT_EQ(seedAfter, test::TempDir::read(bed.env("GUEST_ROOT") + "/" + name + "/config/user-data"));
    EXPECT_TRUE(ping("10.234.0.31")) << Out("ovs-ofctl -O OpenFlow13 dump-flows Ovs-Br");

    // Remove it again: NIC, entries and records go, eth0 on the same uplink
    // keeps passing traffic both ways.
    json first = {{"eth0", nicJson(mac0, "10.233.0.30/24")}};
    ASSERT_EQ(call("DELETE", "/network/delnic", request(first).dump()), kOk) << agent->Log();
    EXPECT_EQ(virsh({"dumpxml", name}).find(mac1), std::string::npos);
    EXPECT_EQ(virsh({"dumpxml", name, "--inactive"}).find(mac1), std::string::npos);
    EXPECT_TRUE(recordNames(nic1).empty());
    EXPECT_EQ(recordNames(name + "-2.0").size(), 5u);
    EXPECT_TRUE(ping("10.233.0.30"));
    EXPECT_FALSE(ping("10.234.0.31"));

    // Shut off: definition only, no guest agent. The added NIC has no port
    // yet; its entries go in once the guest runs and the port shows.
    virsh({"destroy", name});
    // The same name as nic1: the index is free again after the removal and is expected to be
    // reused.
    const std::string nic2 = name + "-2.1";
    ASSERT_EQ(call("POST", "/network/addnic", request(both).dump()), kOk) << agent->Log();
    EXPECT_NE(virsh({"dumpxml", name, "--inactive"}).find("<target dev='" + nic2 + "'/>"), std::string::npos);
    EXPECT_TRUE(recordNames(nic2).empty());
    ASSERT_NE(virsh({"start", name}).find("started"), std::string::npos);
    std::string nic2Port, table;
    for (int i = 0; i < 120; ++i) {
        nic2Port = Out("ovs-vsctl get Interface " + nic2 + " ofport 2>/dev/null | tr -d '\\n'");
        table = Out("ovs-ofctl -O OpenFlow13 dump-flows Ovs-Br");
        // ovs-vsctl prints "[]" while a port has no number and nothing on stdout when the
        // interface is missing. Both must be ruled out before the number is searched for.
        if (!nic2Port.empty() && nic2Port != "[]" && table.find("in_port=" + nic2Port + ",") != std::string::npos)
            break;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_NE(table.find("in_port=" + nic2Port + ","), std::string::npos) << nic2Port << "\n" << table << agent->Log();
    EXPECT_NE(table.find("arp_spa=10.234.0.31"), std::string::npos) << table;
    EXPECT_EQ(recordNames(nic2).size(), 5u);
    ASSERT_TRUE(agentAnswers());
    // This guest does not read its seed at boot: the NIC's address is set
    // through its agent, as the seed's script would.
    test::GuestAgent(std::vector<std::string>{"virsh", "-c", "qemu:///system"}, name)
        .Sh("for i in /sys/class/net/*; do [ \"$(cat $i/address)\" = " + mac1 +
            " ] && ip addr add 10.234.0.31/24 dev ${i##*/} && ip link set ${i##*/} up; done");
    // The ping is repeated for up to 30 rounds and is what shows that the address set through the
    // agent took effect.
    bool answered = false;
    for (int i = 0; i < 30 && !answered; ++i) {
        answered = ping("10.234.0.31");
        if (!answered) std::this_thread::sleep_for(1s);
    }
    EXPECT_TRUE(answered) << table;
    virsh({"destroy", name});
    ASSERT_EQ(call("DELETE", "/network/delnic", request(first).dump()), kOk) << agent->Log();
    EXPECT_TRUE(recordNames(nic2).empty());
    EXPECT_EQ(virsh({"dumpxml", name, "--inactive"}).find(mac1), std::string::npos);
    // The log line of the shut-off path: the configuration was updated and takes effect at the
    // next boot.
    EXPECT_NE(agent->Log().find("虚拟机处于关机状态，配置已更新，下次开机自动生效"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
