// The domain documents: a creation request as the platform sends it (JSON
// through the binding and validation), an ISO media request, or an
// arbitrary document for the device-name and insertion helpers. Every
// document produced is well-formed XML 1.0 (checked byte by byte, then
// parsed back with pugixml) and carries each request value exactly, in its
// place, with no element the builder did not write.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "core/bind.h"
#include "fuzz_check.h"
#include "model/vm_requests.h"
#include "utils/text/utf8.h"
#include "utils/vmxml/domain_xml.h"

using namespace vantrel;

namespace {

// Fixed settings, so the generated XML depends only on the fuzz input; the root in kGuests is what
// createVm expects at the start of the seed path.
const vmxml::DomainOptions kOptions{"qemu", "pc", "maximum", "vhost"};
const guest::GuestLayout kGuests{"/srv/guests"};

pugi::xml_document parseBack(const std::string& text, unsigned options = pugi::parse_default) {
    FUZZ_CHECK(vantrel::text::IsXmlText(text), "not XML 1.0 characters: " + text);
    pugi::xml_document doc;
    auto r = doc.load_buffer(text.data(), text.size(), options);
    FUZZ_CHECK(r, std::string("does not parse back: ") + r.description() + "\n" + text);
    return doc;
}

// A missing node or attribute reads as an empty string, since pugixml's null handles are harmless
// to query.
std::string a(const pugi::xml_node& n, const char* name) { return n.attribute(name).as_string(); }

// Counts direct child elements only; text and comments are left out, and so is anything nested
// deeper.
size_t elementCount(const pugi::xml_node& n) {
    size_t k = 0;
    for (auto c : n.children())
        if (c.type() == pugi::node_element) ++k;
    return k;
}

// Any kind other than local is checked as Ceph, so callers must filter out unknown kinds first.
void checkDisk(const pugi::xml_node& d, const model::BaseDisk& want, const std::string& dev) {
    FUZZ_CHECK(a(d.child("target"), "dev") == dev, "disk order");
    if (want.StorageKind == model::kStorageLocal) {
        // The exact child count is what exposes markup smuggled in through a request value: an
        // extra element breaks it even when the compared attributes match.
        FUZZ_CHECK(a(d, "type") == "file" && elementCount(d) == 3, "local disk shape");
        FUZZ_CHECK(a(d.child("source"), "file") == want.Path, "Path changed: " + want.Path);
    } else {
        FUZZ_CHECK(a(d, "type") == "network" && elementCount(d) == 4, "Ceph disk shape");
        FUZZ_CHECK(a(d.child("source"), "name") == want.Path, "Path changed: " + want.Path);
        FUZZ_CHECK(a(d.child("auth").child("secret"), "uuid") == want.SecretId, "SecretId changed");
        std::vector<std::string> hosts;
        for (auto h : d.child("source").children("host")) hosts.push_back(a(h, "name"));
        // Vector equality covers order and duplicates as well as the names; the count below then
        // rules out source children that are not hosts.
        FUZZ_CHECK(hosts == want.CephMonitors, "monitors changed");
        FUZZ_CHECK(elementCount(d.child("source")) == want.CephMonitors.size(), "extra source children");
    }
}

// A body refused by the binding or by the generator is an acceptable outcome and ends the run;
// only a produced document is checked.
void createVm(std::string_view body) {
    auto req = bind::FromJson<model::CreateVMRequest>(body);
    if (!req) return;
    auto xml = vmxml::GenerateVMXml(*req, kOptions, kGuests);
    if (!xml) return;
    auto doc = parseBack(*xml);
    auto domain = doc.child("domain");
    FUZZ_CHECK(elementCount(doc) == 1, "more than one root element");
    FUZZ_CHECK(std::string(domain.child("name").text().as_string()) == req->BaseInfo.Name, "name changed");
    FUZZ_CHECK(std::string(domain.child("memory").text().as_string()) == std::to_string(req->BaseInfo.Memory_mb),
               "memory changed");
    FUZZ_CHECK(std::string(domain.child("vcpu").text().as_string()) == std::to_string(req->BaseInfo.Cpu),
               "vcpu changed");
    FUZZ_CHECK(elementCount(domain) == 7, "extra elements in domain");
    auto devices = domain.child("devices");
    auto graphics = devices.child("graphics");
    // The Vnc fields are dereferenced untested, so a successful GenerateVMXml must imply that they
    // are present.
    FUZZ_CHECK(a(graphics, "passwd") == *req->Vnc->vncpasswd, "VNC password changed");
    // The port is held as a floating-point number and must appear without a fraction: 5901.0
    // becomes "5901".
    FUZZ_CHECK(a(graphics, "port") == fmt::format("{:.0f}", *req->Vnc->vncport), "VNC port changed");

    std::vector<pugi::xml_node> disks;
    for (auto d : devices.children("disk")) disks.push_back(d);
    FUZZ_CHECK(!disks.empty() && a(disks[0].child("source"), "file") ==
                                     kGuests.Root() + "/" + req->BaseInfo.Name + "/config/Cloud-Init.iso",
               "seed path changed");
    // Disk 0 is the seed image, so request disks are matched from position 1.
    size_t at = 1;
    // Disks of any other kind are expected to be absent from the document, so they must not
    // advance the position.
    auto known = [](const model::BaseDisk& d) {
        return d.StorageKind == model::kStorageLocal || d.StorageKind == model::kStorageCeph;
    };
    if (known(req->Disks.System)) checkDisk(disks.at(at++), req->Disks.System, "vda");
    // The letter follows the index in the request, not the position in the document: if
    // DataDisks[0] is skipped, DataDisks[1] is still "vdc". A document with too few disks makes
    // at() throw, which also ends the run as a failure.
    for (size_t i = 0; i < req->Disks.DataDisks.size(); ++i)
        if (known(req->Disks.DataDisks[i]))
            checkDisk(disks.at(at++), req->Disks.DataDisks[i], std::string("vd") + static_cast<char>('b' + i));
    FUZZ_CHECK(at == disks.size(), "extra disks");

    size_t index = 0;
    auto iface = devices.child("interface");
    // NICs must appear in the iteration order of Interfaces, as index is part of the target name:
    // guest "vm1" with Dpid 7 gives "vm1-7.0" for the first.
    for (const auto& [key, nic] : req->Network.Interfaces) {
        FUZZ_CHECK(iface, "NIC missing: " + key);
        FUZZ_CHECK(a(iface.child("mac"), "address") == nic.Mac, "Mac changed");
        FUZZ_CHECK(a(iface.child("source"), "bridge") == nic.Bridge, "Bridge changed");
        FUZZ_CHECK(a(iface.child("target"), "dev") == fmt::format("{}-{}.{}", req->BaseInfo.Name, nic.Dpid, index),
                   "NIC target changed");
        FUZZ_CHECK(a(iface.child("driver"), "queues") == std::to_string(req->BaseInfo.Cpu), "queues changed");
        iface = iface.next_sibling("interface");
        ++index;
    }
    FUZZ_CHECK(!iface, "extra NICs");
    // Six devices besides disks and NICs, graphics among them: two disks and one NIC make nine.
    FUZZ_CHECK(elementCount(devices) == disks.size() + index + 6, "extra devices");
}

void mountIso(std::string_view body) {
    auto req = bind::FromJson<model::MountIsoReq>(body);
    if (!req) return;
    auto xml = vmxml::GenerateIsoXml(*req);
    if (!xml) return;
    auto doc = parseBack(*xml);
    auto disk = doc.child("disk");
    FUZZ_CHECK(elementCount(doc) == 1, "more than one element");
    FUZZ_CHECK(a(disk.child("target"), "dev") == req->TargetDev, "target_dev changed");
    // The path is compared only when mounting; otherwise the disk must have a single child
    // element.
    if (*req->IsMount) FUZZ_CHECK(a(disk.child("source"), "file") == req->IsoPath, "iso_path changed");
    FUZZ_CHECK(elementCount(disk) == (*req->IsMount ? 4u : 1u), "extra elements");
}

// An arbitrary document (as a guest definition read back could be) and a
// fragment: the helpers answer or fail, and what they produce parses.
void documents(std::string_view input) {
    // The first zero byte separates document from fragment; later ones stay in the fragment.
    // Without one, the whole input is the document and the fragment is empty.
    const size_t cut = input.find('\0');
    const std::string document(input.substr(0, cut));
    const std::string fragment(cut == std::string_view::npos ? "" : input.substr(cut + 1));
    auto next = vmxml::getNextVirtioDeviceName(document);
    // Exactly three characters, "vda" to "vdz"; a name such as "vdaa" fails the check.
    if (next)
        FUZZ_CHECK(next->size() == 3 && next->compare(0, 2, "vd") == 0 && (*next)[2] >= 'a' && (*next)[2] <= 'z',
                   *next);
    auto inserted = vmxml::InsertAfterLastDisk(document, fragment);
    if (inserted) {
        pugi::xml_document doc;
        FUZZ_CHECK(doc.load_buffer(inserted->data(), inserted->size()), "inserted document does not parse");
    }
}

}  // namespace

// The first byte picks the operation, the rest is its input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    // For example, a first byte of 4 gives 1 and selects mountIso, while 5 gives 2 and selects
    // documents.
    switch (data[0] % 3) {
        case 0:
            createVm(rest);
            break;
        case 1:
            mountIso(rest);
            break;
        default:
            documents(rest);
            break;
    }
    return 0;
}
