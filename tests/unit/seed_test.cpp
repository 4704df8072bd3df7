// The cloud-init seed: IP ranges, the network script's data and checks, the
// seed files byte for byte, the ISO read back with isoinfo, and the rebuild.

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../support/log_capture.h"
#include "../support/temp_dir.h"
#include "core/process.h"
#include "utils/seed/cloud_init.h"
#include "utils/seed/guest_agent_apply.h"
#include "utils/seed/ip_range.h"
#include "utils/seed/network_script.h"

namespace vantrel {
namespace {

using test::TempDir;

// Builds an interface with a single subnet whose second field is empty. Tests that need another
// subnet append it to IpList afterwards.
model::InterfaceConfig nic(const std::string& mac, std::vector<std::string> ips) {
    model::InterfaceConfig n;
    n.Mac = mac;
    n.IpList.push_back({std::move(ips), ""});
    return n;
}

// Standard input is set just when there is data for it. A failed child gives a "<failed: " text,
// so the caller's comparison shows what went wrong.
std::string run(const std::vector<std::string>& argv, const std::string& stdinData = "") {
    ProcessOptions p;
    p.argv = argv;
    if (!stdinData.empty()) p.stdinData = stdinData;
    auto r = RunProcess(p);
    if (!r || !r->ok()) return "<failed: " + (r ? r->combined() : r.error().text()) + ">";
    return r->out();
}

// Decoding with the base64 command keeps the expected value independent of the project's own
// Base64 code.
std::string decodeBase64(const std::string& b64) { return run({"base64", "-d"}, b64); }

// An empty error marks a case that must succeed; otherwise the whole message is compared,
// including the entry it quotes.
TEST(Seed, ExpandIPSlice) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> want;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"10.0.0.5-7/24"}, {"10.0.0.5/24", "10.0.0.6/24", "10.0.0.7/24"}, ""},
        {{"10.0.0.1/24", "192.168.1.9-9/32", "not-checked-here"}, {}, "无效的 CIDR 格式: not-checked-here"},
        {{"10.0.0.1/24", "plain", "10.0.0.3"}, {"10.0.0.1/24", "plain", "10.0.0.3"}, ""},
        {{"10.0.0.7-5/24"}, {}, "IP 范围数字无效或起始大于结束: 10.0.0.7-5/24"},
        {{"10.0.0.5-7"}, {}, "无效的 CIDR 格式: 10.0.0.5-7"},
        {{"10.0.0.5-7/24/1"}, {}, "无效的 CIDR 格式: 10.0.0.5-7/24/1"},
        {{"10.0.0.5-6-7/24"}, {}, "无效的 IP 段格式: 10.0.0.5-6-7/24"},
        {{"10-12/24"}, {}, "无法解析的 IP 地址: 10-12/24"},
        {{"10.0.0.x-7/24"}, {}, "IP 范围数字无效或起始大于结束: 10.0.0.x-7/24"},
        {{"10.0.0.5-/24"}, {}, "IP 范围数字无效或起始大于结束: 10.0.0.5-/24"},
        // A last octet cannot exceed 255: a huge range must not be expanded.
        {{"10.0.0.1-4000000000/24"}, {}, "IP 范围数字无效或起始大于结束: 10.0.0.1-4000000000/24"},
        {{"10.0.0.250-256/24"}, {}, "IP 范围数字无效或起始大于结束: 10.0.0.250-256/24"},
        // A range is checked whole before any address of it is made.
        {{"garbage.7-9/24"}, {}, "无法解析的 IP 地址: garbage.7-9/24"},
        {{"10.0.0.1-3/abc"}, {}, "无效的 CIDR 格式: 10.0.0.1-3/abc"},
        {{"10.0.0.1-3/33"}, {}, "无效的 CIDR 格式: 10.0.0.1-3/33"},
    };
    for (const auto& c : cases) {
        auto r = seed::expandIPSlice(c.in);
        if (c.error.empty()) {
            // The assertion ends the test before *r is read from a failed result.
            ASSERT_TRUE(r) << c.in[0] << ": " << r.error().text();
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r) << c.in[0];
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

// One request's addresses are counted before anything is expanded, and the
// log shows a few of them with the count, however many there are.
TEST(Seed, AddressBudgetAndSummary) {
    model::NetworkConfig cfg;
    model::InterfaceConfig nic;
    model::SubnetConfig subnet;
    // Twenty ranges of 0 to 255 make 20 * 256 = 5120 addresses, and the two entries added below
    // bring the total to 5122, the number in the error text.
    for (int i = 0; i < 20; ++i) subnet.IPs.push_back(fmt::format("10.{}.0.0-255/16", i));
    subnet.IPs.push_back("10.99.0.1/24");
    subnet.IPs.push_back("not-a-range/x");  // counts as one, refused later
    nic.IpList.push_back(subnet);
    cfg.Interfaces["eth0"] = nic;
    EXPECT_EQ(seed::CountAddresses(cfg), 20u * 256 + 2);
    // The limit is inclusive: 5122 addresses pass a limit of 5122.
    EXPECT_TRUE(seed::CheckAddressBudget(cfg, 20 * 256 + 2));
    auto over = seed::CheckAddressBudget(cfg, 4096);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "网络配置包含 5122 个 IP 地址，超过上限 4096");

    std::vector<std::string> many(10000, "10.0.0.1/24");
    const std::string line = seed::SummarizeAddresses(many);
    // The bound on the length shows that the line does not grow with the list: 10000 addresses
    // written out would take over 100000 characters.
    EXPECT_LT(line.size(), 200u);
    EXPECT_NE(line.find("(共 10000 个)"), std::string::npos) << line;
    // A short list is shown whole, without the count.
    EXPECT_EQ(seed::SummarizeAddresses({"a", "b"}), "a, b");
}

// Ranges are expanded in place, and a failure on one interface must leave the others as they were.
TEST(Seed, NormalizeNetworkConfig) {
    model::NetworkConfig cfg;
    cfg.Interfaces["eth0"] = nic("52:54:00:00:00:01", {"10.0.0.5-6/24"});
    cfg.Interfaces["eth0"].IpList.push_back({{"10.1.0.1/16"}, "10.1.0.254"});
    ASSERT_TRUE(seed::NormalizeNetworkConfig(cfg));
    EXPECT_EQ(cfg.Interfaces["eth0"].IpList[0].IPs, (std::vector<std::string>{"10.0.0.5/24", "10.0.0.6/24"}));
    EXPECT_EQ(cfg.Interfaces["eth0"].IpList[1].IPs, (std::vector<std::string>{"10.1.0.1/16"}));

    cfg.Interfaces["eth1"] = nic("52:54:00:00:00:02", {"10.0.0.9-8/24"});
    cfg.Interfaces["eth0"].IpList[0].IPs = {"10.2.0.1-2/24"};
    const model::NetworkConfig before = cfg;
    auto st = seed::NormalizeNetworkConfig(cfg);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "解析网卡 eth1 失败: IP 范围数字无效或起始大于结束: 10.0.0.9-8/24");
    EXPECT_EQ(cfg.Interfaces["eth0"].IpList[0].IPs, before.Interfaces.at("eth0").IpList[0].IPs);
}

// eth1 is added before eth0 but must come second, and the upper-case MAC addresses must come out
// in lower case.
TEST(Seed, NetworkDataOrderMacsAndSkippedTexts) {
    model::NetworkConfig cfg;
    cfg.DefGw = "10.0.0.1";
    cfg.Interfaces["eth1"] = nic("52:54:00:AA:BB:02", {"10.0.1.5/24"});
    cfg.Interfaces["eth0"] = nic("52:54:00:AA:BB:01", {"10.0.0.5/24", "10.0.0.9", "10.0.0.6/24"});
    cfg.Interfaces["eth0"].IpList.push_back({{"10.9.0.1/16"}, ""});
    cfg.Interfaces["eth2"] = nic("", {"10.0.2.5/24"});
    auto d = seed::BuildNetworkData(cfg);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->DefGw, "10.0.0.1");
    ASSERT_EQ(d->Interfaces.size(), 2u) << "a NIC without a MAC has no stanza";
    EXPECT_EQ(d->Interfaces[0].Name, "eth0");
    EXPECT_EQ(d->Interfaces[0].Mac, "52:54:00:aa:bb:01");
    ASSERT_EQ(d->Interfaces[0].IPs.size(), 3u) << "an IP text without \"/\" is left out";
    EXPECT_EQ(d->Interfaces[0].IPs[1].Index, 1);
    EXPECT_EQ(d->Interfaces[0].IPs[1].IP, "10.0.0.6");
    EXPECT_EQ(d->Interfaces[0].IPs[2].IP, "10.9.0.1");
    EXPECT_EQ(d->Interfaces[0].IPs[2].Prefix, "16");
    EXPECT_EQ(d->Interfaces[1].Name, "eth1");

    auto script = seed::RenderNetworkScript(cfg);
    ASSERT_TRUE(script);
    // The interface's addresses from both subnets end up on one configure_nic line, each value in
    // single quotes.
    EXPECT_NE(script->find("GATEWAY='10.0.0.1'\nconfigure_nic 'eth0' '52:54:00:aa:bb:01' '10.0.0.5/24' "
                           "'10.0.0.6/24' '10.9.0.1/16'\nconfigure_nic 'eth1' '52:54:00:aa:bb:02' '10.0.1.5/24'\n"),
              std::string::npos)
        << *script;
    // A real checker for the generated shell.
    TempDir dir;
    const std::string path = dir.write("set_network.sh", *script);
    // With -S error shellcheck reports errors alone, so style hints and warnings in the script do
    // not fail the test.
    auto r = RunProcess({"shellcheck", "-S", "error", path});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 0) << r->combined();
}

// Every value is checked before it reaches the script.
TEST(Seed, ScriptValueChecks) {
    struct Case {
        const char* name;
        std::string nicName, mac, ip, gw;
        std::string errorPart;  // empty: accepted
    };
    // The cases sit at the edges of each rule. The refused long name has 16 characters, one more
    // than Linux allows for an interface, prefix 0 passes where 33 fails, and an empty gateway is
    // accepted. The gateway with a line break shows that a valid address at the start is not
    // enough.
    const std::vector<Case> cases = {
        {"ok", "eth0", "52:54:00:aa:bb:cc", "10.0.0.5/24", "10.0.0.1", ""},
        {"ok names", "ens3.100_a-b", "52:54:00:AA:BB:CC", "0.0.0.0/0", "", ""},
        {"quote in name", "eth0'$(reboot)'", "52:54:00:aa:bb:cc", "10.0.0.5/24", "", "网卡名称无效"},
        {"long name", "abcdefghijklmnop", "52:54:00:aa:bb:cc", "10.0.0.5/24", "", "网卡名称无效"},
        {"space in name", "eth 0", "52:54:00:aa:bb:cc", "10.0.0.5/24", "", "网卡名称无效"},
        {"short mac", "eth0", "52:54:00:aa:bb", "10.0.0.5/24", "", "MAC 地址无效"},
        {"mac injection", "eth0", "52:54:00:aa:bb:c'", "10.0.0.5/24", "", "MAC 地址无效"},
        {"mac separators", "eth0", "52-54-00-aa-bb-cc", "10.0.0.5/24", "", "MAC 地址无效"},
        {"bad ip", "eth0", "52:54:00:aa:bb:cc", "10.0.0.256/24", "", "IP 地址无效"},
        {"ip injection", "eth0", "52:54:00:aa:bb:cc", "$(id)/24", "", "IP 地址无效"},
        {"prefix 33", "eth0", "52:54:00:aa:bb:cc", "10.0.0.5/33", "", "前缀长度无效"},
        {"prefix text", "eth0", "52:54:00:aa:bb:cc", "10.0.0.5/2x", "", "前缀长度无效"},
        {"prefix empty", "eth0", "52:54:00:aa:bb:cc", "10.0.0.5/", "", "前缀长度无效"},
        {"gateway", "eth0", "52:54:00:aa:bb:cc", "10.0.0.5/24", "10.0.0.1\nreboot", "网关地址不是有效的 IPv4 地址"},
        {"ipv6", "eth0", "52:54:00:aa:bb:cc", "fe80::1/64", "", "IP 地址无效"},
    };
    for (const auto& c : cases) {
        model::NetworkConfig cfg;
        cfg.DefGw = c.gw;
        // Each configuration has one interface with one address, so an error can come from this
        // case's values alone.
        cfg.Interfaces[c.nicName] = nic(c.mac, {c.ip});
        auto r = seed::RenderNetworkScript(cfg);
        if (c.errorPart.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().text();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_NE(r.error().text().find(c.errorPart), std::string::npos) << c.name << ": " << r.error().text();
        }
    }
}

// The seed's files and ISO, for a guest under a temporary guest directory.
class SeedFiles : public ::testing::Test {
protected:
    // A builder running `genisoimage` for guests under the temporary directory.
    seed::SeedBuilder builder(const std::string& genisoimage) const {
        // The 60 seconds limit how long one genisoimage run may take.
        return seed::SeedBuilder(layout_, {genisoimage, std::chrono::seconds(60)});
    }

    // The password mixes characters that mean something to YAML or the shell, such as ": ", "#",
    // quotes and "$(". Each call returns a new request, so a test can alter its own.
    seed::SeedRequest request() const {
        seed::SeedRequest req;
        req.VmName = "kvm12";
        req.HostName = "web-1";
        req.Password = "S3cret pass:#'\"|>&*!{}[]%@`\\ $(x)";
        req.SshPort = 2222;
        req.Network.DefGw = "10.0.0.1";
        req.Network.Interfaces["eth0"] = nic("52:54:00:12:34:56", {"10.0.0.12/24"});
        return req;
    }

    // Returns 0 when the file cannot be examined, which no expected mode equals.
    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    // The user-data as YAML reads it (Debian's python3-yaml), as JSON.
    static nlohmann::json yamlAsJson(const std::string& text) {
        const std::string out = run(
            {"/usr/bin/python3", "-c", "import sys, json, yaml; print(json.dumps(yaml.safe_load(sys.stdin.read())))"},
            text);
        // With exceptions off, output that is not JSON, including the "<failed: " text of run(),
        // gives a discarded value. The is_object() check then fails with a message instead of the
        // test ending in an exception.
        return nlohmann::json::parse(out, nullptr, false);
    }

    // The order of these members matters: layout_ is built from the path of dir_, and seeds_ from
    // layout_ through builder().
    TempDir dir_;
    const guest::GuestLayout layout_{dir_.path().string()};
    const seed::SeedBuilder seeds_ = builder("genisoimage");
};

TEST_F(SeedFiles, CreateWritesFilesAndIso) {
    auto iso = seeds_.CreateCloudInitIso(request());
    ASSERT_TRUE(iso) << iso.error().text();
    const std::string cfg = dir_.file("kvm12/config");
    EXPECT_EQ(*iso, cfg + "/Cloud-Init.iso");

    // A new seed uses the host name as its instance id; a password refresh later swaps in an id
    // made from the guest name.
    EXPECT_EQ(TempDir::read(cfg + "/meta-data"), "instance-id: web-1\nlocal-hostname: web-1\n");
    const std::string netcfg = TempDir::read(cfg + "/network-config");
    EXPECT_EQ(netcfg, "version: 1\nconfig: disabled\n");
    // The two lines are 11 and 17 bytes with their newlines, 28 in all, so a stray byte such as a
    // CR or a BOM would be caught.
    EXPECT_EQ(netcfg.size(), 28u);
    // user-data carries the root password and is therefore owner-only, unlike the two files below.
    EXPECT_EQ(modeOf(cfg + "/user-data"), 0600u);
    EXPECT_EQ(modeOf(cfg + "/meta-data"), 0644u);
    EXPECT_EQ(modeOf(cfg + "/network-config"), 0644u);
    EXPECT_EQ(modeOf(cfg), 0755u);
    EXPECT_EQ(modeOf(*iso), 0600u) << "the image carries the password too";

    // The document as cloud-init's YAML parser sees it.
    const std::string userData = TempDir::read(cfg + "/user-data");
    EXPECT_TRUE(userData.starts_with("#cloud-config\n"));
    auto doc = yamlAsJson(userData);
    ASSERT_TRUE(doc.is_object()) << userData;
    // The trailing newline belongs to the value, because a YAML block scalar written with "|"
    // keeps its last line break.
    EXPECT_EQ(doc["chpasswd"]["list"], "root:" + request().Password + "\n");
    EXPECT_EQ(doc["chpasswd"]["expire"], false);
    EXPECT_EQ(doc["ssh_pwauth"], true);
    std::vector<std::string> keys;
    // nlohmann::json sorts object keys, so the list is alphabetical and says nothing about the
    // order in the file.
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"bootcmd", "chpasswd", "runcmd", "ssh_pwauth"}));
    ASSERT_EQ(doc["bootcmd"].size(), 4u);
    // The "#?" lets the expression match a Port line whether it is commented out or active; 2222
    // is the port from the request.
    EXPECT_EQ(doc["runcmd"][0][3], "s/^#?Port .*/Port 2222/");
    EXPECT_NE(userData.find("# 开启 SSH root 登录\nruncmd:"), std::string::npos);
    const std::string echo = doc["bootcmd"][1][2];
    ASSERT_TRUE(echo.starts_with("echo '") && echo.ends_with("' | base64 -d > /tmp/set_network.sh")) << echo;
    // "echo '" is six characters long, so the payload starts at 6 and runs to the next quote.
    // Base64 has no quote in its alphabet, so the first one found closes it.
    const std::string script = decodeBase64(echo.substr(6, echo.find('\'', 6) - 6));
    // Rendering the same network again must give the same bytes, so the script may not hold
    // anything that varies between calls.
    EXPECT_EQ(script, *seed::RenderNetworkScript(request().Network));

    // The ISO: volume id and its three files.
    const std::string info = run({"isoinfo", "-d", "-i", *iso});
    // cloud-init's NoCloud source finds its disk by this volume label, so a seed with another
    // label would be ignored by the guest.
    EXPECT_NE(info.find("Volume id: cidata"), std::string::npos) << info;
    const std::string listing = run({"isoinfo", "-R", "-f", "-i", *iso});
    // The listing is compared whole, so an additional file in the image fails the test as well.
    EXPECT_EQ(listing, "/meta-data\n/network-config\n/user-data\n");
    EXPECT_EQ(run({"isoinfo", "-R", "-i", *iso, "-x", "/user-data"}), userData);
    EXPECT_EQ(run({"isoinfo", "-R", "-i", *iso, "-x", "/network-config"}), netcfg);
    // This file is read through Joliet (-J) and the ones above through Rock Ridge (-R), which
    // shows that the image carries both sets of names.
    EXPECT_EQ(run({"isoinfo", "-J", "-i", *iso, "-x", "/meta-data"}), TempDir::read(cfg + "/meta-data"));
}

TEST_F(SeedFiles, ValuesCannotChangeTheDocuments) {
    // An unusual host name is quoted, not parsed as YAML.
    auto meta = seed::RenderMetaData("a: b #c");
    ASSERT_TRUE(meta);
    auto doc = yamlAsJson(*meta);
    // Unquoted, the ": " in this name would not parse as plain text and " #" would begin a
    // comment. Getting the name back whole, with two keys in the document, shows that it stayed a
    // value.
    EXPECT_EQ(doc["instance-id"], "a: b #c");
    EXPECT_EQ(doc["local-hostname"], "a: b #c");
    EXPECT_EQ(doc.size(), 2u);

    struct Case {
        const char* name;
        std::function<void(seed::SeedRequest&)> change;
        std::string error;
    };
    // The start of each error names the step that refused the request: rendering user-data,
    // writing meta-data or generating the network script. The bad guest name is reported without
    // such a prefix.
    const std::vector<Case> cases = {
        {"password LF", [](auto& r) { r.Password = "x\nssh_authorized_keys: [k]"; },
         "渲染 user-data 模板失败: 密码不能包含换行符或控制字符"},
        {"password CR", [](auto& r) { r.Password = "x\ry"; }, "渲染 user-data 模板失败: 密码不能包含换行符或控制字符"},
        {"password LS", [](auto& r) { r.Password = "x\u2028y"; },
         "渲染 user-data 模板失败: 密码不能包含换行符或控制字符"},
        {"host LF", [](auto& r) { r.HostName = "web\nlocal-hostname: evil"; },
         "写入 meta-data 失败: 主机名不能为空，也不能包含换行符或控制字符"},
        {"host CR", [](auto& r) { r.HostName = "web\r"; },
         "写入 meta-data 失败: 主机名不能为空，也不能包含换行符或控制字符"},
        {"bad script value", [](auto& r) { r.Network.DefGw = "1.2.3.4; reboot"; },
         "生成网络脚本失败: 网关地址不是有效的 IPv4 地址: 1.2.3.4; reboot"},
        {"guest name", [](auto& r) { r.VmName = "../../etc"; }, "非法的虚拟机名称: '../../etc'"},
    };
    for (const auto& c : cases) {
        auto req = request();
        // The pointer difference is the case's index, giving guests g-0, g-1 and so on, so no case
        // meets files left by an earlier one. It is set before change() so that the last case can
        // replace it.
        req.VmName = std::string("g-") + std::to_string(&c - cases.data());
        c.change(req);
        auto r = seeds_.CreateCloudInitIso(req);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.path().parent_path() / "etc" / "config"));
}

TEST_F(SeedFiles, GenisoimageFailureCarriesItsOutput) {
    const auto missing = builder("genisoimage-does-not-exist");
    auto r = missing.CreateCloudInitIso(request());
    ASSERT_FALSE(r);
    // What follows this prefix depends on how the system reports the failed start, so it is not
    // compared.
    EXPECT_TRUE(r.error().text().starts_with("生成 Cloud-init ISO 失败: ")) << r.error().text();
    EXPECT_TRUE(std::filesystem::exists(dir_.file("kvm12/config/user-data"))) << "files written before stay";
}

TEST_F(SeedFiles, RebuildReplacesTheScript) {
    ASSERT_TRUE(seeds_.CreateCloudInitIso(request()));
    const std::string cfg = dir_.file("kvm12/config");
    const std::string before = TempDir::read(cfg + "/user-data");
    ::chmod((cfg + "/user-data").c_str(), 0644);

    const std::string newScript = "#!/bin/bash\necho new\n";
    // With -w0 the output has no line breaks, not even a final one, which would otherwise become
    // part of the payload.
    const std::string b64 = run({"base64", "-w0"}, newScript);
    ASSERT_TRUE(seeds_.RebuildCloudInitISO(cfg, b64));
    const std::string after = TempDir::read(cfg + "/user-data");
    EXPECT_NE(after.find("\"echo '" + b64 + "' | base64 -d > /tmp/set_network.sh\""), std::string::npos) << after;
    // The text before the payload and the text from its closing quote onward are compared
    // separately, so together they show that nothing but the payload changed.
    EXPECT_EQ(after.substr(0, after.find("echo '")), before.substr(0, before.find("echo '")));
    EXPECT_EQ(after.substr(after.find("' | base64 -d")), before.substr(before.find("' | base64 -d")));
    // The file was opened up to 0644 above, so this shows that the rebuild sets the mode itself
    // and does not copy the old one.
    EXPECT_EQ(modeOf(cfg + "/user-data"), 0600u);
    EXPECT_EQ(run({"isoinfo", "-R", "-i", cfg + "/Cloud-Init.iso", "-x", "/user-data"}), after);
    EXPECT_EQ(run({"isoinfo", "-R", "-f", "-i", cfg + "/Cloud-Init.iso"}), "/meta-data\n/network-config\n/user-data\n");

    // Spacing variants of the line are still found.
    TempDir other;
    // Two spaces follow "echo", and the pipe and the redirect have none around them. The rebuild
    // must swap the payload and leave that spacing alone. This directory also has no image yet,
    // unlike the one above.
    other.write("user-data", "a\necho  'QUJD'|base64   -d>/tmp/set_network.sh\nb\n");
    other.write("meta-data", "instance-id: x\n");
    other.write("network-config", seed::kNetworkConfig);
    ASSERT_TRUE(seeds_.RebuildCloudInitISO(other.path().string(), "WFla"));
    EXPECT_EQ(TempDir::read(other.file("user-data")), "a\necho  'WFla'|base64   -d>/tmp/set_network.sh\nb\n");

    // Not Base64: refused, nothing written.
    auto st = seeds_.RebuildCloudInitISO(other.path().string(), "$1' ; reboot; echo '");
    // The quote in this value would close the shell string around the payload and let the rest run
    // as commands, so the value is refused before it reaches the file.
    ASSERT_FALSE(st);
    EXPECT_EQ(TempDir::read(other.file("user-data")), "a\necho  'WFla'|base64   -d>/tmp/set_network.sh\nb\n");
}

TEST_F(SeedFiles, RebuildWithoutTheEchoLineWarnsAndStillBuilds) {
    // The capture must exist before the rebuild, or the warning would be missed.
    test::LogCapture log;
    dir_.write("user-data", "#cloud-config\nruncmd: []\n");
    dir_.write("meta-data", "instance-id: x\n");
    dir_.write("network-config", seed::kNetworkConfig);
    ASSERT_TRUE(seeds_.RebuildCloudInitISO(dir_.path().string(), "QUJD"));
    // A user-data without the echo line is not an error: the rebuild logs the warning, leaves the
    // text alone and still makes the image.
    EXPECT_TRUE(log.contains("警告: user-data 替换可能失败！未找到匹配的 echo base64 语句，请检查模板格式。"));
    EXPECT_EQ(TempDir::read(dir_.file("user-data")), "#cloud-config\nruncmd: []\n");
    EXPECT_TRUE(std::filesystem::exists(dir_.file("Cloud-Init.iso")));

    // An unreadable user-data, by contrast, ends the rebuild with an error.
    auto st = seeds_.RebuildCloudInitISO(dir_.file("missing"), "QUJD");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("读取 user-data 文件失败: ")) << st.error().text();
}

// Watches one directory with inotify; Events() returns what happened in it
// since, as "<event> <name>" lines (CREATE, MOVED_TO).
class DirWatch {
public:
    // Non-blocking reads let Events() stop once the queue is empty. Events queue up from the
    // moment the watch is added, so the object must be created before the action it observes.
    explicit DirWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
    }
    // Closing the descriptor also removes its watch.
    ~DirWatch() { ::close(fd_); }
    std::vector<std::string> Events() {
        std::vector<std::string> out;
        // The buffer is read through inotify_event pointers, so it needs that type's alignment.
        alignas(inotify_event) char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            // An empty queue makes the non-blocking read return -1, which is the normal way out of
            // the loop.
            if (n <= 0) break;
            // One read can return several events of different sizes, so the loop steps by offset
            // and not by array index.
            for (ssize_t off = 0; off < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
                // The name is padded with NULs up to len, and reading it as a C string drops the
                // padding. An event without a name has len 0.
                std::string name = e->len ? e->name : "";
                // The rest of a working directory's name varies from run to run, so it is folded
                // to "*" to allow an exact comparison.
                if (name.starts_with(".seed-")) name = ".seed-*";
                out.push_back(std::string(e->mask & IN_CREATE ? "CREATE " : "MOVED_TO ") + name);
                off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return out;
    }

private:
    int fd_;
};

// Nothing that holds the password is ever readable by others: files arrive
// in the seed directory only by rename from a private (0700) directory,
// and the image genisoimage writes is owner-only before its first byte.
// A genisoimage wrapper records the modes at the moment it runs; the umask
// is the usual 022, under which a plainly created file would be 0644.
TEST_F(SeedFiles, SecretsAreNeverReadableByOthers) {
    // The umask belongs to the whole process, so the old value is kept and put back at the end of
    // the test.
    const mode_t oldMask = ::umask(022);
    const std::string log = dir_.file("modes.log");
    // The loop remembers the previous argument to find the path that follows -output. Modes are
    // logged before and after the real program runs, and a failed run exits before the second
    // entry.
    const std::string wrapper = dir_.write("genisoimage-wrapper", R"SH(#!/bin/sh
out=; prev=
for a in "$@"; do [ "$prev" = -output ] && out=$a; prev=$a; done
echo "before $(stat -c %a "$out") dir $(stat -c %a "$(dirname "$out")")" >> "$MODES_LOG"
genisoimage "$@" || exit $?
stat -c 'after %a' "$out" >> "$MODES_LOG"
)SH");
    ::setenv("MODES_LOG", log.c_str(), 1);
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    const auto seeds = builder(wrapper);

    const std::string cfg = dir_.file("kvm12/config");
    // inotify can watch only an existing directory, so it is made before the builder would make
    // it.
    std::filesystem::create_directories(cfg);
    {
        DirWatch watch(cfg);
        ASSERT_TRUE(seeds.CreateCloudInitIso(request()));
        // The single CREATE is the working directory. A file written straight into the seed
        // directory would add a CREATE of its own, and what happens inside the working directory
        // is not reported because a watch does not cover subdirectories. The image arrives last,
        // after the files it was made from.
        EXPECT_EQ(watch.Events(),
                  (std::vector<std::string>{"CREATE .seed-*", "MOVED_TO meta-data", "MOVED_TO user-data",
                                            "MOVED_TO network-config", "MOVED_TO Cloud-Init.iso"}));
    }
    const std::map<std::string, mode_t> want = {
        {"meta-data", 0644}, {"user-data", 0600}, {"network-config", 0644}, {"Cloud-Init.iso", 0600}};
    std::map<std::string, mode_t> have;
    for (const auto& e : std::filesystem::directory_iterator(cfg)) have[e.path().filename()] = modeOf(e.path());
    EXPECT_EQ(have, want) << "every file with its mode, and no working directory left";

    // A rebuild over files an older agent left readable by everyone: the
    // image is rewritten in place (a running guest holds that very file)
    // but made owner-only before it changes; user-data is renamed in.
    ASSERT_EQ(::chmod((cfg + "/Cloud-Init.iso").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((cfg + "/user-data").c_str(), 0644), 0);
    struct stat before {};
    ASSERT_EQ(::stat((cfg + "/Cloud-Init.iso").c_str(), &before), 0);
    {
        DirWatch watch(cfg);
        ASSERT_TRUE(seeds.RebuildCloudInitISO(cfg, "QUJD"));
        // The image causes no event because it is rewritten in place, and meta-data and
        // network-config are absent because a rebuild leaves them alone.
        EXPECT_EQ(watch.Events(), (std::vector<std::string>{"CREATE .seed-*", "MOVED_TO user-data"}));
    }
    struct stat after {};
    ASSERT_EQ(::stat((cfg + "/Cloud-Init.iso").c_str(), &after), 0);
    // The same inode means the same file, so a process that has it open sees the new content. A
    // rename would leave that process with the old image.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(modeOf(cfg + "/user-data"), 0600u);
    EXPECT_NE(run({"isoinfo", "-R", "-i", cfg + "/Cloud-Init.iso", "-x", "/user-data"}).find("echo 'QUJD'"),
              std::string::npos);
    // Without clearing, a file that had disappeared would keep its entry from the first pass and
    // go unnoticed.
    have.clear();
    for (const auto& e : std::filesystem::directory_iterator(cfg)) have[e.path().filename()] = modeOf(e.path());
    EXPECT_EQ(have, want);

    // What genisoimage met, on both runs: an owner-only output file in an
    // owner-only directory, still owner-only once written.
    EXPECT_EQ(TempDir::read(log), "before 600 dir 700\nafter 600\nbefore 600 dir 700\nafter 600\n");

    // A failed build leaves no working directory behind.
    const auto missing = builder("genisoimage-does-not-exist");
    // Both ways of building are tried, since each has to remove its working directory on failure.
    // The comparison below also shows that the modes of the existing files did not change.
    EXPECT_FALSE(missing.RebuildCloudInitISO(cfg, "QUJD"));
    EXPECT_FALSE(missing.CreateCloudInitIso(request()));
    have.clear();
    for (const auto& e : std::filesystem::directory_iterator(cfg)) have[e.path().filename()] = modeOf(e.path());
    EXPECT_EQ(have, want);
    ::unsetenv("MODES_LOG");
    ::umask(oldMask);
}

// The guest-exec request, run here as the guest agent would run it: its
// program and arguments, its input-data decoded on standard input, and
// TMPDIR pointing at a scratch directory standing in for the guest's /tmp.
TEST(Seed, HotApplyCommandRunsTheScriptFromAPrivateDirectory) {
    TempDir tmp;
    // The path is written into the script as text because the script runs in another directory and
    // gets no arguments of its own.
    const std::string evidence = tmp.file("evidence");
    // What the script finds: where it runs from, that directory's mode and
    // owner, and whether anything is left on its standard input.
    const std::string script =
        "d=$(dirname \"$0\")\n"
        "echo \"dir=$d\" > '" +
        evidence +
        "'\n"
        "stat -c 'mode=%a uid=%u' \"$d\" >> '" +
        evidence +
        "'\n"
        "if read -r line; then echo \"stdin=$line\"; else echo stdin=none; fi >> '" +
        evidence +
        "'\n"
        "exit 7\n";
    // The base64 command encodes the script, and -w0 keeps line breaks out of the value that goes
    // into the JSON request.
    auto request = nlohmann::json::parse(seed::BuildHotApplyCommand(run({"base64", "-w0"}, script)));
    EXPECT_EQ(request["execute"], "guest-exec");
    const auto& args = request["arguments"];
    EXPECT_EQ(args["path"], "/bin/bash");
    EXPECT_EQ(args["capture-output"], true);
    // The arguments are "-c" and a short command; the script itself travels in input-data.
    ASSERT_EQ(args["arg"].size(), 2u);
    EXPECT_EQ(args["arg"][0], "-c");
    const std::string command = args["arg"][1];
    EXPECT_EQ(command.find("/tmp/"), std::string::npos) << "no fixed path in the guest: " << command;
    // What a guest user could have placed at the old fixed path's name.
    const std::string planted = tmp.write("set_network.sh", "echo planted > '" + evidence + "'\n");

    ProcessOptions p;
    p.argv = {args["path"].get<std::string>(), "-c", command};
    // guest-exec carries input-data as Base64 and gives the program the decoded bytes, so the
    // decoding happens here.
    p.stdinData = decodeBase64(args["input-data"].get<std::string>());
    p.env = {{"TMPDIR", tmp.path().string()}};
    auto r = RunProcess(p);
    ASSERT_TRUE(r) << r.error().text();
    // The script ends with 7, a status that neither a successful cleanup nor a common shell
    // failure would produce by chance.
    EXPECT_EQ(r->exitCode, 7) << "the script's status is the command's: " << r->combined();

    const std::string seen = TempDir::read(evidence);
    // The slash at the end requires a directory below the scratch directory, not the scratch
    // directory itself.
    const std::string prefix = "dir=" + tmp.path().string() + "/";
    ASSERT_TRUE(seen.starts_with(prefix)) << seen;
    // "dir=" is four characters, so the path runs from 4 to the end of the first line.
    const std::string dir = seen.substr(4, seen.find('\n') - 4);
    EXPECT_NE(dir, tmp.path().string());
    EXPECT_NE(seen.find("\nmode=700 uid=" + std::to_string(::getuid()) + "\n"), std::string::npos) << seen;
    // The script's read meets end of file, so the command has taken all of the input before
    // starting the script and the script cannot consume its own text.
    EXPECT_NE(seen.find("\nstdin=none\n"), std::string::npos) << seen;
    EXPECT_FALSE(std::filesystem::exists(dir)) << "the private directory is removed afterwards";
    // Had the planted file been run, it would have overwritten the evidence with "planted" and the
    // check on its first line would have failed.
    EXPECT_EQ(TempDir::read(planted), "echo planted > '" + evidence + "'\n") << "left untouched";

    // The call has both a null first argument and a payload that is not Base64. It must return an
    // error, and just the start of the text is compared, so the test does not fix which of the two
    // is reported.
    auto st = seed::HotApplyScriptViaQGA(nullptr, "x'; reboot; '");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("QGA 执行命令失败(请检查虚拟机内是否运行了 qemu-guest-agent): "));
}

}  // namespace
}  // namespace vantrel
