// NIC hot-remove's clean-up of a guest's flows and records (on libvirt's
// test driver, which cannot detach devices), the NIC definitions, and the
// pieces of an uplink bridge set-up that need no switch: the topology
// reading, the name and address checks, the ifcfg files.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/fake_controller.h"
#include "../support/log_capture.h"
#include "../support/temp_dir.h"
#include "service/network_service.h"
#include "utils/db/init.h"
#include "utils/guest/guest_layout.h"
#include "utils/libvirt/connection.h"
#include "utils/network/flow_records.h"
#include "utils/network/ovs_bridge.h"
#include "utils/seed/cloud_init.h"
#include "utils/vmxml/nic_devices.h"

namespace vantrel {
namespace {

// Checks NIC removal through the real service first, then the plain functions around NICs and
// uplink bridges, mostly as tables of cases. The removal fixture builds a guest from the XML made
// here, puts its flow records in a database, and then compares those records with the posts a fake
// controller received. The parser and guard tests need no set-up, since text or structs go in and
// a value or an exact message comes out. The ifcfg tests work in temporary directories and follow
// the order save, check, write, restore. Error texts are compared literally, so rewording a
// message means changing it here too.
std::string iface(const std::string& mac, const std::string& dev) {
    return "<interface type='bridge'><mac address='" + mac +
           "'/><source bridge='Ovs-Br'/><virtualport type='openvswitch'/><target dev='" + dev +
           "'/><model type='virtio'/></interface>";
}

TEST(NicDefinitions, NextIndexFollowsTheHighestNumberedTarget) {
    struct Case {
        std::vector<std::string> targets;
        size_t next;
    };
    const Case cases[] = {
        {{}, 0},
        {{"kvm7-2.0", "kvm7-2.3"}, 4},
        {{"kvm7-2.1", "vnet0", "kvm7-2.x", "tap.", "kvm7-3.0"}, 2},
        {{"vnet0"}, 0},
    };
    for (const auto& c : cases) {
        std::vector<vmxml::DomainInterface> ifs;
        for (const auto& t : c.targets) {
            vmxml::DomainInterface nic;
            nic.targetDev = t;
            ifs.push_back(nic);
        }
        EXPECT_EQ(vmxml::NextNicIndex(ifs), c.next) << ::testing::PrintToString(c.targets);
    }
}

TEST(NicDefinitions, FragmentsAndParsing) {
    // The MAC goes in with upper-case letters and is expected back in lower case, so later
    // comparisons by MAC need only one spelling.
    auto add = vmxml::NewNicFragment("52:54:00:AA:BB:CC", "kvm7-3.2");
    ASSERT_TRUE(add);
    auto parsed = vmxml::ParseInterfaces("<domain><devices>" + *add + "</devices></domain>");
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 1u);
    const auto& i = parsed->front();
    EXPECT_EQ(i.type, "bridge");
    EXPECT_EQ(i.mac, "52:54:00:aa:bb:cc");
    EXPECT_EQ(i.bridge, "Ovs-Br");
    EXPECT_EQ(i.portType, "openvswitch");
    EXPECT_EQ(i.targetDev, "kvm7-3.2");
    EXPECT_EQ(i.model, "virtio");
    EXPECT_NE(add->find("<tag id=\"233\""), std::string::npos) << *add;
    EXPECT_EQ(add->find("driver"), std::string::npos);
    // Values are attribute text, never markup.
    auto odd = vmxml::NewNicFragment("52:54:00:00:00:01", "a\"/><evil/>");
    ASSERT_TRUE(odd);
    // The quote in the target name has to be escaped, or it would close the attribute and the rest
    // would become an element of its own.
    EXPECT_EQ(odd->find("<evil"), std::string::npos);
    // A trailing newline in the MAC makes the call fail; it is not trimmed away.
    EXPECT_FALSE(vmxml::NewNicFragment("52:54:00:00:00:01\n", "kvm7-2.0"));

    // The removal fragment is built from the parsed NIC and must parse again with the same target
    // device, the name that tells one NIC of a guest from another.
    const auto removed = vmxml::RemovedNicFragment(i);
    auto again = vmxml::ParseInterfaces("<domain><devices>" + removed + "</devices></domain>");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->front().targetDev, "kvm7-3.2");
    // Broken XML is an error, not an empty list, so a caller cannot mistake it for a guest without
    // NICs.
    EXPECT_FALSE(vmxml::ParseInterfaces("<domain"));
}

// A shut-off guest kvm5 with two NICs on the default uplink, each with its
// entries and records; the controller stand-in answers every post.
class NicRemoval : public ::testing::Test {
protected:
    // The order matters: the port list has to be there before the flows are added, because the
    // entries match on port numbers, and the controller is cleared last so that a test counts only
    // its own posts.
    void SetUp() override {
        auto db = db::InitDB(dir.file("net.db"));
        ASSERT_TRUE(db) << db.error().text();
        database = *db;
        svc = std::make_unique<service::NetworkService>(
            database, std::make_shared<utils::RyuClient>(ctl.url(), std::chrono::seconds(5)), hypervisor, seeds);
        // These numbers come back in the records: in_port 7 for kvm5-2.0, 8 for kvm5-2.1, and 10
        // for the patch port that carries the return path of both NICs.
        ctl.SetPorts(2, R"([{"name":"Ovs-Br","port_no":"LOCAL"},{"name":"Obr-to-Fout","port_no":10},)"
                        R"({"name":"kvm5-2.0","port_no":7},{"name":"kvm5-2.1","port_no":8}])");
        auto conn = hypervisor.GetLibvirtConn();
        ASSERT_TRUE(conn);
        const std::string xml =
            "<domain type='test'><name>kvm5</name><memory>65536</memory><os><type>hvm</type></os>"
            "<devices>" +
            iface("52:54:00:00:00:05", "kvm5-2.0") + iface("52:54:00:00:00:06", "kvm5-2.1") + "</devices></domain>";
        // Defining a domain does not start it, which keeps the guest shut off. Freeing the handle
        // afterwards releases only the handle; the definition stays with the driver.
        virDomainPtr d = virDomainDefineXML(conn->get(), xml.c_str());
        ASSERT_NE(d, nullptr);
        virDomainFree(d);
        seed::SeedRequest s{.VmName = "kvm5", .HostName = "kvm5", .Password = "pw", .SshPort = 22, .Network = {}};
        ASSERT_TRUE(seeds.CreateCloudInitIso(s));
        // A NIC gets four records whatever its addresses, and three more for each address
        // (arp_spa, arp_tpa and nw_src). One address therefore gives 4 + 3 = 7 records, and the
        // two of the next NIC give 4 + 6 = 10.
        ASSERT_TRUE(svc->AddVmNetworkFlows("kvm5-2.0", "52:54:00:00:00:05", {"10.0.0.5"}, 2));
        ASSERT_TRUE(svc->AddVmNetworkFlows("kvm5-2.1", "52:54:00:00:00:06", {"10.0.0.6", "10.0.0.7"}, 2));
        ctl.Clear();
    }
    // The test driver keeps its default host inside this process while a connection is open, so
    // closing it lets the next test define kvm5 afresh.
    void TearDown() override { hypervisor.CloseLibvirtConn(); }

    // Gives each record of guest number 5 as its port name, a space and its match. The order is
    // whatever the query returned, so a test that compares contents sorts first. A failed query
    // fails the test and yields an empty list.
    std::vector<std::string> records() {
        std::vector<std::string> out;
        auto r = utils::GetFlowRecordsByVmName(*database, 5);
        EXPECT_TRUE(r);
        if (r)
            for (const auto& rec : *r) out.push_back(rec.NetName + " " + rec.MatchJSON);
        return out;
    }
    // The request lists the NICs that are to stay. The MAC ending in 06 is missing from it, and
    // that is what marks kvm5-2.1 for removal. Each call builds a new request, so a test may spoil
    // its copy.
    static model::ConfigIpsReq keepOnlyFirst() {
        model::ConfigIpsReq req;
        req.VmName = "kvm5";
        req.NetConfig.Interfaces["eth0"] = {.Mac = "52:54:00:00:00:05",
                                            .Bridge = "",
                                            .Dpid = 2,
                                            .IpList = {{.IPs = {"10.0.0.5/24"}, .Gateway = ""}},
                                            .Vlan = 0};
        return req;
    }

    test::LogCapture log;
    test::TempDir dir;
    test::TempDir guests;
    libvirt::Hypervisor hypervisor{{"test:///default", ""}};
    // Members are built in the order written: the layout needs the path of guests, and the seed
    // builder below needs the layout.
    const guest::GuestLayout layout{guests.path().string()};
    const seed::SeedBuilder seeds{layout, {"genisoimage", std::chrono::seconds(60)}};
    test::FakeController ctl;
    std::shared_ptr<db::Database> database;
    // Declared last and so destroyed first, while the hypervisor and seed builder it was given
    // still exist.
    std::unique_ptr<service::NetworkService> svc;
};

TEST_F(NicRemoval, OnlyTheRemovedNicsReturnPathGoesAndTheFailureIsNamed) {
    // Taken before the removal to prove that both NICs really have their records; otherwise a
    // set-up that wrote too little could pass for a clean-up.
    const auto before = records();
    ASSERT_EQ(before.size(), 7u + 10u);
    auto st = svc->RemoveNicAndApplyNetwork(keepOnlyFirst());
    // The test driver cannot detach a device: the route says so, naming the
    // NIC, after the flows, the records and the seed were dealt with.
    ASSERT_FALSE(st);
    // The text ends at the opening bracket because the reason that follows is libvirt's own and
    // may be worded differently.
    EXPECT_NE(st.error().text().find("以下网卡未能完整删除: kvm5-2.1 ("), std::string::npos) << st.error().text();
    EXPECT_TRUE(log.contains("✅ 网络配置已持久化到 Cloud-Init ISO"));

    // Exactly the first NIC's five records are left: its own three and its
    // return-path entries 4 and 7 on the shared patch port.
    const std::vector<std::string> want = {
        R"(kvm5-2.0 {"eth_type":2054,"in_port":7})",
        R"(kvm5-2.0 {"arp_spa":"10.0.0.5","eth_type":2054,"in_port":7})",
        R"(kvm5-2.0 {"dl_src":"52:54:00:00:00:05","in_port":7})",
        R"(Obr-to-Fout {"arp_tpa":"10.0.0.5","eth_type":2054,"in_port":10})",
        R"(kvm5-2.0 {"eth_type":2048,"in_port":7})",
        R"(kvm5-2.0 {"eth_type":2048,"in_port":7,"nw_src":"10.0.0.5"})",
        R"(Obr-to-Fout {"dl_dst":"52:54:00:00:00:05","eth_type":2048,"in_port":10})",
    };
    // Both lists are sorted before the comparison, so the order in which the database returns rows
    // does not matter.
    auto after = records();
    std::sort(after.begin(), after.end());
    auto sorted = want;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(after.size(), 7u);
    EXPECT_EQ(after, sorted);
    // One strict delete per record of the second NIC: 7 own + 3 return path.
    EXPECT_EQ(ctl.Posts().size(), 10u);
    for (const auto& p : ctl.Posts()) {
        // A strict delete takes only the entry with exactly this match and priority. A loose one
        // would also take every narrower entry, which on the shared patch port could reach the
        // other NIC's return path.
        EXPECT_EQ(p.path, "/stats/flowentry/delete_strict");
        // The closing quote ties the search to the end of a value, so neither the address nor,
        // below, the MAC of the NIC that stays may appear in a delete.
        EXPECT_EQ(p.body.find("10.0.0.5\""), std::string::npos) << p.body;
        EXPECT_EQ(p.body.find(":05\""), std::string::npos) << p.body;
    }
}

TEST_F(NicRemoval, ARecordWhoseSwitchDeleteFailedIsKept) {
    // Every delete is now answered with an error, so no entry of the second NIC can be taken as
    // gone.
    ctl.SetPostReply(500, "switch busy");
    auto st = svc->RemoveNicAndApplyNetwork(keepOnlyFirst());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("kvm5-2.1 (部分流表未能删除，记录已保留)"), std::string::npos)
        << st.error().text();
    // All 7 + 10 records are still there. A record is the only trace of an entry that may remain
    // on the switch; dropping it would leave nothing to delete by later.
    EXPECT_EQ(records().size(), 17u);
}

TEST_F(NicRemoval, BadConfigurationChangesNothing) {
    auto req = keepOnlyFirst();
    // The last octet is out of range. The request must be turned down before anything is touched,
    // hence the unchanged 17 records and the empty list of posts.
    req.NetConfig.Interfaces["eth0"].IpList[0].IPs = {"10.0.0.300"};
    auto st = svc->RemoveNicAndApplyNetwork(req);
    ASSERT_FALSE(st);
    EXPECT_EQ(records().size(), 17u);
    EXPECT_TRUE(ctl.Posts().empty());
    req = keepOnlyFirst();
    // Read as a number, 05 would be 5 and lead to the existing guest kvm5. The leading zero is
    // refused instead, for adding as well as for removing.
    req.VmName = "kvm05";
    EXPECT_FALSE(svc->RemoveNicAndApplyNetwork(req));
    EXPECT_FALSE(svc->AddNicAndApplyNetwork(req));
    EXPECT_EQ(records().size(), 17u);
}

// A port belongs to the last Bridge line above it. Quotes around names are dropped, and the
// Controller, Interface, type, tag and version lines add nothing, so three ports are left.
TEST(OvsTopology, ShowOutputMapsPortsToBridges) {
    const std::string show = R"(2f1c-uuid
    Bridge "Up3"
        Controller "tcp:127.0.0.1:6653"
        Port "Up3-to-Obr"
            Interface "Up3-to-Obr"
                type: patch
        Port eth9
            Interface eth9
    Bridge Ovs-Br
        Port kvm5-2.0
            tag: 233
            Interface kvm5-2.0
    ovs_version: "3.1.0"
)";
    const auto topo = utils::ParseOvsShow(show);
    EXPECT_EQ(topo, (utils::OvsTopology{{"Up3-to-Obr", "Up3"}, {"eth9", "Up3"}, {"kvm5-2.0", "Ovs-Br"}}));
    // Without a bridge above it a port has nowhere to go and is left out; this is not an error.
    EXPECT_TRUE(utils::ParseOvsShow("Port orphan\n").empty());
    struct Case {
        const char* what;
        std::string text;
        utils::OvsTopology want;
    } cases[] = {
        {"empty", "", {}},
        {"a port before any bridge is dropped", "Port p1\nBridge b\nPort p2\n", {{"p2", "b"}}},
        {"carriage returns and tabs trimmed", "\tBridge b\r\n\t\tPort p\r\n", {{"p", "b"}}},
        {"Interface lines and words that only start alike ignored",
         "Bridge b\nPortal x\nInterface q\nPort p\n",
         {{"p", "b"}}},
    };
    // The parser returns a plain map, so odd input shows up as fewer entries.
    for (const auto& c : cases) EXPECT_EQ(utils::ParseOvsShow(c.text), c.want) << c.what;
}

TEST(BridgeInput, NamesAndAddresses) {
    // The longest good name has 15 characters, the most Linux allows for an interface; the first
    // long one in the bad list has 16.
    for (const std::string good : {"eth0", "ens1f0.100", "br_up-3", "abcdefghijklmno"})
        EXPECT_TRUE(utils::CheckInterfaceName(good, "网卡")) << good;
    // Names end up in file names and in lines of ifcfg files, so a slash, a newline, a space or
    // shell characters would change more than the name. A leading dash or dot is refused too.
    for (const std::string bad : {"", "abcdefghijklmnop", "-x", ".x", "a b", "a/b", "a;reboot", "$(x)", "a\nb", "é"})
        EXPECT_FALSE(utils::CheckInterfaceName(bad, "网卡")) << bad;

    struct Case {
        std::string text;
        std::string cidr;  // empty: refused
    };
    // A missing prefix becomes 24, and both ends of the range, 0 and 32, are allowed. The address
    // with a newline would otherwise add a second IPADDR line to the file. Trailing blanks are
    // refused, not trimmed.
    const Case cases[] = {
        {"192.168.1.10", "192.168.1.10/24"},
        {"10.0.0.1/8", "10.0.0.1/8"},
        {"10.0.0.1/0", "10.0.0.1/0"},
        {"10.0.0.1/32", "10.0.0.1/32"},
        {"10.0.0.1/033", ""},
        {"10.0.0.1/33", ""},
        {"10.0.0.1/", ""},
        {"10.0.0.1/-1", ""},
        {"10.0.0.256", ""},
        {"fe80::1/64", ""},
        {"10.0.0.1/24\nIPADDR=1.1.1.1", ""},
        {"1.2.3.4 ", ""},
    };
    for (const auto& c : cases) {
        auto a = utils::ParseHostAddress(c.text);
        EXPECT_EQ(a ? a->cidr() : "", c.cidr) << c.text;
    }
}

TEST(BridgeInput, IfcfgFilesAreWrittenWhole0644) {
    test::TempDir root;
    // The address has no prefix, so the bridge file must show PREFIX=24. The address goes to the
    // bridge alone; the NIC's file only names the bridge it belongs to.
    ASSERT_TRUE(utils::WriteOvsNetworkScripts(root.path().string(), "eth9", "Up3", "192.168.1.10"));
    EXPECT_EQ(test::TempDir::read(root.file("ifcfg-eth9")),
              "DEVICE=eth9\nONBOOT=yes\nHOTPLUG=no\nNM_CONTROLLED=no\nBOOTPROTO=none\nTYPE=OVSPort\nDEVICETYPE=ovs\n"
              "OVS_BRIDGE=Up3\n");
    EXPECT_EQ(test::TempDir::read(root.file("ifcfg-Up3")),
              "DEVICE=Up3\nONBOOT=yes\nHOTPLUG=no\nNM_CONTROLLED=no\nDEVICETYPE=ovs\nTYPE=OVSBridge\n"
              "BOOTPROTO=static\nIPADDR=192.168.1.10\nPREFIX=24\n");
    for (const char* f : {"ifcfg-eth9", "ifcfg-Up3"}) {
        struct stat st {};
        ASSERT_EQ(::stat(root.file(f).c_str(), &st), 0);
        // The mask includes the setuid, setgid and sticky bits, so the mode has to be exactly
        // 0644.
        EXPECT_EQ(st.st_mode & 07777, 0644u) << f;
    }
    // Without an address the bridge gets BOOTPROTO=none and no IPADDR or PREFIX line.
    EXPECT_EQ(utils::BridgeScriptText("Up3", ""),
              "DEVICE=Up3\nONBOOT=yes\nHOTPLUG=no\nNM_CONTROLLED=no\nDEVICETYPE=ovs\nTYPE=OVSBridge\nBOOTPROTO=none\n");
    EXPECT_NE(utils::BridgeScriptText("Up3", "10.1.0.2/16").find("IPADDR=10.1.0.2\nPREFIX=16\n"), std::string::npos);
    // Neither file can be written here, and the error reported is the one for the NIC's file.
    auto st = utils::WriteOvsNetworkScripts(root.file("missing/dir"), "eth9", "Up3", "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().rfind("写入物理网卡配置文件失败: ", 0), 0u) << st.error().text();
}

// What the agent writes for a NIC and its bridge is given back only while
// it is still what the agent wrote; anything else in the directory stays.
TEST(BridgeFiles, GivenBackOnlyWhileTheyHoldWhatTheAgentWrote) {
    const std::string nicOwn = "DEVICE=eth9\nBOOTPROTO=dhcp\nONBOOT=yes\n";
    const std::string edited = "DEVICE=eth9\n# changed by the operator\n";
    struct File {
        std::string text;
        mode_t mode;
    };
    // One round of writing and giving back: the state before, what happens in between, and what
    // must be left.
    struct Case {
        const char* what;
        std::optional<File> nicBefore;                  // the NIC's own file before the bridge
        std::function<void(test::TempDir&)> meanwhile;  // between writing and giving back
        bool copyKnown;                                 // false: a bridge made before copies were kept
        std::optional<File> nicAfter;
        std::optional<std::string> bridgeAfter;
    };
    const auto none = [](test::TempDir&) {};
    // The operator's edit is expected at 0644, not at the 0600 the file had before the bridge.
    // Where no copy is known the original text is lost, so the agent's NIC file is removed with
    // nothing put in its place.
    const Case cases[] = {
        {"the NIC's own file comes back with its mode", File{nicOwn, 0600}, none, true, File{nicOwn, 0600}, {}},
        {"a NIC without a file of its own ends without one", {}, none, true, {}, {}},
        {"a NIC file changed since stays as it is",
         File{nicOwn, 0600},
         [&](test::TempDir& d) { d.write("ifcfg-eth9", edited); },
         true,
         File{edited, 0644},
         {}},
        {"a bridge file changed since stays as it is",
         {},
         [](test::TempDir& d) { d.write("ifcfg-Up3", "DEVICE=Up3\nMTU=9000\n"); },
         true,
         {},
         "DEVICE=Up3\nMTU=9000\n"},
        {"no copy known: the agent's NIC file goes", File{nicOwn, 0600}, none, false, {}, {}},
        {"both removed since: the NIC's own file still comes back",
         File{nicOwn, 0600},
         [](test::TempDir& d) {
             ::unlink(d.file("ifcfg-eth9").c_str());
             ::unlink(d.file("ifcfg-Up3").c_str());
         },
         true,
         File{nicOwn, 0600},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string d = dir.path().string();
        dir.write("ifcfg-eth0", "DEVICE=eth0\nBOOTPROTO=dhcp\n");  // another NIC's: never touched
        if (c.nicBefore) {
            dir.write("ifcfg-eth9", c.nicBefore->text);
            // A mode other than the agent's 0644 shows whether the restore brings back the mode as
            // well as the text.
            ASSERT_EQ(::chmod(dir.file("ifcfg-eth9").c_str(), c.nicBefore->mode), 0);
        }
        // The copy has to be taken before the write below, or it would hold the agent's text. A
        // missing file is no failure; the copy then records that nothing existed.
        auto copy = utils::SaveNicScript(d, "eth9");
        ASSERT_TRUE(copy) << copy.error().text();
        EXPECT_EQ(copy->existed, c.nicBefore.has_value());
        // This passes only before the write, since the bridge's file exists afterwards.
        ASSERT_TRUE(utils::CheckBridgeScriptFree(d, "Up3"));
        ASSERT_TRUE(utils::WriteOvsNetworkScripts(d, "eth9", "Up3", "10.1.0.2/16"));
        c.meanwhile(dir);
        // Leaving a changed file in place still counts as success, so the status alone does not
        // tell what was removed; the checks below look at the files.
        auto st = utils::RestoreOvsNetworkScripts(d, "eth9", "Up3",
                                                  c.copyKnown ? std::optional<utils::SavedFile>(*copy) : std::nullopt);
        ASSERT_TRUE(st) << st.error().text();

        struct stat sb {};
        if (c.nicAfter) {
            EXPECT_EQ(test::TempDir::read(dir.file("ifcfg-eth9")), c.nicAfter->text);
            ASSERT_EQ(::stat(dir.file("ifcfg-eth9").c_str(), &sb), 0);
            EXPECT_EQ(sb.st_mode & 07777, c.nicAfter->mode);
        } else {
            EXPECT_NE(::stat(dir.file("ifcfg-eth9").c_str(), &sb), 0);
        }
        if (c.bridgeAfter)
            EXPECT_EQ(test::TempDir::read(dir.file("ifcfg-Up3")), *c.bridgeAfter);
        else
            EXPECT_NE(::stat(dir.file("ifcfg-Up3").c_str(), &sb), 0);
        EXPECT_EQ(test::TempDir::read(dir.file("ifcfg-eth0")), "DEVICE=eth0\nBOOTPROTO=dhcp\n");
    }
}

TEST(BridgeFiles, AnExistingBridgeFileIsNeverWrittenOver) {
    test::TempDir dir;
    const std::string d = dir.path().string();
    dir.write("ifcfg-Up3", "DEVICE=Up3\nTYPE=OVSBridge\n# the operator's\n");
    // The link points to nothing. A check that followed it would find no file and call the name
    // free, and a write through it would create a file somewhere else.
    ASSERT_EQ(::symlink("/nonexistent/ifcfg", dir.file("ifcfg-Up4").c_str()), 0);
    for (const char* bridge : {"Up3", "Up4"}) {
        SCOPED_TRACE(bridge);
        auto st = utils::CheckBridgeScriptFree(d, bridge);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(),
                  "操作被拒绝：网桥配置文件 " + dir.file(std::string("ifcfg-") + bridge) + " 已存在");
        // Written anyway (another party made it between check and write):
        // the write fails and the file stays.
        st = utils::WriteOvsNetworkScripts(d, "eth9", bridge, "");
        // The write itself has to refuse an existing name, because the earlier check cannot cover
        // what appears after it.
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text().rfind("写入 OVS 网桥配置文件失败: ", 0), 0u) << st.error().text();
    }
    EXPECT_EQ(test::TempDir::read(dir.file("ifcfg-Up3")), "DEVICE=Up3\nTYPE=OVSBridge\n# the operator's\n");
    // The link is read, not followed, to show that it was neither replaced nor redirected.
    EXPECT_EQ(std::filesystem::read_symlink(dir.file("ifcfg-Up4")), "/nonexistent/ifcfg");
    // Giving back leaves both alone: neither holds what the agent writes.
    ASSERT_TRUE(utils::RestoreOvsNetworkScripts(d, "", "Up3", std::nullopt));
    EXPECT_EQ(test::TempDir::read(dir.file("ifcfg-Up3")), "DEVICE=Up3\nTYPE=OVSBridge\n# the operator's\n");
}

// Builds a route with the fields the refusal messages show. With table 254 the message names no
// table, while 4243 appears as "table 4243".
utils::NicRoute route(const std::string& dst, const std::string& gateway = "", uint32_t table = 254) {
    utils::NicRoute r;
    r.dst = dst;
    r.gateway = gateway;
    r.table = table;
    return r;
}

TEST(NicTakeover, RefusedWhereTheHostWouldBeCutOff) {
    // A NIC that may be taken over as it stands: its one route runs through a gateway and can move
    // with the address. Each case adds a single reason to refuse, or something that must not count
    // as one.
    utils::NicFacts base;
    base.name = "eth9";
    // Compared with the interface that leads to the platform: 7 is refused, 3 is allowed.
    base.ifindex = 7;
    base.addresses = {"10.1.0.2/16", "2001:db8::2/64"};
    base.routes = {route("10.50.0.0/16", "10.1.0.1")};
    const utils::NicRoute deflt = route("default", "10.1.0.1");
    struct Case {
        const char* what;
        std::function<void(utils::NicFacts&, utils::TakeoverGuards&)> setup;
        std::string error;  // empty: allowed
    };
    // Listen addresses are compared by value, so 2001:db8:0::2 matches the NIC's 2001:db8::2,
    // while the message keeps the spelling given. The wildcard addresses are not tied to one NIC
    // and do not block the takeover.
    const Case cases[] = {
        {"routes that move with the address", [](auto&, auto&) {}, ""},
        {"the loopback device",
         [](auto& f, auto&) {
             f.name = "lo";
             f.loopback = true;
         },
         "操作被拒绝：网卡 [lo] 是回环设备，不可接管"},
        {"a default route", [&](auto& f, auto&) { f.defaultRoutes = {deflt}; },
         "操作被拒绝：网卡 [eth9] 承载默认路由 (default via 10.1.0.1)，接管会切断宿主机的网络"},
        {"a default route of another table",
         [](auto& f, auto&) { f.defaultRoutes = {route("default", "10.1.0.1", 4243)}; },
         "操作被拒绝：网卡 [eth9] 承载默认路由 (default via 10.1.0.1 table 4243)，接管会切断宿主机的网络"},
        {"the listen address", [](auto&, auto& g) { g.listenHost = "10.1.0.2"; },
         "操作被拒绝：网卡 [eth9] 持有本代理的监听地址 10.1.0.2"},
        {"the listen address written another way", [](auto&, auto& g) { g.listenHost = "2001:db8:0::2"; },
         "操作被拒绝：网卡 [eth9] 持有本代理的监听地址 2001:db8:0::2"},
        {"a listen address elsewhere", [](auto&, auto& g) { g.listenHost = "10.1.0.3"; }, ""},
        {"listening on every address", [](auto&, auto& g) { g.listenHost = "0.0.0.0"; }, ""},
        {"listening on every IPv6 address", [](auto&, auto& g) { g.listenHost = "::"; }, ""},
        {"the route to the platform",
         [](auto&, auto& g) {
             g.platformAddress = "192.0.2.50";
             g.platformOif = 7;
         },
         "操作被拒绝：网卡 [eth9] 承载到平台地址 192.0.2.50 的路由，接管会切断平台与本机的连接"},
        {"the platform reached elsewhere",
         [](auto&, auto& g) {
             g.platformAddress = "192.0.2.50";
             g.platformOif = 3;
         },
         ""},
        {"a multipath route", [](auto& f, auto&) { f.multipath = {route("10.60.0.0/16")}; },
         "操作被拒绝：网卡 [eth9] 上的多路径路由 10.60.0.0/16 无法随地址迁移"},
    };
    for (const auto& c : cases) {
        utils::NicFacts f = base;
        utils::TakeoverGuards g;
        // An address the NIC does not hold, so that the listen check stays quiet unless a case
        // sets it.
        g.listenHost = "127.0.0.1";
        c.setup(f, g);
        auto st = utils::CheckNicTakeover(f, g);
        EXPECT_EQ(st ? "" : st.error().text(), c.error) << c.what;
    }
}

TEST(NicRoutes, SurviveTheRecord) {
    std::vector<utils::NicRoute> routes = {route("10.50.0.0/16", "10.1.0.1"),
                                           route("2001:db8:50::/48", "2001:db8::1", 4242), route("10.51.0.0/16")};
    // The three routes differ on purpose: one with a metric, an IPv6 one with a preferred source
    // and its own table, and one with neither gateway nor metric but with a scope. A field lost on
    // the way to JSON and back shows up as an inequality.
    routes[0].hasMetric = true;
    routes[0].metric = 7;
    routes[0].protocol = 4;
    routes[1].ipv6 = true;
    routes[1].prefsrc = "2001:db8::2";
    routes[1].hasMetric = true;
    routes[1].metric = 1024;
    routes[1].protocol = 3;
    routes[2].protocol = 4;
    routes[2].scope = 253;
    auto back = utils::ParseNicRoutesJson(utils::NicRoutesJson(routes));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, routes);
    // An empty array is a valid record of a NIC without routes, unlike the empty string below.
    EXPECT_TRUE(utils::ParseNicRoutesJson("[]")->empty());
    // Covers no text, cut-off text, an entry with fields missing and a field of the wrong type. An
    // incomplete entry is refused as a whole, not filled up with defaults.
    for (const char* bad : {"", "{", R"([{"dst":"10.0.0.0/8"}])", R"([{"ipv6":"no"}])"}) {
        auto r = utils::ParseNicRoutesJson(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text().rfind("网桥记录中的路由无法解析: ", 0), 0u) << r.error().text();
    }
}

}  // namespace
}  // namespace vantrel
