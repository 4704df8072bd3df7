// Guest devices and settings without a hypervisor: which disk a name
// selects, the device fragments, the limits and quotas computed from a
// request (and the ones refused), boot presets, the VNC port, and the
// console token manager with its proxy stand-in.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <sstream>
#include <thread>

#include <fstream>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "../support/log_capture.h"
#include "../support/service_parts.h"
#include "../support/temp_dir.h"
#include "core/process.h"
#include "utils/console/vnc_port.h"
#include "utils/console/websockify_manager.h"
#include "utils/libvirt/disk_hotplug.h"
#include "utils/libvirt/resource_settings.h"
#include "utils/vmxml/disk_fragments.h"
#include "utils/vmxml/disk_match.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// These checks run on text where they can: the guest document feeds the disk lookup, the boot
// presets and the VNC port reader. The console tests run a real token manager over files in a
// temporary directory, and the resize test drives the VM service against libvirt's test driver and
// a real qcow2 file. Fixtures own the directory and hand out options that point into it, so a test
// creates its fixture before the manager or service. The guest's near-alike names and its order
// carry meaning: data1 stands beside data10, two disks share a file name, and SPICE comes before
// VNC.
const char* kGuest = R"(<domain type='qemu'><name>kvm7</name>
  <os><type arch='x86_64' machine='pc'>hvm</type><boot dev='hd'/></os>
  <devices>
    <disk type='file' device='cdrom'><source file='/image/kvm/kvm7/config/Cloud-Init.iso'/><target dev='hdd' bus='scsi'/></disk>
    <disk type='file' device='disk'><source file='/image/kvm/kvm7/sys.qcow2'/><target dev='vda' bus='virtio'/></disk>
    <disk type='file' device='disk'><source file='/image/kvm/kvm7/data1.qcow2'/><target dev='vdb' bus='virtio'/></disk>
    <disk type='file' device='disk'><source file='/image/kvm/kvm7/data10.qcow2'/><target dev='vdc' bus='virtio'/></disk>
    <disk type='network' device='disk'><source protocol='rbd' name='vmpool/kvm7-data'/><target dev='vdd' bus='virtio'/></disk>
    <disk type='file' device='disk'><source file='/image/a/shared.qcow2'/><target dev='vde' bus='virtio'/></disk>
    <disk type='file' device='disk'><source file='/image/b/shared.qcow2'/><target dev='vdf' bus='virtio'/></disk>
    <graphics type='spice' port='5930'/>
    <graphics type='vnc' port='5901' passwd='s3cret'/>
  </devices></domain>)";

TEST(DiskSelection, WholePathOrWholeFileNameOfDiskDevicesOnly) {
    struct Case {
        std::string name;
        std::string target;  // empty: refused
        std::string error;   // start of the refusal
    } cases[] = {
        {"data1.qcow2", "vdb", ""},
        {"/image/kvm/kvm7/data10.qcow2", "vdc", ""},
        {"vmpool/kvm7-data", "vdd", ""},
        // A prefix or a part of a name never selects a disk.
        {"data1", "", "在虚拟机中未找到名为 data1 的挂载磁盘"},
        {"data", "", "在虚拟机中未找到名为 data 的挂载磁盘"},
        {"/image/kvm/kvm7", "", "在虚拟机中未找到名为 /image/kvm/kvm7 的挂载磁盘"},
        // The seed CD-ROM is no disk.
        {"Cloud-Init.iso", "", "在虚拟机中未找到名为 Cloud-Init.iso 的挂载磁盘"},
        {"", "", "在虚拟机中未找到名为  的挂载磁盘"},
        // Two disks of that file name: both named, neither picked.
        {"shared.qcow2", "",
         "磁盘名 shared.qcow2 匹配到多块磁盘: /image/a/shared.qcow2 (vde), /image/b/shared.qcow2 (vdf)"},
    };
    for (const auto& c : cases) {
        auto d = vmxml::FindDiskByName(kGuest, c.name);
        if (c.target.empty()) {
            ASSERT_FALSE(d) << c.name;
            // The whole refusal is compared, so a change of wording in the lookup has to be made
            // in the table too.
            EXPECT_EQ(d.error().text(), c.error) << c.name;
        } else {
            ASSERT_TRUE(d) << c.name << ": " << d.error().text();
            EXPECT_EQ(d->target, c.target) << c.name;
        }
    }
    // An RBD disk is matched exactly by the Ceph detach: a partial name fails.
    EXPECT_TRUE(vmxml::FindNetworkDisk(kGuest, "vmpool/kvm7-data"));
    // An RBD source name is pool and image together. The image without its pool and a prefix of
    // the full name are both refused.
    EXPECT_FALSE(vmxml::FindNetworkDisk(kGuest, "kvm7-data"));
    EXPECT_FALSE(vmxml::FindNetworkDisk(kGuest, "vmpool/kvm7"));
    // An unterminated tag does not parse, and that must come back as an error like a disk that is
    // not found.
    EXPECT_FALSE(vmxml::FindDiskByName("<domain", "x"));
}

TEST(DiskFragments, CephMonitorsAndHostileValues) {
    // The image name holds both kinds of quote and a closing bracket. Written unescaped it would
    // end the name attribute and add an element of its own.
    auto xml = vmxml::GenerateCephDiskXml("uuid-1", "pool/img'\"/><evil/>",
                                          {"10.0.0.1", "10.0.0.2:3300", "fe80::1", "a:b:c"}, "vdc");
    ASSERT_TRUE(xml) << xml.error().text();
    pugi::xml_document doc;
    // The fragment is parsed again rather than compared as text, so the test holds for each valid
    // way of escaping and still proves that the value survives unchanged.
    ASSERT_TRUE(doc.load_string(xml->c_str()));
    auto disk = doc.child("disk");
    EXPECT_STREQ(disk.attribute("type").as_string(), "network");
    EXPECT_STREQ(disk.child("auth").attribute("username").as_string(), "admin");
    EXPECT_STREQ(disk.child("auth").child("secret").attribute("uuid").as_string(), "uuid-1");
    EXPECT_STREQ(disk.child("source").attribute("name").as_string(), "pool/img'\"/><evil/>");
    EXPECT_FALSE(disk.child("source").child("evil"));
    std::vector<std::pair<std::string, std::string>> hosts;
    for (auto h : disk.child("source").children("host")) hosts.emplace_back(h.attribute("name").as_string(), h.attribute("port").as_string());
    // A monitor without a port gets 6789, and one with a port keeps it. The two entries with
    // several colons are left out, since splitting them at one colon would give a wrong host.
    EXPECT_EQ(hosts, (std::vector<std::pair<std::string, std::string>>{{"10.0.0.1", "6789"}, {"10.0.0.2", "3300"}}));
    EXPECT_STREQ(disk.child("target").attribute("dev").as_string(), "vdc");
    // XML 1.0 cannot carry the control character U+0001, not even as a character reference, so
    // escaping is no way out and the path is refused.
    EXPECT_FALSE(vmxml::GenerateLocalDiskXml(std::string("/image/a\x01.qcow2"), "vdb"));
}

TEST(DiskRate, BytesFromMiBAndQemuMaximum) {
    // Byte rates are given in MiB and scaled: 100 × 1048576 = 104857600. Operation counts pass
    // through unscaled, so 600 stays 600.
    model::SingelDiskLimit l{"vda", 100, 200, 50, 60, 1000, 2000, 500, 600};
    auto v = libvirt::DiskRateFromLimit(l);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->readBytes, 104857600u);
    EXPECT_EQ(v->readBytesMax, 209715200u);
    EXPECT_EQ(v->writeBytes, 52428800u);
    EXPECT_EQ(v->writeIopsMax, 600u);

    using model::SingelDiskLimit;
    // The division rounds down, so this is the largest whole number of MiB that still fits in
    // bytes. One more goes over the maximum.
    const uint64_t maxMiB = libvirt::kMaxThrottleValue / 1048576;
    struct Case {
        // A pointer to member lets a row change one field of an otherwise valid limit, so a
        // refusal can only come from that field.
        uint64_t SingelDiskLimit::*field;
        uint64_t value;
        bool ok;
    };
    // The wrapping row in numbers: UINT64_MAX / 1048576 is 2^44 - 1, plus 2 gives 2^44 + 1, and
    // times 2^20 that is 2^64 + 2^20. In 64 bits 1048576 is left, which looks like a harmless 1
    // MiB, so the bound has to be checked before multiplying.
    const Case cases[] = {
        {&SingelDiskLimit::ReadRate, maxMiB, true},
        {&SingelDiskLimit::ReadRate, maxMiB + 1, false},
        // value × 1048576 wraps around to a small number: must not pass.
        {&SingelDiskLimit::WriteRateBurst, (UINT64_MAX / 1048576) + 2, false},
        {&SingelDiskLimit::WriteRate, UINT64_MAX, false},
        {&SingelDiskLimit::ReadIORate, libvirt::kMaxThrottleValue, true},
        {&SingelDiskLimit::WriteIORateBurst, libvirt::kMaxThrottleValue + 1, false},
    };
    for (const auto& c : cases) {
        auto limit = l;
        limit.*(c.field) = c.value;
        EXPECT_EQ(static_cast<bool>(libvirt::DiskRateFromLimit(limit)), c.ok) << c.value;
    }
}

// The period is 100000, so one percent is worth 1000 of quota. 50 percent gives 50000 for each
// vCPU, and four cores make 200000 for the whole guest.
TEST(CpuRate, QuotasFromPercentAndCores) {
    struct Case {
        uint64_t limitPer, cores;
        // Libvirt reads a negative quota as no cap, which is what 0 percent asks for. That leaves
        // 0 free to mark a refused row.
        int64_t vcpuQuota, globalQuota;  // 0: refused
    } cases[] = {
        {50, 4, 50000, 200000},
        {0, 4, -1, -1},
        {200, 1, 200000, 200000},
        {1, 1, 1000, 1000},
        // The quota would overflow (and read as "no cap"), or exceed libvirt's maximum.
        {UINT64_MAX, 1, 0, 0},
        {UINT64_MAX / 1000 + 1, 1, 0, 0},
        {17592186044, 1, 17592186044000, 17592186044000},
        {17592186045, 1, 0, 0},
        {17592186044, 2, 0, 0},
        {100, UINT64_MAX, 0, 0},
        {50, 0, 0, 0},
    };
    // Two rows wrap when multiplied by 1000: UINT64_MAX becomes -1000 as a signed number, and
    // UINT64_MAX / 1000 + 1 becomes 384. The upper bound holds for the global quota as well:
    // 17592186044 percent passes with one core, but two cores double 17592186044000 and are
    // refused.
    for (const auto& c : cases) {
        auto v = libvirt::CpuRateFromRequest(c.limitPer, c.cores);
        if (c.vcpuQuota == 0) {
            EXPECT_FALSE(v) << c.limitPer << " x " << c.cores;
            continue;
        }
        ASSERT_TRUE(v) << c.limitPer << " x " << c.cores << ": " << v.error().text();
        EXPECT_EQ(v->vcpuQuota, c.vcpuQuota);
        EXPECT_EQ(v->globalQuota, c.globalQuota);
        EXPECT_EQ(v->vcpuPeriod, 100000u);
        EXPECT_EQ(v->globalPeriod, 100000u);
        // The emulator quota is the same in each accepted row, the uncapped one included, so it
        // depends on neither the percentage nor the cores.
        EXPECT_EQ(v->emulatorQuota, 50000);
    }
}

// The third argument is the vCPU maximum and is itself allowed: 255 of 255 passes and 256 does
// not. Zero vCPUs are refused as well.
TEST(ResizeChecks, MemoryOverflowAndVcpuMaximum) {
    EXPECT_TRUE(libvirt::CheckResizeValues(2, 512, 255));
    EXPECT_TRUE(libvirt::CheckResizeValues(255, 256, 255));
    EXPECT_FALSE(libvirt::CheckResizeValues(256, 512, 255));
    EXPECT_FALSE(libvirt::CheckResizeValues(0, 512, 255));
    // Libvirt counts memory in KiB in an unsigned long. ULONG_MAX / 1024 is the largest value that
    // can be multiplied by 1024 without wrapping, while one more would wrap to exactly 0.
    EXPECT_TRUE(libvirt::CheckResizeValues(1, ULONG_MAX / 1024, 8));
    auto big = libvirt::CheckResizeValues(1, ULONG_MAX / 1024 + 1, 8);
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().text().find("超出上限"), std::string::npos);
}

TEST(BootOrder, PresetsReplaceBootDevicesAndKeepTheRest) {
    struct Case {
        std::string preset;
        std::vector<std::string> devices;
    } cases[] = {
        {"hd_only", {"hd"}},
        {"cdrom_only", {"cdrom"}},
        {"cdrom_hd", {"cdrom", "hd"}},
        {"hd_cdrom", {"hd", "cdrom"}},
    };
    // Each preset starts from a guest that boots from hd. For cdrom_only the old entry must
    // therefore go, and adding a new one beside it would fail.
    for (const auto& c : cases) {
        EXPECT_TRUE(libvirt::IsBootPreset(c.preset));
        auto out = libvirt::ApplyBootPreset(kGuest, c.preset);
        ASSERT_TRUE(out) << out.error().text();
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(out->c_str()));
        std::vector<std::string> got;
        // Boot entries are tried in document order, so the comparison covers their order and not
        // just which devices are present.
        for (auto b : doc.child("domain").child("os").children("boot")) got.push_back(b.attribute("dev").as_string());
        EXPECT_EQ(got, c.devices) << c.preset;
        // The console password and the devices stay as they were.
        EXPECT_NE(out->find("passwd=\"s3cret\""), std::string::npos) << *out;
        // The type element must still come first under os, with the new boot entries behind it.
        EXPECT_EQ(doc.child("domain").child("os").first_child().name(), std::string("type"));
    }
    // Preset names match exactly, including case. An empty name is refused like an unknown one,
    // and its message simply ends after the colon and the space.
    for (std::string bad : {"network", "HD_ONLY", ""}) {
        EXPECT_FALSE(libvirt::IsBootPreset(bad));
        auto out = libvirt::ApplyBootPreset(kGuest, bad);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text(), "未知的启动顺序选项: " + bad);
    }
}

// The guest lists SPICE on 5930 before VNC on 5901, so a reader that took the first graphics
// element of whatever type would return 5930.
TEST(VncPort, FirstVncGraphicsWithAPort) {
    auto port = console::VncPortInXml(kGuest);
    ASSERT_TRUE(port) << port.error().text();
    EXPECT_EQ(*port, 5901);
    // A port of -1 with autoport means that libvirt has not assigned one yet. It gives the same
    // answer as a missing port or no graphics at all.
    for (std::string xml : {"<domain><devices><graphics type='vnc' port='-1' autoport='yes'/></devices></domain>",
                            "<domain><devices><graphics type='vnc'/></devices></domain>",
                            "<domain><devices/></domain>"}) {
        auto p = console::VncPortInXml(xml);
        ASSERT_FALSE(p) << xml;
        EXPECT_EQ(p.error().text(), "未找到 VNC 配置");
    }
    // The port must be a number to its last character. A parser that stops at the first other
    // character would turn 59x into port 59.
    EXPECT_FALSE(console::VncPortInXml("<domain><devices><graphics type='vnc' port='59x'/></devices></domain>"));
}

// The token manager over a temporary token file; the proxy is a stand-in
// script that records its arguments and waits.
struct ConsoleFixture {
    test::TempDir dir;
    // The certificate and key are only named here, not created. A test that wants Start to get
    // past them must write both files first.
    console::WebsockifyOptions options() const {
        console::WebsockifyOptions o;
        o.tokenFile = dir.file("tokens.txt");
        o.cert = dir.file("c.crt");
        o.key = dir.file("c.key");
        o.listenHost = "127.0.0.1";
        o.consoleAddress = "127.0.0.1";
        o.port = 1;  // the stand-in listens nowhere
        return o;
    }
    // The file is read afresh on each call, so a caller can poll it. An empty file gives an empty
    // list, not one blank line.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(test::TempDir::read(dir.file("tokens.txt")));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    mode_t mode() const {
        // The braces zero the struct, so a failed stat yields mode 0 and not whatever was on the
        // stack. A missing file then fails the comparison with 0600.
        struct stat st {};
        ::stat(dir.file("tokens.txt").c_str(), &st);
        return st.st_mode & 07777;
    }
};

TEST(ConsoleTokens, PerPortLimitFileModeAndLogs) {
    ConsoleFixture f;
    test::LogCapture logs;
    console::WebsockifyManager m(f.options());
    std::vector<std::string> tokens;
    // A console may hold three tokens at a time, so the fourth one pushes out the first.
    for (int i = 0; i < 4; ++i) {
        auto t = m.GenerateToken("kvm7", 5901);
        ASSERT_TRUE(t) << t.error().text();
        EXPECT_EQ(t->token.size(), 32u);
        EXPECT_EQ(t->token.find_first_not_of("0123456789abcdef"), std::string::npos);
        tokens.push_back(t->token);
    }
    // Another console's tokens do not count against this one's.
    auto other = m.GenerateToken("kvm8", 5902);
    ASSERT_TRUE(other);
    auto lines = f.lines();
    // Five tokens were issued and one was revoked: three lines remain for port 5901 and one for
    // port 5902.
    EXPECT_EQ(lines.size(), 4u);
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_FALSE(has(tokens[0] + ": localhost:5901")) << "the fourth token revokes the oldest";
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(has(tokens[i] + ": localhost:5901"));
    EXPECT_TRUE(has(other->token + ": localhost:5902"));
    EXPECT_EQ(f.mode(), 0600);
    // Logs show 8 characters of a token, never the whole.
    const std::string text = logs.text();
    for (const auto& t : tokens) {
        EXPECT_EQ(text.find(t), std::string::npos);
        EXPECT_NE(text.find(t.substr(0, 8) + "..."), std::string::npos);
    }
    EXPECT_NE(text.find("自动撤销最旧的 token: " + tokens[0].substr(0, 8) + "..."), std::string::npos);
}

TEST(ConsoleTokens, ExpiredTokensLeaveTheFile) {
    ConsoleFixture f;
    auto o = f.options();
    // The lifetime is short enough to wait for, yet long enough for the file to be read once while
    // the token is still valid.
    o.lifetime = 1s;
    o.cleanupPeriod = 100ms;
    console::WebsockifyManager m(o);
    ASSERT_TRUE(m.GenerateToken("kvm7", 5901));
    ASSERT_EQ(f.lines().size(), 1u);
    // Polls for up to ten seconds and stops as soon as the file is empty, so a slow machine passes
    // and a fast one does not wait.
    for (int i = 0; i < 100 && !f.lines().empty(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(f.lines().empty());
    EXPECT_EQ(m.TokenCount(), 0u);
}

TEST(ConsoleTokens, UnwritableFileKeepsNoToken) {
    ConsoleFixture f;
    auto o = f.options();
    // The parent directory does not exist, so the write fails even for root, whom a read-only file
    // would not stop.
    o.tokenFile = f.dir.file("missing/tokens.txt");
    console::WebsockifyManager m(o);
    EXPECT_FALSE(m.GenerateToken("kvm7", 5901));
    // A token kept in memory without a line in the file would be one that the proxy cannot look
    // up.
    EXPECT_EQ(m.TokenCount(), 0u);
}

TEST(ConsoleProxy, StartRewritesTheFileAndStopEndsTheProxy) {
    ConsoleFixture f;
    auto o = f.options();
    // Tokens of an earlier run in a world-readable file.
    f.dir.write("tokens.txt", "oldtoken: localhost:5901\n");
    ::chmod(o.tokenFile.c_str(), 0666);
    const std::string argsFile = f.dir.file("args");
    // The exec replaces the shell with sleep under the same pid, so the pid the manager holds is
    // the process that waits and a signal reaches it directly.
    o.program = f.dir.write("proxy.sh", "#!/bin/sh\necho \"$@\" > " + argsFile + "\nexec sleep 300\n");
    ::chmod(o.program.c_str(), 0755);

    {
        console::WebsockifyManager noCert(o);
        auto st = noCert.Start();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "SSL 证书文件不存在: " + o.cert + " (WSS 模式必需)");
        EXPECT_FALSE(noCert.Running());
        // The token routes still work without a proxy.
        EXPECT_TRUE(noCert.GenerateToken("kvm7", 5901));
    }
    f.dir.write("c.crt", "x");
    f.dir.write("c.key", "x");
    console::WebsockifyManager m(o);
    ASSERT_TRUE(m.Start());
    EXPECT_TRUE(f.lines().empty());
    // The file was there before with mode 0666. The mode given to open counts only when a file is
    // created, so an existing one has to be tightened or replaced.
    EXPECT_EQ(f.mode(), 0600);
    ASSERT_TRUE(m.Running());
    ASSERT_TRUE(m.Start());  // already running: nothing new
    const pid_t pid = m.ProxyPid();
    // This guards the kill below: pid 0 would address the test's own process group and -1 nearly
    // every process of the user.
    ASSERT_GT(pid, 0);
    std::string args;
    // The script writes its arguments some time after Start returns, so an empty read means not
    // yet, for up to five seconds.
    for (int i = 0; i < 100 && args.empty(); ++i) {
        args = test::TempDir::read(argsFile);
        if (args.empty()) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(args, "--cert " + o.cert + " --key " + o.key + " --token-plugin TokenFile --token-source " +
                        o.tokenFile + " 127.0.0.1:1\n");
    ASSERT_TRUE(m.Stop());
    EXPECT_FALSE(m.Running());
    // Signal 0 sends nothing and only asks whether the pid exists. A killed child that nobody
    // waited for still exists as a zombie, so this proves that it was also reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the proxy is reaped";
    // A proxy that dies on its own is noticed, and Start may run again.
    ASSERT_TRUE(m.Start());
    const pid_t again = m.ProxyPid();
    ::kill(again, SIGKILL);
    for (int i = 0; i < 100 && m.Running(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(m.Running());
    ASSERT_TRUE(m.Start());
    EXPECT_TRUE(m.Running());
}

TEST(ConsoleProxy, MissingProgramIsReported) {
    ConsoleFixture f;
    auto o = f.options();
    o.program = f.dir.file("no-such-websockify");
    // With both files in place, the missing program is the only thing left that can fail.
    f.dir.write("c.crt", "x");
    f.dir.write("c.key", "x");
    console::WebsockifyManager m(o);
    auto st = m.Start();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("启动 websockify 失败: ")) << st.error().text();
    EXPECT_FALSE(m.Running());
}

// Disk resize tasks on the test driver's shut-off guest, whose disk is a real
// qcow2 file; qemu-img is a stand-in that answers "info" through the real
// one and stalls on "resize" when told to (recording its pid).
struct ResizeFixture {
    // Members are initialised in the order they are declared, and the paths below call into this
    // directory, so it has to stay first.
    test::TempDir dir;
    std::string disk = dir.file("data.qcow2");
    std::string pidFile = dir.file("resize.pid");
    std::string stall = dir.file("stall");
    std::string node;
    ResizeFixture() {
        RunProcess({"qemu-img", "create", "-q", "-f", "qcow2", disk, "1G"});
        // The pid written by the shell stays valid because exec keeps it. Other calls go to the
        // real qemu-img found through PATH, while this script is run by its full path and so does
        // not call itself.
        const std::string tool = dir.write("qemu-img",
                                           "#!/bin/sh\nif [ \"$1\" = resize ] && [ -e " + stall + " ]; then echo $$ > " +
                                               pidFile + "; exec sleep 300; fi\nexec qemu-img \"$@\"\n");
        ::chmod(tool.c_str(), 0755);
        // Run state 5 is shut off in libvirt's numbering. The guest name must match the one that
        // resizeReq puts into its requests.
        node = dir.write("node.xml",
                         "<node><domain type='test' xmlns:test='http://libvirt.org/schemas/domain/test/1.0'>"
                         "<name>kvm501</name><memory>262144</memory><vcpu>1</vcpu>"
                         "<os><type arch='x86_64'>hvm</type></os><devices>"
                         "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='" +
                             disk +
                             "'/><target dev='vdb' bus='virtio'/></disk></devices>"
                             "<test:runstate>5</test:runstate></domain></node>");
    }
    test::ServicePartsConfig config() const {
        test::ServicePartsConfig c;
        c.hypervisorUri = "test://" + node;
        c.storageRoots = {dir.path().string()};
        c.programs.qemuImg = dir.file("qemu-img");
        return c;
    }
    uint64_t size() const {
        // The -U option reads the image without taking its lock, so the size can be asked while
        // another process has the file open.
        auto r = RunProcess({"qemu-img", "info", "-U", "--output=json", disk});
        // Parsing with exceptions off turns a failed run or broken output into a value that is no
        // object, and the size into 0, which no check expects.
        auto j = nlohmann::json::parse(r ? r->out() : "", nullptr, false);
        return j.is_object() ? j.value("virtual-size", 0ULL) : 0;
    }
};

model::DiskResizeDiskReq resizeReq(const std::string& path, uint64_t sizeGB, const std::string& kind = "Local") {
    model::DiskResizeDiskReq req;
    req.VmName = "kvm501";
    model::ResizeDiskInfo d;
    d.StorageKind = kind;
    d.Path = path;
    d.SizeGB = sizeGB;
    req.NewDiskInfo = d;
    return req;
}

std::shared_ptr<const model::TaskInfo> waitFinal(service::GeneralService& g, const std::string& id) {
    for (int i = 0; i < 600; ++i) {
        // An id that is not found does not end the wait. The loop goes on for up to 30 seconds and
        // then returns null.
        auto t = g.GetTaskStatus(id);
        if (t && (*t)->IsFinal()) return *t;
        std::this_thread::sleep_for(50ms);
    }
    return nullptr;
}

TEST(DiskResizeTask, GrowsRefusesShrinksAndEndsOnCancelOrDeadline) {
    ResizeFixture f;
    test::ServiceParts parts(f.config());
    service::VmService::Options o;
    // The deadline holds for each resize below: the real growth has to finish within two seconds,
    // and the cancel round has to cancel before they run out.
    o.resizeDeadline = 2s;
    service::VmService vm(parts.Deps(), o);

    // Refused before any task: a shrink, an unknown or mismatched kind, a
    // part of the file name, another guest.
    struct Refusal {
        model::DiskResizeDiskReq req;
        std::string error;
    } refusals[] = {
        {resizeReq("data.qcow2", 0), "新容量 0G 无效"},
        {resizeReq("data", 2), "在虚拟机中未找到名为 data 的挂载磁盘"},
        {resizeReq("data.qcow2", 2, "Ceph"), "磁盘 " + f.disk + " 不是 Ceph 类型的磁盘"},
        {resizeReq("data.qcow2", 2, "nfs"), "未知的存储类型: nfs"},
    };
    for (auto& r : refusals) {
        auto id = vm.ExpandVmDisk(r.req);
        ASSERT_FALSE(id) << r.error;
        EXPECT_TRUE(id.error().text().starts_with(r.error)) << id.error().text();
    }
    EXPECT_EQ(f.size(), 1ULL << 30);

    // Growth through qemu-img, then a shrink below the new size is refused.
    auto id = vm.ExpandVmDisk(resizeReq(f.disk, 3));
    ASSERT_TRUE(id) << id.error().text();
    auto t = waitFinal(parts.general, *id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Status, model::kTaskSuccess) << t->ErrorMsg;
    EXPECT_EQ(f.size(), 3ULL << 30);
    // 2G would be growth for the original 1G image. It is refused because the current size, now
    // 3G, is read again for each request.
    auto shrink = vm.ExpandVmDisk(resizeReq("data.qcow2", 2));
    ASSERT_FALSE(shrink);
    EXPECT_NE(shrink.error().text().find("拒绝缩小"), std::string::npos) << shrink.error().text();

    // A stalled qemu-img: the cancel handle (by task id) and the deadline
    // each end the task FAILED and kill the program.
    std::ofstream(f.stall) << "1";
    for (bool cancel : {true, false}) {
        ::unlink(f.pidFile.c_str());
        // The old pid file is gone by now, so a pid read below belongs to this round's process.
        id = vm.ExpandVmDisk(resizeReq("data.qcow2", 4));
        ASSERT_TRUE(id) << id.error().text();
        std::string pid;
        for (int i = 0; i < 200 && pid.empty(); ++i) {
            pid = test::TempDir::read(f.pidFile);
            if (pid.empty()) std::this_thread::sleep_for(20ms);
        }
        ASSERT_FALSE(pid.empty());
        if (cancel) {
            EXPECT_TRUE(vm.CancelHandles().CancelTask(*id));
        }
        t = waitFinal(parts.general, *id);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->Status, model::kTaskFailed);
        // Searching backwards from position 0 can only match at the start, so this checks the
        // prefix and leaves the rest of the message open.
        EXPECT_EQ(t->ErrorMsg.rfind(std::string("底层 qemu-img 扩容失败: ") +
                                        (cancel ? "context canceled" : "context deadline exceeded"),
                                    0),
                  0u)
            << t->ErrorMsg;
        // The conversion stops at the newline that echo left in the pid file.
        EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the stalled qemu-img is gone";
        EXPECT_FALSE(vm.CancelHandles().CancelTask(*id)) << "the handle leaves with the task";
    }
    EXPECT_EQ(f.size(), 3ULL << 30);
}

TEST(ProcessStop, AStopRequestKillsTheRun) {
    std::stop_source stop;
    ProcessOptions o;
    // The sleep is a child of the shell and inherits its output, so ending the shell alone would
    // leave a process behind that holds the output open.
    o.argv = {"sh", "-c", "sleep 300 & wait"};
    o.stop = stop.get_token();
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    auto r = RunProcess(o);
    // Joins before the first assertion: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the program.
    canceller.join();
    // A stopped run is still a result and not an error. The cancelled flag tells it apart, and
    // ok() is false.
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->cancelled);
    EXPECT_FALSE(r->ok());
}

}  // namespace
}  // namespace vantrel
