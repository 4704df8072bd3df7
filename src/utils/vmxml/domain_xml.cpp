/*
 * Generates the libvirt XML for a new guest and edits device lists in existing documents.
 * GenerateVMXml runs the full path: validate the request, build a skeleton without data disks or
 * NICs, then pass the text through AddDiskXml and AddNetDeviceXml. Each of these returns a whole
 * new document that the next one parses again, and both insert through InsertAfterLastDisk.
 * Nothing is shared between calls, and a failure at any stage yields an error instead of a partial
 * document.
 */
#include "utils/vmxml/domain_xml.h"

#include <cmath>
#include <sstream>
#include <vector>

#include <pugixml.hpp>

#include "utils/vmxml/xml_text.h"

namespace vantrel::vmxml {
namespace {

// Prints one node with its subtree, which is how single elements are taken out of a document that
// holds several.
std::string serialize(const pugi::xml_node& node) {
    std::ostringstream out;
    node.print(out, "  ", pugi::format_indent | pugi::format_no_declaration);
    return out.str();
}

std::string serializeDocument(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration);
    return out.str();
}

// The returned pointer is the caller's own doc, not a new object; callers here test the result for
// success and go on using their variable.
Result<pugi::xml_document*> parseInto(pugi::xml_document& doc, const std::string& text, unsigned options) {
    auto r = doc.load_buffer(text.data(), text.size(), options);
    if (!r) return Fail(std::string(r.description()), ErrorKind::Invalid);
    return &doc;
}

void attr(pugi::xml_node n, const char* name, const std::string& value) {
    n.append_attribute(name).set_value(value.c_str());
}

pugi::xml_node child(pugi::xml_node parent, const char* name) { return parent.append_child(name); }

// The port arrives as a double, and fixed notation with no decimals keeps it a plain integer:
// 5901.0 becomes "5901".
std::string formatPort(double port) { return fmt::format("{:.0f}", port); }

// Builds the skeleton; every request value goes through the XML library.
Status buildSkeleton(pugi::xml_document& doc, const model::CreateVMRequest& req, const DomainOptions& o,
                     const guest::GuestLayout& layout) {
    const std::string& name = req.BaseInfo.Name;
    // Vnc and its password are dereferenced without a test, as is the port further down, so they
    // must be present by now. GenerateVMXml validates the request before it calls this function.
    const std::string& passwd = *req.Vnc->vncpasswd;
    // The layout's name check also keeps the name fit for element text
    // (where an XML reader would turn a carriage return into a line feed)
    // and for NIC device names.
    auto seedIso = layout.SeedIso(name);
    if (!seedIso) return Fail(seedIso.error());
    if (auto st = CheckXmlText(passwd, "VncConfig.vncpasswd"); !st) return st;

    // Nodes are added only from here on, after the checks, so an early return leaves doc empty.
    auto domain = child(doc, "domain");
    attr(domain, "type", o.virtType);
    child(domain, "name").text().set(name.c_str());
    auto memory = child(domain, "memory");
    attr(memory, "unit", "MiB");
    memory.text().set(std::to_string(req.BaseInfo.Memory_mb).c_str());
    auto vcpu = child(domain, "vcpu");
    attr(vcpu, "placement", "static");
    vcpu.text().set(std::to_string(req.BaseInfo.Cpu).c_str());

    auto type = child(child(domain, "os"), "type");
    attr(type, "arch", "x86_64");
    attr(type, "machine", o.machine);
    type.text().set("hvm");

    auto features = child(domain, "features");
    // These features are switched on by the mere presence of an empty element.
    for (const char* f : {"acpi", "apic", "pae"}) child(features, f);

    // With no mode configured the whole cpu element is left out, and the hypervisor's default
    // model applies.
    if (!o.cpuMode.empty()) {
        auto cpu = child(domain, "cpu");
        attr(cpu, "mode", o.cpuMode);
        attr(cpu, "check", "none");
    }

    auto devices = child(domain, "devices");
    // The seed CD-ROM is the only disk of the skeleton. It also serves as the anchor behind which
    // InsertAfterLastDisk puts the guest's real disks.
    auto seed = child(devices, "disk");
    attr(seed, "type", "file");
    attr(seed, "device", "cdrom");
    auto driver = child(seed, "driver");
    attr(driver, "name", "qemu");
    attr(driver, "type", "raw");
    attr(child(seed, "source"), "file", *seedIso);
    auto target = child(seed, "target");
    // A name outside the "vd" series, so it takes no letter from the virtio disks and
    // getNextVirtioDeviceName passes over it.
    attr(target, "dev", "hdd");
    attr(target, "bus", "scsi");
    child(seed, "readonly");

    auto graphics = child(devices, "graphics");
    attr(graphics, "type", "vnc");
    attr(graphics, "port", formatPort(*req.Vnc->vncport));
    // Turns off automatic port allocation, so that libvirt uses the port written above.
    attr(graphics, "autoport", "no");
    attr(graphics, "listen", o.vncListen);
    attr(graphics, "passwd", passwd);
    // The address stands both in the listen attribute and in this element. libvirt refuses a
    // document where the two differ, so change them together.
    auto listen = child(graphics, "listen");
    attr(listen, "type", "address");
    attr(listen, "address", o.vncListen);

    auto model = child(child(devices, "video"), "model");
    attr(model, "type", "virtio");
    attr(model, "vram", "16384");
    attr(model, "heads", "1");
    attr(model, "primary", "yes");

    auto console = child(devices, "console");
    attr(console, "type", "pty");
    auto ctarget = child(console, "target");
    attr(ctarget, "type", "serial");
    attr(ctarget, "port", "0");

    auto channel = child(devices, "channel");
    attr(channel, "type", "unix");
    // No socket path is given, which leaves libvirt to choose one for the guest agent channel.
    attr(child(channel, "source"), "mode", "bind");
    auto chtarget = child(channel, "target");
    attr(chtarget, "type", "virtio");
    attr(chtarget, "name", "org.qemu.guest_agent.0");

    auto input = child(devices, "input");
    attr(input, "type", "tablet");
    attr(input, "bus", "usb");

    attr(child(devices, "memballoon"), "model", "virtio");
    return {};
}

// Index 0 is "vda" and 3 is "vdd". Only single letters are produced, so the index must stay at 25
// or below; callers limit it beforehand.
std::string diskName(size_t index) { return std::string("vd") + static_cast<char>('a' + index); }

}  // namespace

Result<std::string> generateSingleDiskXml(const std::string& dev, const model::BaseDisk& disk,
                                          const std::string& monitorPort) {
    // Pairs hold pointers, so the strings are not copied. Every field is checked whatever the
    // storage kind: a local disk with an unusable SecretId is refused too.
    for (auto [value, field] : {std::pair{&dev, "dev"}, std::pair{&disk.Path, "Path"},
                                std::pair{&disk.SecretId, "SecretId"}, std::pair{&monitorPort, "monitorPort"}})
        if (auto st = CheckXmlText(*value, field); !st) return Fail(st.error());
    for (const auto& m : disk.CephMonitors)
        if (auto st = CheckXmlText(m, "CephMonitor"); !st) return Fail(st.error());

    pugi::xml_document doc;
    auto el = child(doc, "disk");
    if (disk.StorageKind == model::kStorageLocal) {
        attr(el, "type", "file");
        attr(el, "device", "disk");
        auto driver = child(el, "driver");
        attr(driver, "name", "qemu");
        attr(driver, "type", "qcow2");
        attr(child(el, "source"), "file", disk.Path);
    } else if (disk.StorageKind == model::kStorageCeph) {
        attr(el, "type", "network");
        attr(el, "device", "disk");
        auto auth = child(el, "auth");
        attr(auth, "username", "admin");
        auto secret = child(auth, "secret");
        attr(secret, "type", "ceph");
        attr(secret, "uuid", disk.SecretId);
        auto driver = child(el, "driver");
        attr(driver, "name", "qemu");
        attr(driver, "type", "raw");
        auto source = child(el, "source");
        attr(source, "protocol", "rbd");
        attr(source, "name", disk.Path);
        // Each monitor entry is written whole as the host name and all share monitorPort; an entry
        // is not split at a colon here, unlike in GenerateCephDiskXml.
        for (const auto& mon : disk.CephMonitors) {
            auto host = child(source, "host");
            attr(host, "name", mon);
            attr(host, "port", monitorPort);
        }
    } else {
        // Any other storage kind yields an empty string and counts as success, so a caller joining
        // fragments adds nothing for this disk.
        return std::string();
    }
    auto target = child(el, "target");
    attr(target, "dev", dev);
    attr(target, "bus", "virtio");
    return serialize(el);
}

Result<std::string> InsertAfterLastDisk(const std::string& document, const std::string& fragment) {
    pugi::xml_document doc;
    if (auto p = parseInto(doc, document, pugi::parse_default); !p) return Fail(p.error().wrap("解析虚拟机XML失败: "));
    pugi::xml_document frag;
    // parse_fragment accepts text without a root element. An empty fragment therefore parses and
    // inserts nothing, where the default options would report an error.
    if (auto p = parseInto(frag, fragment, pugi::parse_default | pugi::parse_fragment); !p)
        return Fail(p.error().wrap("解析设备XML失败: "));
    auto devices = doc.child("domain").child("devices");
    if (!devices) return Fail("虚拟机XML中缺少 devices 元素", ErrorKind::Invalid);
    pugi::xml_node last;
    // Ends on the last disk of any device type, CD-ROMs included, or on a null node when there is
    // none.
    for (auto d : devices.children("disk")) last = d;
    for (auto n : frag.children()) {
        if (n.type() != pugi::node_element) continue;
        // Moving last to the new copy keeps the fragment's order: seed plus vda and vdb gives
        // seed, vda, vdb, whereas inserting each behind the seed would reverse them. With no disk
        // present, the first element goes to the end of devices and the rest follow it.
        last = last ? devices.insert_copy_after(n, last) : devices.append_copy(n);
    }
    return serializeDocument(doc);
}

Result<std::string> AddDiskXml(const model::DiskInfo& disks, const std::string& document,
                               const std::string& monitorPort) {
    // Checked first, because the count decides how far the device letters run.
    if (disks.DataDisks.size() > model::kMaxDataDisks) return Failf("数据盘数量超过上限 {}", model::kMaxDataDisks);
    std::string fragment;
    // The system disk always takes vda, and so comes before the data disks in both name and
    // position.
    auto sys = generateSingleDiskXml("vda", disks.System, monitorPort);
    if (!sys) return sys;
    fragment += *sys;
    for (size_t i = 0; i < disks.DataDisks.size(); ++i) {
        // The offset of one skips vda: DataDisks[0] becomes vdb and DataDisks[1] vdc. Letters
        // follow the position in the list, so an entry that yields an empty fragment still uses up
        // its letter.
        auto d = generateSingleDiskXml(diskName(i + 1), disks.DataDisks[i], monitorPort);
        if (!d) return d;
        fragment += *d;
    }
    return InsertAfterLastDisk(document, fragment);
}

Result<std::string> AddNetDeviceXml(const model::NetworkConfig& net, const std::string& document, uint64_t cpu,
                                    const std::string& nicDriver) {
    pugi::xml_document doc;
    if (auto p = parseInto(doc, document, pugi::parse_default); !p) return Fail(p.error().wrap("解析虚拟机XML失败: "));
    // The guest's name is read back from the document, so the skeleton must already hold it when
    // this runs.
    const std::string guest = doc.child("domain").child("name").text().as_string();

    pugi::xml_document frag;
    size_t index = 0;
    // Byte order puts "net10" before "net2", and that order decides both the index in the device
    // name and the position in the document.
    for (const auto& [key, nic] : net.Interfaces) {  // std::map: byte order of the keys
        for (auto [value, field] : {std::pair{&nic.Mac, "Mac"}, std::pair{&nic.Bridge, "Bridge"}})
            if (auto st = CheckXmlText(*value, field); !st) return Fail(st.error().wrap("网卡 " + key + ": "));
        auto iface = child(frag, "interface");
        attr(iface, "type", "bridge");
        attr(child(iface, "mac"), "address", nic.Mac);
        attr(child(iface, "source"), "bridge", nic.Bridge);
        attr(child(iface, "virtualport"), "type", "openvswitch");
        attr(child(child(iface, "vlan"), "tag"), "id", "233");
        // The running index keeps names apart when two NICs of a guest share a Dpid: the first
        // ends in ".0", the second in ".1".
        attr(child(iface, "target"), "dev", fmt::format("{}-{}.{}", guest, nic.Dpid, index));
        attr(child(iface, "model"), "type", "virtio");
        // The driver element is optional. When a driver is named, it gets one queue per virtual
        // CPU, so a guest with 4 CPUs has queues="4".
        if (!nicDriver.empty()) {
            auto driver = child(iface, "driver");
            attr(driver, "name", nicDriver);
            attr(driver, "queues", std::to_string(cpu));
        }
        ++index;
    }
    // Without interfaces the caller's text goes back unchanged, not reformatted by a round of
    // parsing and printing.
    if (index == 0) return document;
    std::string fragment;
    // The interfaces stand side by side with no common root, so each is printed on its own and the
    // texts are joined. InsertAfterLastDisk then places them behind the disks.
    for (auto n : frag.children()) fragment += serialize(n);
    return InsertAfterLastDisk(document, fragment);
}

Result<std::string> GenerateVMXml(const model::CreateVMRequest& req, const DomainOptions& options,
                                  const guest::GuestLayout& layout) {
    // Has to come first, since buildSkeleton dereferences optional request fields. Its errors are
    // passed on without the prefix that the later stages add.
    if (auto st = model::ValidateCreateVMRequest(req); !st) return Fail(st.error());
    pugi::xml_document doc;
    if (auto st = buildSkeleton(doc, req, options, layout); !st)
        return Fail(st.error().wrap("failed to execute template: "));
    // The disk stage works on text, so the skeleton is serialized here; its output is in turn the
    // input of the NIC stage.
    auto withDisks = AddDiskXml(req.Disks, serializeDocument(doc), options.cephMonitorPort);
    if (!withDisks) return Fail(withDisks.error().wrap("failed to execute template: "));
    auto withNics = AddNetDeviceXml(req.Network, *withDisks, req.BaseInfo.Cpu, options.nicDriver);
    if (!withNics) return Fail(withNics.error().wrap("failed to execute template: "));
    return withNics;
}

Result<std::string> GenerateIsoXml(const model::MountIsoReq& req) {
    for (auto [value, field] : {std::pair{&req.IsoPath, "iso_path"}, std::pair{&req.TargetDev, "target_dev"}})
        if (auto st = CheckXmlText(*value, field); !st) return Fail(st.error());
    pugi::xml_document doc;
    auto disk = child(doc, "disk");
    attr(disk, "type", "file");
    attr(disk, "device", "cdrom");
    // An unset IsMount counts as false, which means eject.
    const bool mount = req.IsMount.value_or(false);
    // Without a source the element describes an empty drive, so an eject leaves the device in
    // place and removes the medium. The path is still checked above in that case, though it is not
    // written.
    if (mount) {
        auto driver = child(disk, "driver");
        attr(driver, "name", "qemu");
        attr(driver, "type", "raw");
        attr(child(disk, "source"), "file", req.IsoPath);
    }
    auto target = child(disk, "target");
    attr(target, "dev", req.TargetDev);
    attr(target, "bus", "scsi");
    if (mount) child(disk, "readonly");
    return serialize(disk);
}

Result<std::string> getNextVirtioDeviceName(const std::string& document) {
    pugi::xml_document doc;
    if (auto p = parseInto(doc, document, pugi::parse_default); !p)
        return Failf("解析虚拟机XML失败: {}", p.error().text());
    // Starting at -1 makes a guest without virtio disks get index 0, which is "vda".
    int highest = -1;
    for (auto disk : doc.child("domain").child("devices").children("disk")) {
        const std::string dev = disk.child("target").attribute("dev").as_string();
        // Passes over other series such as "hdd", and a bare "vd" that has no letter to read.
        if (dev.size() <= 2 || dev.compare(0, 2, "vd") != 0) continue;
        // A letter before 'a' wraps to a large offset and so ends the naming.
        const auto offset = static_cast<uint8_t>(static_cast<uint8_t>(dev[2]) - static_cast<uint8_t>('a'));
        // Only the highest letter counts, so gaps are not filled: with vda and vdc the result is
        // vdd, not vdb.
        highest = std::max(highest, static_cast<int>(offset));
    }
    // With vdz in use the highest offset is 25, the next would be 26, and no single letter is
    // left.
    if (highest + 1 > 25) return Fail("磁盘数量已达上限 (vdz)", ErrorKind::Conflict);
    return diskName(static_cast<size_t>(highest + 1));
}

}  // namespace vantrel::vmxml
