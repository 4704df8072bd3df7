// The generated guest network script, run for real: in throwaway network
// and mount namespaces with veth devices carrying the requested MACs, once
// per configuration style, checking the files it writes and what it runs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../support/temp_dir.h"
#include "core/process.h"
#include "utils/seed/network_script.h"

namespace vantrel {
namespace {

using test::TempDir;

// Renders the network script from a configuration, has the fixture runner execute it in a scratch
// directory, and then reads back the files, the commands called and the printed messages. The
// runner gets the MACs of only two NICs, so the third one in the configuration takes the path for
// a missing device. Both tests share the configuration and differ in the style they pass. The
// netplan test also needs python3 with its yaml module.
const std::string kRunner = std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/seed/run_network_script.sh";

// eth0 and eth1 exist in the "guest"; eth2's MAC does not.
model::NetworkConfig config() {
    model::NetworkConfig cfg;
    cfg.DefGw = "10.0.0.1";
    model::InterfaceConfig eth1;
    // Written in upper case although the device is created with b1, so the script must match MACs
    // without regard to case; the file is expected to hold the lower-case form.
    eth1.Mac = "52:54:00:00:00:B1";
    eth1.IpList.push_back({{"10.0.1.5/24"}, ""});
    model::InterfaceConfig eth0;
    eth0.Mac = "52:54:00:00:00:a0";
    eth0.IpList.push_back({{"10.0.0.5/24", "10.0.0.6/24"}, "10.0.0.1"});
    eth0.IpList.push_back({{"172.16.0.9/16"}, ""});
    model::InterfaceConfig eth2;
    eth2.Mac = "52:54:00:00:00:c2";
    eth2.IpList.push_back({{"10.0.2.5/24"}, ""});
    cfg.Interfaces = {{"eth1", eth1}, {"eth0", eth0}, {"eth2", eth2}};
    return cfg;
}

// The exit code stays -1 when the script could not be rendered or the runner not started, so
// neither can pass for a successful run.
struct Run {
    int exitCode = -1;
    std::string output;
};

Run runScript(const TempDir& work, const std::string& style, const model::NetworkConfig& cfg) {
    auto script = seed::RenderNetworkScript(cfg);
    if (!script) return {};
    const std::string path = work.write("set_network.sh", *script);
    auto r = RunProcess({kRunner, work.path().string(), path, style, "52:54:00:00:00:a0", "52:54:00:00:00:b1"});
    if (!r) return {};
    // On failure the runner's own messages are put before the script's output, since the fault may
    // lie in setting up the namespaces.
    if (r->exitCode != 0) return {r->exitCode, r->combined() + TempDir::read(work.file("output"))};
    return {0, TempDir::read(work.file("output"))};
}

// Loads the file with a real YAML parser, so the test depends on its meaning and not its layout. A
// failed load gives null and unreadable output a discarded value; neither is an object, which the
// caller checks.
nlohmann::json yamlAsJson(const std::string& path) {
    auto r = RunProcess({"/usr/bin/python3", "-c",
                         "import sys, json, yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1]))))", path});
    if (!r || !r->ok()) return nullptr;
    return nlohmann::json::parse(r->out(), nullptr, false);
}

TEST(NetworkScriptInNamespace, SysconfigStyle) {
    TempDir work;
    auto run = runScript(work, "sysconfig", config());
    ASSERT_EQ(run.exitCode, 0) << run.output;

    // The default gateway does not appear in this file; it belongs in the network file checked
    // below.
    EXPECT_EQ(TempDir::read(work.file("etc/sysconfig/network-scripts/ifcfg-eth0")),
              "TYPE=Ethernet\nBOOTPROTO=static\nNAME=eth0\nDEVICE=eth0\nHWADDR=52:54:00:00:00:a0\nONBOOT=yes\n"
              "IPADDR0=10.0.0.5\nPREFIX0=24\nIPADDR1=10.0.0.6\nPREFIX1=24\nIPADDR2=172.16.0.9\nPREFIX2=16\n");
    EXPECT_EQ(TempDir::read(work.file("etc/sysconfig/network-scripts/ifcfg-eth1")),
              "TYPE=Ethernet\nBOOTPROTO=static\nNAME=eth1\nDEVICE=eth1\nHWADDR=52:54:00:00:00:b1\nONBOOT=yes\n"
              "IPADDR0=10.0.1.5\nPREFIX0=24\n");
    EXPECT_FALSE(std::filesystem::exists(work.file("etc/sysconfig/network-scripts/ifcfg-eth2")));
    // The old gateway line is replaced, the rest of the file kept.
    EXPECT_EQ(TempDir::read(work.file("etc/sysconfig/network")), "NETWORKING=yes\nGATEWAY=10.0.0.1\n");
    // Only the files of the style in use may appear, and the single restart below must be the only
    // command called.
    EXPECT_FALSE(std::filesystem::exists(work.file("etc/netplan/99-agent-network.yaml")));
    EXPECT_EQ(TempDir::read(work.file("calls")), "systemctl restart network\n");
    // A NIC that is not found is only a warning: the others are configured and the exit code stays
    // 0.
    EXPECT_NE(run.output.find("警告: 未能在系统中找到 MAC 地址为 52:54:00:00:00:c2 的物理网卡设备，跳过 eth2 的配置!"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("正在重启 network 服务..."), std::string::npos);
}

TEST(NetworkScriptInNamespace, NetplanStyleRoutesOnlyTheFirstFoundNic) {
    TempDir work;
    auto cfg = config();
    // The first NIC in name order is missing from the guest: the default
    // route goes to the first one that is found.
    cfg.Interfaces["eth00"] = cfg.Interfaces["eth2"];
    auto run = runScript(work, "netplan", cfg);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string file = work.file("etc/netplan/99-agent-network.yaml");
    auto doc = yamlAsJson(file);
    ASSERT_TRUE(doc.is_object()) << TempDir::read(file);
    EXPECT_EQ(doc["network"]["version"], 2);
    const auto& eths = doc["network"]["ethernets"];
    // Four NICs were asked for and two exist, so eth00 and eth2 must both be absent.
    ASSERT_EQ(eths.size(), 2u) << eths.dump();
    EXPECT_EQ(eths["eth0"]["match"]["macaddress"], "52:54:00:00:00:a0");
    EXPECT_EQ(eths["eth0"]["set-name"], "eth0");
    EXPECT_EQ(eths["eth0"]["addresses"], nlohmann::json::array({"10.0.0.5/24", "10.0.0.6/24", "172.16.0.9/16"}));
    // The default route appears once; eth1 must have no routes key at all, not an empty list.
    EXPECT_EQ(eths["eth0"]["routes"], nlohmann::json::parse(R"([{"to":"0.0.0.0/0","via":"10.0.0.1"}])"));
    EXPECT_EQ(eths["eth1"]["addresses"], nlohmann::json::array({"10.0.1.5/24"}));
    EXPECT_FALSE(eths["eth1"].contains("routes"));
    // eth0 comes first in the file.
    const std::string text = TempDir::read(file);
    // The parsed document says nothing about order, so this is checked on the raw text.
    EXPECT_LT(text.find("\"eth0\""), text.find("\"eth1\""));

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only the owner may read or write the netplan file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(TempDir::read(work.file("calls")), "netplan apply\n");
    EXPECT_NE(run.output.find("检测到 Netplan 环境，正在应用网络配置..."), std::string::npos);
    EXPECT_NE(run.output.find("跳过 eth00 的配置!"), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(work.file("etc/sysconfig/network-scripts/ifcfg-eth0")));
}

}  // namespace
}  // namespace vantrel
