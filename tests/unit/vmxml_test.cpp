// Domain documents: the generated document read back structurally, device
// order and naming, escaping of request values, validation refusals, and
// the fragments other operations reuse.

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "../support/temp_dir.h"
#include "core/process.h"
#include "utils/vmxml/domain_ops.h"
#include "utils/vmxml/domain_xml.h"

namespace vantrel::vmxml {
namespace {

const DomainOptions kProduction{"kvm", "pc-i440fx-rhel7.6.0", "host-passthrough", "vhost"};
const guest::GuestLayout kGuests{"/image/kvm"};

// Each call binds the JSON afresh, so a test can change its copy without touching the others. eth1
// is written before eth0 on purpose: a result with eth0 first proves that interfaces are sorted by
// key rather than taken in input order.
model::CreateVMRequest sampleRequest() {
    auto req = bind::FromJson<model::CreateVMRequest>(R"({
        "NetworkConfig": {"DefGw": "10.0.0.1", "Interfaces": {
            "eth1": {"Mac": "52:54:00:00:00:02", "Bridge": "Ovs-Br", "Dpid": 1, "IpList": [], "Vlan": 0},
            "eth0": {"Mac": "52:54:00:00:00:01", "Bridge": "Ovs-Br", "Dpid": 1, "IpList": [], "Vlan": 0}}},
        "BaseInfo": {"Name": "kvm12", "Cpu": 2, "Memory_mb": 2048},
        "DiskInfo": {
            "SystemDisk": {"StorageKind": "Local", "Path": "/image/kvm/kvm12/sys.qcow2", "SizeGB": 20,
                           "BackingFile": "/image/base/debian.qcow2", "IsLinkedClone": true},
            "DataDisks": [{"StorageKind": "Ceph", "Path": "rbd/kvm12-data1", "SizeGB": 10,
                           "CephMonitor": ["10.0.0.11", "10.0.0.12"],
                           "SecretId": "a5d0dd94-57c4-ae55-ffe0-7e3732a24455"}]},
        "HostName": "web", "NetworkKind": "vpc", "Password": "secret", "SshPort": 22,
        "VncConfig": {"vncport": 5901, "vncpasswd": "vncpw"}
    })");
    // EXPECT is used because gtest's ASSERT macros only work in functions returning void. The same
    // holds for parse() below.
    EXPECT_TRUE(req) << req.error().text();
    return *req;
}

// The returned document owns the whole tree, and pugixml nodes are only handles into it. Callers
// must keep the document in a local variable for as long as they use a node taken from it.
pugi::xml_document parse(const std::string& text) {
    pugi::xml_document doc;
    auto r = doc.load_string(text.c_str());
    EXPECT_TRUE(r) << r.description() << "\n" << text;
    return doc;
}

// pugixml answers a missing element or attribute with a null handle, which reads as an empty
// string here. A wrong path therefore shows up as a failed comparison, not a crash. When several
// elements match the path, the first one that fits is read.
std::string attr(const pugi::xml_node& n, const char* path, const char* name) {
    return n.first_element_by_path(path).attribute(name).as_string();
}

// name -> value of every attribute of `n`, in document order.
std::vector<std::pair<std::string, std::string>> attrs(const pugi::xml_node& n) {
    // A list rather than a map, so comparing it with an Attrs literal checks the order too and
    // fails on an extra attribute as well as on a missing one.
    std::vector<std::pair<std::string, std::string>> out;
    for (auto a : n.attributes()) out.emplace_back(a.name(), a.value());
    return out;
}
using Attrs = std::vector<std::pair<std::string, std::string>>;

// Walks one generated document from the root down to the last device. Most checks compare complete
// lists, so adding, dropping or moving an element or attribute in the generator has to be matched
// here.
TEST(DomainDocument, SkeletonDisksAndNicsInOrder) {
    auto xml = GenerateVMXml(sampleRequest(), kProduction, kGuests);
    ASSERT_TRUE(xml) << xml.error().text();
    auto doc = parse(*xml);
    auto domain = doc.child("domain");
    EXPECT_EQ(attrs(domain), (Attrs{{"type", "kvm"}}));

    std::vector<std::string> top;
    for (auto c : domain.children()) top.push_back(c.name());
    EXPECT_EQ(top, (std::vector<std::string>{"name", "memory", "vcpu", "os", "features", "cpu", "devices"}));
    EXPECT_STREQ(domain.child("name").text().get(), "kvm12");
    // The unit has to be present: libvirt reads a bare memory number as KiB, which would turn 2048
    // into 2 MiB.
    EXPECT_EQ(attrs(domain.child("memory")), (Attrs{{"unit", "MiB"}}));
    EXPECT_STREQ(domain.child("memory").text().get(), "2048");
    EXPECT_EQ(attrs(domain.child("vcpu")), (Attrs{{"placement", "static"}}));
    EXPECT_STREQ(domain.child("vcpu").text().get(), "2");
    EXPECT_EQ(attrs(domain.child("os").child("type")), (Attrs{{"arch", "x86_64"}, {"machine", "pc-i440fx-rhel7.6.0"}}));
    EXPECT_STREQ(domain.child("os").child("type").text().get(), "hvm");
    std::vector<std::string> features;
    for (auto f : domain.child("features").children()) features.push_back(f.name());
    EXPECT_EQ(features, (std::vector<std::string>{"acpi", "apic", "pae"}));
    EXPECT_EQ(attrs(domain.child("cpu")), (Attrs{{"mode", "host-passthrough"}, {"check", "none"}}));

    // Disks and interfaces repeat, so their target name is added to the key to tell them apart, as
    // in "disk:vda". Devices that occur once are listed by element name alone.
    std::vector<std::string> order;
    for (auto d : domain.child("devices").children()) {
        std::string key = d.name();
        if (key == "disk") key += ":" + attr(d, "target", "dev");
        if (key == "interface") key += ":" + attr(d, "target", "dev");
        order.push_back(key);
    }
    // The cdrom comes first, then the system disk as vda and the data disk as vdb. Interface names
    // are built from the VM name, giving kvm12-1.0 and kvm12-1.1.
    EXPECT_EQ(order, (std::vector<std::string>{"disk:hdd", "disk:vda", "disk:vdb", "interface:kvm12-1.0",
                                               "interface:kvm12-1.1", "graphics", "video", "console", "channel",
                                               "input", "memballoon"}));

    auto devices = domain.child("devices");
    // child() gives the first disk, the cdrom, and the later next_sibling("disk") calls step from
    // it to the system disk and then to the data disk. These checks depend on the order verified
    // just above.
    auto seed = devices.child("disk");
    EXPECT_EQ(attrs(seed), (Attrs{{"type", "file"}, {"device", "cdrom"}}));
    EXPECT_EQ(attrs(seed.child("driver")), (Attrs{{"name", "qemu"}, {"type", "raw"}}));
    // No request field holds this path. It is put together from the layout root /image/kvm, the VM
    // name kvm12 and a fixed config/Cloud-Init.iso.
    EXPECT_EQ(attrs(seed.child("source")), (Attrs{{"file", "/image/kvm/kvm12/config/Cloud-Init.iso"}}));
    EXPECT_EQ(attrs(seed.child("target")), (Attrs{{"dev", "hdd"}, {"bus", "scsi"}}));
    // readonly is an empty element, so its presence is all there is to test.
    EXPECT_TRUE(seed.child("readonly"));

    auto sys = seed.next_sibling("disk");
    EXPECT_EQ(attrs(sys), (Attrs{{"type", "file"}, {"device", "disk"}}));
    EXPECT_EQ(attrs(sys.child("driver")), (Attrs{{"name", "qemu"}, {"type", "qcow2"}}));
    EXPECT_EQ(attrs(sys.child("source")), (Attrs{{"file", "/image/kvm/kvm12/sys.qcow2"}}));
    EXPECT_EQ(attrs(sys.child("target")), (Attrs{{"dev", "vda"}, {"bus", "virtio"}}));

    // A Ceph disk is a network disk: the pool and image name replace the file path, the format is
    // raw, and the request's SecretId becomes the uuid of the secret that libvirt looks up for the
    // login.
    auto ceph = sys.next_sibling("disk");
    EXPECT_EQ(attrs(ceph), (Attrs{{"type", "network"}, {"device", "disk"}}));
    EXPECT_EQ(attrs(ceph.child("auth")), (Attrs{{"username", "admin"}}));
    EXPECT_EQ(attrs(ceph.child("auth").child("secret")),
              (Attrs{{"type", "ceph"}, {"uuid", "a5d0dd94-57c4-ae55-ffe0-7e3732a24455"}}));
    EXPECT_EQ(attrs(ceph.child("driver")), (Attrs{{"name", "qemu"}, {"type", "raw"}}));
    EXPECT_EQ(attrs(ceph.child("source")), (Attrs{{"protocol", "rbd"}, {"name", "rbd/kvm12-data1"}}));
    // Each monitor address in the request becomes a host element of its own, in the same order.
    // The request holds addresses only, so the port is added during generation.
    std::vector<Attrs> hosts;
    for (auto h : ceph.child("source").children("host")) hosts.push_back(attrs(h));
    EXPECT_EQ(hosts, (std::vector<Attrs>{{{"name", "10.0.0.11"}, {"port", "6789"}},
                                         {{"name", "10.0.0.12"}, {"port", "6789"}}}));
    EXPECT_EQ(attrs(ceph.child("target")), (Attrs{{"dev", "vdb"}, {"bus", "virtio"}}));

    // The monitors' port is the host's setting.
    auto onOtherPort = generateSingleDiskXml("vdb", sampleRequest().Disks.DataDisks[0], "40789");
    ASSERT_TRUE(onOtherPort) << onOtherPort.error().text();
    EXPECT_NE(onOtherPort->find("port=\"40789\""), std::string::npos) << *onOtherPort;
    // Searching for the bare digits is enough to show that the default port is gone, because
    // neither 40789 nor any other value of this disk contains 6789.
    EXPECT_EQ(onOtherPort->find("6789"), std::string::npos) << *onOtherPort;

    auto nic0 = devices.child("interface");
    std::vector<std::string> nicChildren;
    for (auto c : nic0.children()) nicChildren.push_back(c.name());
    EXPECT_EQ(nicChildren,
              (std::vector<std::string>{"mac", "source", "virtualport", "vlan", "target", "model", "driver"}));
    EXPECT_EQ(attrs(nic0), (Attrs{{"type", "bridge"}}));
    EXPECT_EQ(attr(nic0, "mac", "address"), "52:54:00:00:00:01") << "eth0 sorts first";
    EXPECT_EQ(attr(nic0, "source", "bridge"), "Ovs-Br");
    EXPECT_EQ(attr(nic0, "virtualport", "type"), "openvswitch");
    // The request gives this interface Vlan 0, and the document must carry tag 233 for it, not 0.
    EXPECT_EQ(attr(nic0, "vlan/tag", "id"), "233");
    EXPECT_EQ(attr(nic0, "model", "type"), "virtio");
    // The driver name is the fourth value of kProduction. When that value is empty the whole
    // element is left out, as the next test shows.
    EXPECT_EQ(attrs(nic0.child("driver")), (Attrs{{"name", "vhost"}, {"queues", "2"}}));
    EXPECT_EQ(attr(nic0.next_sibling("interface"), "mac", "address"), "52:54:00:00:00:02");

    // The VNC server listens where the host's setting says, by default on
    // the loopback address only (the console proxy is the way in).
    auto graphics = devices.child("graphics");
    EXPECT_EQ(
        attrs(graphics),
        (Attrs{{"type", "vnc"}, {"port", "5901"}, {"autoport", "no"}, {"listen", "127.0.0.1"}, {"passwd", "vncpw"}}));
    // The address appears both as an attribute of graphics and in a nested listen element. libvirt
    // rejects a document where the two differ, so they have to change together, which the second
    // document below checks with 10.0.0.5.
    EXPECT_EQ(attrs(graphics.child("listen")), (Attrs{{"type", "address"}, {"address", "127.0.0.1"}}));
    // A copy, so that only the listen address differs and kProduction stays as it is for the other
    // tests.
    DomainOptions elsewhere = kProduction;
    elsewhere.vncListen = "10.0.0.5";
    auto other = GenerateVMXml(sampleRequest(), elsewhere, kGuests);
    ASSERT_TRUE(other) << other.error().text();
    auto otherDoc = parse(*other);
    EXPECT_EQ(attr(otherDoc.child("domain"), "devices/graphics", "listen"), "10.0.0.5");
    EXPECT_EQ(attr(otherDoc.child("domain"), "devices/graphics/listen", "address"), "10.0.0.5");
    EXPECT_EQ(attrs(devices.child("video").child("model")),
              (Attrs{{"type", "virtio"}, {"vram", "16384"}, {"heads", "1"}, {"primary", "yes"}}));
    EXPECT_EQ(attrs(devices.child("console")), (Attrs{{"type", "pty"}}));
    EXPECT_EQ(attrs(devices.child("console").child("target")), (Attrs{{"type", "serial"}, {"port", "0"}}));
    EXPECT_EQ(attrs(devices.child("channel")), (Attrs{{"type", "unix"}}));
    EXPECT_EQ(attrs(devices.child("channel").child("source")), (Attrs{{"mode", "bind"}}));
    // The QEMU guest agent looks for a port of exactly this name inside the guest. With another
    // name the host could not reach it.
    EXPECT_EQ(attrs(devices.child("channel").child("target")),
              (Attrs{{"type", "virtio"}, {"name", "org.qemu.guest_agent.0"}}));
    // A tablet reports absolute positions, which keeps the pointer of a VNC client in step with
    // the one in the guest.
    EXPECT_EQ(attrs(devices.child("input")), (Attrs{{"type", "tablet"}, {"bus", "usb"}}));
    EXPECT_EQ(attrs(devices.child("memballoon")), (Attrs{{"model", "virtio"}}));
}

TEST(DomainDocument, HostSettingsReplaceTheDefaults) {
    // Each of the four values differs from kProduction, so a value fixed in the generator would
    // show. The empty last one stands for no NIC driver.
    DomainOptions tcg{"qemu", "pc", "maximum", ""};
    auto xml = GenerateVMXml(sampleRequest(), tcg, guest::GuestLayout("/srv/guests"));
    ASSERT_TRUE(xml) << xml.error().text();
    auto doc = parse(*xml);
    auto domain = doc.child("domain");
    EXPECT_EQ(attrs(domain), (Attrs{{"type", "qemu"}}));
    EXPECT_EQ(attr(domain, "os/type", "machine"), "pc");
    EXPECT_EQ(attr(domain, "cpu", "mode"), "maximum");
    EXPECT_FALSE(domain.child("devices").child("interface").child("driver")) << "no NIC driver when unset";
    // The path picks the first disk with a source, the cdrom, so this shows that the layout root
    // moves the seed image as well.
    EXPECT_EQ(attr(domain, "devices/disk/source", "file"), "/srv/guests/kvm12/config/Cloud-Init.iso");
}

// Runs libvirt's own schema check on the document. The virt-xml-validate tool must be installed
// where the tests run, as its absence makes this test fail rather than skip.
TEST(DomainDocument, PassesLibvirtSchema) {
    auto xml = GenerateVMXml(sampleRequest(), kProduction, kGuests);
    ASSERT_TRUE(xml);
    test::TempDir dir;
    auto file = dir.write("kvm12.xml", *xml);
    // The second argument names the schema, so the tool does not have to work it out from the root
    // element. The temporary directory must stay in scope until the run has ended, because the
    // file lives in it.
    auto r = RunProcess({"virt-xml-validate", file, "domain"}, std::chrono::seconds(60));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exitCode, 0) << r->combined() << "\n" << *xml;
}

// Puts markup characters into the request and expects the parser to hand back exactly the same
// strings. Escaping must therefore happen once: none would break the document, and twice would
// change the values.
TEST(DomainDocument, RequestValuesStayData) {
    auto req = sampleRequest();
    // The name has no slash, since a name with one is refused outright, and the password below has
    // seven characters to stay within the limit of eight.
    const std::string name = "kvm1<&\"'>";
    const std::string passwd = "<&'\">]]";
    // This value would end an attribute in single quotes, while the MAC and the monitor would end
    // one in double quotes, so the test does not depend on which quotes the generator writes.
    const std::string path = "/x'/><evil/><disk a=\"";
    const std::string mac = "\"><evil/>";
    req.BaseInfo.Name = name;
    req.Vnc->vncpasswd = passwd;
    req.Disks.System.Path = path;
    req.Disks.DataDisks[0].CephMonitors = {"m\"/><evil/>"};
    req.Network.Interfaces["eth0"].Mac = mac;
    auto xml = GenerateVMXml(req, kProduction, kGuests);
    ASSERT_TRUE(xml) << xml.error().text();
    auto doc = parse(*xml);
    // find_node searches the whole tree and returns a null node when nothing matches, so an
    // injected element would be found at whatever depth it landed.
    EXPECT_FALSE(doc.find_node([](pugi::xml_node n) { return std::string(n.name()) == "evil"; }));
    auto domain = doc.child("domain");
    EXPECT_EQ(domain.child("name").text().get(), name);
    EXPECT_EQ(attr(domain, "devices/graphics", "passwd"), passwd);
    EXPECT_EQ(attr(domain.child("devices").child("disk").next_sibling("disk"), "source", "file"), path);
    EXPECT_EQ(attr(domain, "devices/interface/mac", "address"), mac);
    // The interface name is derived from the VM name, so the same characters must survive in this
    // attribute too.
    EXPECT_EQ(attr(domain, "devices/interface/target", "dev"), name + "-1.0");
    // Expected are the cdrom, the system disk and one data disk. The path value ends in the start
    // of a disk tag, which would add to this count if it were taken as markup.
    size_t disks = 0;
    for ([[maybe_unused]] auto d : domain.child("devices").children("disk")) ++disks;
    EXPECT_EQ(disks, 3u);
}

// The changes are made to the bound struct, after the checks done on the JSON, so it is the
// generator itself that has to refuse them. Problems with a known field name that field, while
// unusable names and control characters come back under the template prefix.
TEST(DomainDocument, Refusals) {
    struct Case {
        const char* what;
        std::function<void(model::CreateVMRequest&)> change;
        std::string error;  // beginning of the error text
    } cases[] = {
        {"no VncConfig", [](auto& r) { r.Vnc.reset(); }, "VncConfig"},
        {"no vncport", [](auto& r) { r.Vnc->vncport.reset(); }, "VncConfig.vncport"},
        {"no vncpasswd", [](auto& r) { r.Vnc->vncpasswd.reset(); }, "VncConfig.vncpasswd"},
        {"password of 9", [](auto& r) { r.Vnc->vncpasswd = "123456789"; }, "VncConfig.vncpasswd"},
        {"fractional port", [](auto& r) { r.Vnc->vncport = 5901.5; }, "VncConfig.vncport"},
        {"port 0", [](auto& r) { r.Vnc->vncport = 0; }, "VncConfig.vncport"},
        {"port 70000", [](auto& r) { r.Vnc->vncport = 70000; }, "VncConfig.vncport"},
        {"25 data disks", [](auto& r) { r.Disks.DataDisks.resize(25); }, "DiskInfo.DataDisks"},
        {"no system disk", [](auto& r) { r.Disks.System = {}; }, "DiskInfo.SystemDisk"},
        {"data disk of 0 GiB", [](auto& r) { r.Disks.DataDisks[0].SizeGB = 0; },
         "参数校验失败: 字段 \"DiskInfo.DataDisks[0].SizeGB\" 的值必须在 1 到 8589934591 之间"},
        {"data disk beyond 2^63 bytes", [](auto& r) { r.Disks.DataDisks[0].SizeGB = model::kMaxDiskSizeGB + 1; },
         "参数校验失败: 字段 \"DiskInfo.DataDisks[0].SizeGB\""},
        {"name with a slash", [](auto& r) { r.BaseInfo.Name = "../etc"; }, "failed to execute template: "},
        {"name ..", [](auto& r) { r.BaseInfo.Name = ".."; }, "failed to execute template: "},
        {"control character", [](auto& r) { r.BaseInfo.Name = std::string("kvm1\x01", 5); },
         "failed to execute template: "},
        {"control character in a path", [](auto& r) { r.Disks.System.Path = "/a\x1b"; },
         "failed to execute template: "},
        {"control character in a MAC", [](auto& r) { r.Network.Interfaces["eth0"].Mac = "\x02"; },
         "failed to execute template: "},
    };
    // Every case starts from a fresh valid request, so the refusal can only come from its one
    // change. Control characters have to be refused, not escaped, because XML 1.0 has no way to
    // write them.
    for (const auto& c : cases) {
        auto req = sampleRequest();
        c.change(req);
        auto xml = GenerateVMXml(req, kProduction, kGuests);
        ASSERT_FALSE(xml) << c.what;
        // rfind with position 0 looks only at the start of the text, so this is a prefix test.
        EXPECT_EQ(xml.error().text().rfind(c.error, 0), 0u) << c.what << ": " << xml.error().text();
    }
    // The limits themselves pass.
    auto req = sampleRequest();
    // Eight characters is the most that classic VNC password authentication uses, so 12345678
    // passes where 123456789 was refused.
    req.Vnc->vncpasswd = "12345678";
    // With vda taken by the system disk, 24 data disks run from vdb to vdy. A 25th is refused.
    req.Disks.DataDisks.assign(24, model::DataDisk{});
    req.Disks.DataDisks.back().StorageKind = "Local";
    req.Disks.DataDisks.back().Path = "/d/last.qcow2";
    // The limit is 2^33 - 1 GiB, or 2^63 - 2^30 bytes, which still fits a signed 64-bit number.
    // One GiB more would be exactly 2^63.
    req.Disks.DataDisks.back().SizeGB = model::kMaxDiskSizeGB;  // the others are of no kind: never made, never sized
    auto xml = GenerateVMXml(req, kProduction, kGuests);
    ASSERT_TRUE(xml) << xml.error().text();
    auto doc = parse(*xml);
    EXPECT_EQ(attr(doc.child("domain"), "devices/graphics", "passwd"), "12345678");
    auto last = doc.find_node([](pugi::xml_node n) {
        return std::string(n.name()) == "source" && std::string(n.attribute("file").as_string()) == "/d/last.qcow2";
    });
    ASSERT_TRUE(last);
    // The 23 entries before it produce no disk but still use up their letters, so the last one
    // gets vdy and not vdb.
    EXPECT_STREQ(last.parent().child("target").attribute("dev").as_string(), "vdy");
}

// Covers what is checked while the JSON is read, before any document is generated. The first two
// bodies each lack one required part, and the error must name it.
TEST(DomainDocument, BindingOfTheCreationRequest) {
    auto missing = bind::FromJson<model::CreateVMRequest>(R"({"HostName":"h","NetworkKind":"n","Password":"p",
        "SshPort":22,"DiskInfo":{"SystemDisk":{"StorageKind":"Local","Path":"/p","SizeGB":1,
        "BackingFile":"/b","IsLinkedClone":false}}})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find("VncConfig"), std::string::npos) << missing.error().text();

    auto noSystem = bind::FromJson<model::CreateVMRequest>(R"({"HostName":"h","NetworkKind":"n","Password":"p",
        "SshPort":22,"VncConfig":{"vncport":5900,"vncpasswd":"x"},"DiskInfo":{"DataDisks":[]}})");
    ASSERT_FALSE(noSystem);
    EXPECT_NE(noSystem.error().text().find("SystemDisk"), std::string::npos) << noSystem.error().text();

    // Numbers the request must keep within bounds.
    const std::string head =
        R"({"HostName":"h","NetworkKind":"n","Password":"p","VncConfig":{"vncport":5900,"vncpasswd":"x"},)";
    // The shared head is an open object ending in a comma, so each body has to supply the
    // remaining fields and the closing brace. Port 0 is reported as a missing field, while 65536
    // and 8589934592 are one above their limits.
    for (
        const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
            {R"("SshPort":0,"DiskInfo":{"SystemDisk":{"StorageKind":"Local","Path":"/p","SizeGB":1,"BackingFile":"/b","IsLinkedClone":false}}})",
             "参数校验失败: 字段 \"SshPort\" 为必填项"},
            {R"("SshPort":65536,"DiskInfo":{"SystemDisk":{"StorageKind":"Local","Path":"/p","SizeGB":1,"BackingFile":"/b","IsLinkedClone":false}}})",
             "参数校验失败: 字段 \"SshPort\" 的值不能大于 65535"},
            {R"("SshPort":22,"DiskInfo":{"SystemDisk":{"StorageKind":"Local","Path":"/p","SizeGB":8589934592,"BackingFile":"/b","IsLinkedClone":false}}})",
             "的值不能大于 8589934591"},
        }) {
        auto bad = bind::FromJson<model::CreateVMRequest>(head + body);
        ASSERT_FALSE(bad) << body;
        EXPECT_NE(bad.error().text().find(error), std::string::npos) << bad.error().text();
    }
    // Both upper limits are accepted. This body also has no BaseInfo, NetworkConfig or DataDisks,
    // so binding does not require them.
    EXPECT_TRUE(bind::FromJson<model::CreateVMRequest>(head + R"("SshPort":65535,"DiskInfo":{"SystemDisk":{
        "StorageKind":"Local","Path":"/p","SizeGB":8589934591,"BackingFile":"/b","IsLinkedClone":false}}})"));

    auto req = sampleRequest();
    EXPECT_EQ(req.BaseInfo.Name, "kvm12");
    EXPECT_EQ(req.Disks.DataDisks[0].CephMonitors.size(), 2u);
    EXPECT_EQ(req.Network.Interfaces.begin()->first, "eth0");
    // The field can hold fractions, which is what lets the generator refuse 5901.5 rather than cut
    // it down to a valid port.
    EXPECT_EQ(req.Vnc->vncport, 5901);
    EXPECT_TRUE(model::ValidateCreateVMRequest(req));
}

// A data disk's letter comes from its position in the list, not from the number of disks written.
// Here the NFS entry holds vdb without producing a disk, so the Local one after it becomes vdc.
TEST(DomainDocument, UnknownStorageKindStillTakesItsLetter) {
    model::DiskInfo disks;
    disks.System.StorageKind = "Local";
    disks.System.Path = "/d/sys.qcow2";
    disks.DataDisks.resize(2);
    disks.DataDisks[0].StorageKind = "NFS";
    disks.DataDisks[0].Path = "/d/nfs";
    disks.DataDisks[1].StorageKind = "Local";
    disks.DataDisks[1].Path = "/d/data.qcow2";
    // The starting document already has a cdrom, and the new disks must come after it.
    auto xml = AddDiskXml(
        disks, "<domain><devices><disk device='cdrom'><target dev='hdd'/></disk><graphics/></devices></domain>");
    ASSERT_TRUE(xml) << xml.error().text();
    auto doc = parse(*xml);
    std::vector<std::string> targets;
    for (auto d : doc.child("domain").child("devices").children("disk")) targets.push_back(attr(d, "target", "dev"));
    EXPECT_EQ(targets, (std::vector<std::string>{"hdd", "vda", "vdc"}));
    // An unknown kind is a success with empty text, not an error, so callers have to be ready for
    // an empty fragment.
    EXPECT_EQ(*generateSingleDiskXml("vdb", disks.DataDisks[0]), "");
}

// Without a disk to follow, the fragment goes to the end of devices. Otherwise it goes directly
// behind the last disk, ahead of whatever came next.
TEST(Fragments, InsertAfterLastDisk) {
    auto noDisk = InsertAfterLastDisk("<domain><devices><graphics/><video/></devices></domain>",
                                      "<disk><target dev='vdb'/></disk>");
    ASSERT_TRUE(noDisk);
    auto doc = parse(*noDisk);
    EXPECT_STREQ(doc.child("domain").child("devices").last_child().name(), "disk");

    auto withDisks = InsertAfterLastDisk(
        "<domain><devices><disk><target dev='vda'/></disk><graphics/></devices></domain>", "<interface/><interface/>");
    ASSERT_TRUE(withDisks);
    // Assigning a new document frees the previous tree, so node handles taken from it must not be
    // used after this point.
    doc = parse(*withDisks);
    std::vector<std::string> names;
    for (auto c : doc.child("domain").child("devices").children()) names.push_back(c.name());
    // A fragment may have several top-level elements, and they keep their order.
    EXPECT_EQ(names, (std::vector<std::string>{"disk", "interface", "interface", "graphics"}));

    // Three separate refusals: a document that does not parse, a fragment that does not parse, and
    // a document with no devices element to insert into.
    EXPECT_FALSE(InsertAfterLastDisk("<domain><devices>", "<disk/>"));
    EXPECT_FALSE(InsertAfterLastDisk("<domain><devices/></domain>", "<disk"));
    EXPECT_FALSE(InsertAfterLastDisk("<domain/>", "<disk/>"));
}

TEST(Fragments, IsoMedia) {
    // The values are VM name, insert flag, image path and target device. The ampersand in the path
    // has to be escaped in the fragment and reads back unchanged.
    model::MountIsoReq insert{"kvm1", true, "/iso/a&b.iso", "hdb"};
    auto doc = parse(*GenerateIsoXml(insert));
    auto disk = doc.child("disk");
    EXPECT_EQ(attrs(disk), (Attrs{{"type", "file"}, {"device", "cdrom"}}));
    EXPECT_EQ(attrs(disk.child("driver")), (Attrs{{"name", "qemu"}, {"type", "raw"}}));
    EXPECT_EQ(attrs(disk.child("source")), (Attrs{{"file", "/iso/a&b.iso"}}));
    EXPECT_EQ(attrs(disk.child("target")), (Attrs{{"dev", "hdb"}, {"bus", "scsi"}}));
    EXPECT_TRUE(disk.child("readonly"));

    // With the flag false the path is ignored, and only the target is written. libvirt takes a
    // cdrom without a source as an empty drive, so leaving it out is what ejects the medium.
    model::MountIsoReq eject{"kvm1", false, "/iso/a.iso", "hdc"};
    doc = parse(*GenerateIsoXml(eject));
    std::vector<std::string> children;
    for (auto c : doc.child("disk").children()) children.push_back(c.name());
    EXPECT_EQ(children, (std::vector<std::string>{"target"}));
    EXPECT_EQ(attrs(doc.child("disk").child("target")), (Attrs{{"dev", "hdc"}, {"bus", "scsi"}}));
}

// Each document ends with a cdrom on hdd, so even an empty list gives the search a disk that it
// must pass over. The targets are pasted in unescaped and have to be plain names.
std::string domainWithTargets(const std::vector<std::string>& targets) {
    std::string xml = "<domain><devices>";
    for (const auto& t : targets) xml += "<disk device='disk'><target dev='" + t + "'/></disk>";
    return xml + "<disk device='cdrom'><target dev='hdd'/></disk></devices></domain>";
}

// The next name is one past the highest letter in use, whatever the order of the disks. Gaps are
// not filled: vda and vdc give vdd, not vdb. Only the letter after "vd" counts, so vdaa is taken
// as vda and gives vdb, while the too short "vd" is skipped.
TEST(Fragments, NextVirtioDeviceName) {
    struct Case {
        std::vector<std::string> targets;
        const char* want;  // nullptr: the limit error
    } cases[] = {
        {{}, "vda"},
        {{"vda", "vdb"}, "vdc"},
        {{"vda", "vdc"}, "vdd"},
        {{"vdc", "vda"}, "vdd"},
        {{"vda", "vdy"}, "vdz"},
        {{"vda", "vdz"}, nullptr},
        {{"vd0"}, nullptr},  // before 'a': counts as far beyond vdz
        {{"sda", "hdb", "vd"}, "vda"},
        {{"vdaa"}, "vdb"},
    };
    for (const auto& c : cases) {
        auto next = getNextVirtioDeviceName(domainWithTargets(c.targets));
        if (!c.want) {
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error().text(), "磁盘数量已达上限 (vdz)");
        } else {
            ASSERT_TRUE(next) << next.error().text();
            EXPECT_EQ(*next, c.want);
        }
    }
    // A document that does not parse has its own error prefix, which keeps it apart from the limit
    // error.
    auto bad = getNextVirtioDeviceName("<domain>");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text().rfind("解析虚拟机XML失败: ", 0), 0u);
}

TEST(Fragments, FindTargetInDocument) {
    const std::string xml = R"(<domain><devices>
        <disk type='file' device='cdrom'><target dev='hdd'/></disk>
        <disk type='file'><source file='/img/kvm1/disk10.qcow2'/><target dev='vdb'/></disk>
        <disk type='file'><source file='/img/kvm1/disk1.qcow2'/><target dev='vdc'/></disk>
        <disk type='file'><source file='/img/kvm1/notarget.qcow2'/><target/></disk>
        <disk type='network'><source protocol='rbd' name='pool/kvm1-d2'/><target dev='vdd'/></disk>
        </devices></domain>)";
    // The name is matched as a part of the source path, and the first hit in document order wins.
    // "disk1" is also contained in disk10.qcow2, which comes earlier, so the answer is vdb.
    EXPECT_EQ(*FindTargetInXml(xml, "disk1"), "vdb");
    // Network disks have no file, so the search also looks at the source's name attribute.
    EXPECT_EQ(*FindTargetInXml(xml, "kvm1-d2"), "vdd");
    // The source matches, but its target has no dev value, so there is nothing to return and the
    // call fails.
    EXPECT_FALSE(FindTargetInXml(xml, "notarget"));
    EXPECT_EQ(FindTargetInXml("<x", "a").error().text().rfind("解析 XML 失败: ", 0), 0u);
}

}  // namespace
}  // namespace vantrel::vmxml
