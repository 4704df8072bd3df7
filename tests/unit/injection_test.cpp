// Hostile request values through every field that reaches a generated
// artefact: the domain document, the seed's meta-data and user-data, the
// guest network script, a program's argument vector, a seed path, and the
// time-series delete predicate and history query. Each value must either be
// refused with an error or come out as inert data: the artefact is read back
// with a real reader (pugixml, PyYAML, bash, the program's own argv) and the
// value found in its place is exactly the value sent, with nothing added
// around it. A benign value per field shows the field is really reached.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "../support/influx_reference.h"
#include "../support/temp_dir.h"
#include "core/bind.h"
#include "core/log.h"
#include "core/process.h"
#include "model/network_requests.h"
#include "model/vm_requests.h"
#include "service/influx_service.h"
#include "utils/disk/ceph_disk.h"
#include "utils/disk/disk_tools.h"
#include "utils/disk/local_disk.h"
#include "utils/disk/storage_roots.h"
#include "utils/influx/escape.h"
#include "utils/seed/cloud_init.h"
#include "utils/seed/ip_range.h"
#include "utils/seed/network_script.h"
#include "utils/text/utf8.h"
#include "utils/vmxml/domain_xml.h"

namespace vantrel {
namespace {

using nlohmann::json;

const std::vector<std::pair<std::string, std::string>>& hostileValues() {
    static const std::vector<std::pair<std::string, std::string>> v{
        {"single quote", "a'b"},
        {"double quote", "a\"b"},
        {"angle brackets", "<x y='1'/>"},
        {"ampersand and entity", "a&amp;b&#0;"},
        {"backslashes", "a\\b\\"},
        {"line feed", "a\nb: c"},
        {"carriage return", "a\rb"},
        {"command substitution", "$(touch /tmp/pwned)"},
        {"backticks", "`id`"},
        {"format directives", "%s%n%x"},
        {"template syntax", "{{.Password}}${x}"},
        {"NUL", std::string("a\0b", 3)},
        {"leading dashes", "--output=/etc/x"},
        {"parent directories", "../../etc/passwd"},
        {"very long", std::string(70000, 'A')},
        {"not UTF-8", "a\xff\xfe"},
        {"YAML structure", "x: y\n- z\n&a *a !!python/object"},
        {"Unicode line separator",
         "a\xe2\x80\xa8"
         "b"},
        {"CDATA end", "]]>"},
        {"shell quote break", "'; touch /tmp/pwned; '"},
        {"noncharacter", "a\xef\xbf\xbe"},
    };
    return v;
}

// A JSON string literal for `v` that keeps bytes that are not valid UTF-8
// as they are, so that a body can carry them the way a hostile caller
// would (the parser must then refuse the body).
std::string rawJsonString(const std::string& v) {
    std::string out = "\"";
    for (unsigned char c : v) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

constexpr const char* kMarker = "@@VALUE@@";

// The body `base` with the marker text (a value or an object key) replaced
// by `value`.
std::string bodyWith(const json& base, const std::string& value) {
    std::string text = base.dump();
    const std::string quoted = std::string("\"") + kMarker + "\"";
    const size_t at = text.find(quoted);
    EXPECT_NE(at, std::string::npos);
    return text.replace(at, quoted.size(), rawJsonString(value));
}

// What happened to one value: refused (with its error), or accepted; when
// accepted, `inert` tells whether it came back exactly.
struct Outcome {
    bool accepted = false;
    bool inert = false;
    std::string detail;  // the error, or what was found instead
};

Outcome refused(const Error& e) { return {false, false, e.text()}; }
Outcome found(const std::string& got, const std::string& want) {
    return {true, got == want, got == want ? "" : "found: " + got.substr(0, 200)};
}

struct Field {
    std::string name;
    std::string benign;
    std::function<Outcome(const std::string&)> run;
};

// --- Domain document ---------------------------------------------------

json createVmBody() {
    return json::parse(R"({
      "BaseInfo": {"Name": "kvm12", "Cpu": 2, "Memory_mb": 512},
      "DiskInfo": {
        "SystemDisk": {"StorageKind": "Local", "Path": "/srv/kvm12/sys.qcow2", "SizeGB": 10,
                       "BackingFile": "/srv/tpl.qcow2", "IsLinkedClone": true, "SecretId": ""},
        "DataDisks": [{"StorageKind": "Ceph", "Path": "rbd/kvm12-d1", "SizeGB": 5,
                       "CephMonitor": ["10.1.0.1"], "SecretId": "0b5e7c2a-1111-4222-8333-444455556666"}]},
      "NetworkConfig": {"DefGw": "10.0.0.1", "Interfaces": {"eth0": {"Mac": "52:54:00:aa:bb:01",
                        "Bridge": "Ovs-Br", "Dpid": 2, "IpList": [{"IPs": ["10.0.0.5/24"]}]}}},
      "HostName": "web-1", "NetworkKind": "ovs",
      "VncConfig": {"vncport": 5901, "vncpasswd": "pw"},
      "Password": "secret", "SshPort": 22})");
}

const vmxml::DomainOptions kDomain{"qemu", "pc", "maximum", "vhost"};
const guest::GuestLayout kGuests{"/srv/guests"};

size_t nodeCount(const pugi::xml_node& n) {
    size_t k = 1;
    for (auto c : n.children()) k += nodeCount(c);
    return k;
}

// Generates the document of a creation request whose field at `pointer`
// holds the marker, parses it back and returns the text `pick` finds.
Field domainField(std::string name, std::string pointer, std::string benign,
                  std::function<std::string(const pugi::xml_document&)> pick, json base = createVmBody()) {
    base[json::json_pointer(pointer)] = kMarker;
    auto run = [base, pick](const std::string& value) -> Outcome {
        auto req = bind::FromJson<model::CreateVMRequest>(bodyWith(base, value));
        if (!req) return refused(req.error());
        if (auto st = model::ValidateCreateVMRequest(*req); !st) return refused(st.error());
        auto xml = vmxml::GenerateVMXml(*req, kDomain, kGuests);
        if (!xml) return refused(xml.error());
        if (!text::IsXmlText(*xml)) return {true, false, "not XML 1.0 characters"};
        pugi::xml_document doc;
        if (!doc.load_buffer(xml->data(), xml->size())) return {true, false, "not well-formed: " + *xml};
        // A document with a benign value in the same field has the same
        // nodes: nothing was added.
        auto benignReq = bind::FromJson<model::CreateVMRequest>(bodyWith(base, "x"));
        pugi::xml_document benignDoc;
        if (benignReq) {
            auto b = vmxml::GenerateVMXml(*benignReq, kDomain, kGuests);
            if (b && benignDoc.load_string(b->c_str()) && nodeCount(benignDoc) != nodeCount(doc))
                return {true, false, "the document's structure changed"};
        }
        return found(pick(doc), value);
    };
    return {std::move(name), std::move(benign), run};
}

std::string attrAt(const pugi::xml_document& doc, const char* xpath, const char* attr) {
    return doc.select_node(xpath).node().attribute(attr).as_string();
}

std::vector<Field> domainFields() {
    json ceph = createVmBody();
    ceph["DiskInfo"]["SystemDisk"]["StorageKind"] = "Ceph";
    return {
        domainField("BaseInfo.Name", "/BaseInfo/Name", "kvm7",
                    [](const pugi::xml_document& d) {
                        const std::string name = d.child("domain").child("name").text().as_string();
                        // The same name in the seed path and the NIC target.
                        const std::string seed = attrAt(d, "//disk[target/@dev='hdd']/source", "file");
                        const std::string nic = attrAt(d, "//interface/target", "dev");
                        if (seed != "/srv/guests/" + name + "/config/Cloud-Init.iso" || nic != name + "-2.0")
                            return "<" + seed + " " + nic + ">";
                        return name;
                    }),
        domainField("VncConfig.vncpasswd", "/VncConfig/vncpasswd", "pw7",
                    [](const pugi::xml_document& d) { return attrAt(d, "//graphics", "passwd"); }),
        domainField("SystemDisk.Path", "/DiskInfo/SystemDisk/Path", "/srv/a.qcow2",
                    [](const pugi::xml_document& d) { return attrAt(d, "//disk[target/@dev='vda']/source", "file"); }),
        domainField(
            "SystemDisk.SecretId (Ceph)", "/DiskInfo/SystemDisk/SecretId", "0b5e7c2a-0000-4222-8333-444455556666",
            [](const pugi::xml_document& d) { return attrAt(d, "//disk[target/@dev='vda']/auth/secret", "uuid"); },
            ceph),
        domainField(
            "SystemDisk.Path (Ceph)", "/DiskInfo/SystemDisk/Path", "rbd/img",
            [](const pugi::xml_document& d) { return attrAt(d, "//disk[target/@dev='vda']/source", "name"); }, ceph),
        domainField("DataDisks[0].Path", "/DiskInfo/DataDisks/0/Path", "rbd/data",
                    [](const pugi::xml_document& d) { return attrAt(d, "//disk[target/@dev='vdb']/source", "name"); }),
        domainField(
            "DataDisks[0].CephMonitor[0]", "/DiskInfo/DataDisks/0/CephMonitor/0", "10.9.9.9",
            [](const pugi::xml_document& d) { return attrAt(d, "//disk[target/@dev='vdb']/source/host", "name"); }),
        domainField(
            "DataDisks[0].SecretId", "/DiskInfo/DataDisks/0/SecretId", "0b5e7c2a-2222-4222-8333-444455556666",
            [](const pugi::xml_document& d) { return attrAt(d, "//disk[target/@dev='vdb']/auth/secret", "uuid"); }),
        domainField("Interfaces.eth0.Mac", "/NetworkConfig/Interfaces/eth0/Mac", "52:54:00:00:00:07",
                    [](const pugi::xml_document& d) { return attrAt(d, "//interface/mac", "address"); }),
        domainField("Interfaces.eth0.Bridge", "/NetworkConfig/Interfaces/eth0/Bridge", "Ovs-Br",
                    [](const pugi::xml_document& d) { return attrAt(d, "//interface/source", "bridge"); }),
    };
}

Field isoField(std::string name, std::string key) {
    json base = {{"vm_name", "kvm1"}, {"is_mount", true}, {"iso_path", "/iso/a.iso"}, {"target_dev", "hdb"}};
    base[key] = kMarker;
    auto run = [base, key](const std::string& value) -> Outcome {
        auto req = bind::FromJson<model::MountIsoReq>(bodyWith(base, value));
        if (!req) return refused(req.error());
        auto xml = vmxml::GenerateIsoXml(*req);
        if (!xml) return refused(xml.error());
        if (!text::IsXmlText(*xml)) return {true, false, "not XML 1.0 characters"};
        pugi::xml_document doc;
        if (!doc.load_buffer(xml->data(), xml->size())) return {true, false, "not well-formed: " + *xml};
        // The document, disk, driver, source, target, readonly.
        if (nodeCount(doc) != 6) return {true, false, "the element's structure changed: " + *xml};
        return found(key == "iso_path" ? attrAt(doc, "/disk/source", "file") : attrAt(doc, "/disk/target", "dev"),
                     value);
    };
    return {std::move(name), key == "iso_path" ? "/iso/b.iso" : "hdc", run};
}

// --- Seed files ----------------------------------------------------------

// The YAML document as JSON, read by PyYAML's safe loader.
std::optional<json> readYaml(const std::string& text) {
    ProcessOptions p;
    p.argv = {"/usr/bin/python3", "-c",
              "import sys, json, yaml; json.dump(yaml.safe_load(sys.stdin.buffer.read()), sys.stdout, default=str)"};
    p.stdinData = text;
    p.timeout = std::chrono::seconds(30);
    auto r = RunProcess(p);
    if (!r || !r->ok()) return std::nullopt;
    return json::parse(r->out(), nullptr, false);
}

Field metaDataField() {
    return {"HostName (meta-data)", "web-1", [](const std::string& value) -> Outcome {
                auto text = seed::RenderMetaData(value);
                if (!text) return refused(text.error());
                auto doc = readYaml(*text);
                if (!doc || !doc->is_object() || doc->size() != 2) return {true, false, "meta-data: " + *text};
                const std::string a =
                    (*doc)["instance-id"].is_string() ? (*doc)["instance-id"].get<std::string>() : "?";
                const std::string b =
                    (*doc)["local-hostname"].is_string() ? (*doc)["local-hostname"].get<std::string>() : "?";
                return found(a == b ? a : a + " / " + b, value);
            }};
}

Field userDataField() {
    return {"Password (user-data)", "s3cr3t", [](const std::string& value) -> Outcome {
                auto text = seed::RenderUserData(value, "ZWNobyBoaQo=", 22);
                if (!text) return refused(text.error());
                auto doc = readYaml(*text);
                auto benign = readYaml(*seed::RenderUserData("x", "ZWNobyBoaQo=", 22));
                if (!doc || !doc->is_object()) return {true, false, "user-data does not parse"};
                // Everything but the password's line is what a benign
                // password gives.
                json rest = *doc, benignRest = *benign;
                rest["chpasswd"].erase("list");
                benignRest["chpasswd"].erase("list");
                if (rest != benignRest) return {true, false, "user-data structure changed: " + doc->dump()};
                const json& list = (*doc)["chpasswd"]["list"];
                return found(list.is_string() ? list.get<std::string>() : list.dump(), "root:" + value + "\n");
            }};
}

// The guest network script: rendered from a reconfiguration body, checked
// with `bash -n`, then its data lines are run by bash with configure_nic
// replaced by a recorder of its arguments.
std::optional<std::string> runDataLines(const std::string& script) {
    auto head = seed::RenderNetworkScript(model::NetworkConfig{});
    const std::string tail = "\napply_config\n";
    const size_t headLen = head->size() - tail.size();
    if (script.compare(0, headLen, *head, 0, headLen) != 0) return std::nullopt;
    const std::string data = script.substr(headLen, script.size() - headLen - tail.size());
    ProcessOptions p;
    p.argv = {"/bin/bash", "-c",
              "configure_nic() { printf '[%s]' \"$@\"; printf '\\n'; }\nGATEWAY=\n" + data +
                  "\nprintf 'gateway [%s]\\n' \"$GATEWAY\"\n"};
    p.timeout = std::chrono::seconds(30);
    auto r = RunProcess(p);
    if (!r || !r->ok()) return std::nullopt;
    return r->out();
}

bool bashSyntaxOk(const std::string& script) {
    ProcessOptions p;
    p.argv = {"/bin/bash", "-n"};
    p.stdinData = script;
    p.timeout = std::chrono::seconds(30);
    auto r = RunProcess(p);
    return r && r->ok();
}

// `pointer` names the marker's place in a /network/confignet body; `expect`
// gives the recorder's output for a value.
Field scriptField(std::string name, std::string benign, std::string pointer,
                  std::function<std::string(const std::string&)> expect, bool markerIsKey = false) {
    json base = json::parse(R"({"vm_name": "kvm3", "net_config": {"DefGw": "10.0.0.1", "Interfaces": {
        "eth0": {"Mac": "52:54:00:aa:bb:01", "Bridge": "Ovs-Br", "Dpid": 2, "IpList": [{"IPs": ["10.0.0.5/24"]}]}}}})");
    if (markerIsKey) {
        base["net_config"]["Interfaces"][kMarker] = base["net_config"]["Interfaces"]["eth0"];
        base["net_config"]["Interfaces"].erase("eth0");
    } else {
        base[json::json_pointer(pointer)] = kMarker;
    }
    auto run = [base, expect](const std::string& value) -> Outcome {
        auto req = bind::FromJson<model::ConfigIpsReq>(bodyWith(base, value));
        if (!req) return refused(req.error());
        if (auto st = seed::NormalizeNetworkConfig(req->NetConfig); !st) return refused(st.error());
        auto script = seed::RenderNetworkScript(req->NetConfig);
        if (!script) return refused(script.error());
        if (!bashSyntaxOk(*script)) return {true, false, "bash -n refuses the script"};
        auto out = runDataLines(*script);
        if (!out) return {true, false, "the data lines do not run"};
        return found(*out, expect(value));
    };
    return {std::move(name), std::move(benign), run};
}

std::vector<Field> scriptFields() {
    auto line = [](const std::string& nic, const std::string& mac, const std::string& ips, const std::string& gw) {
        return "[" + nic + "][" + mac + "]" + ips + "\ngateway [" + gw + "]\n";
    };
    return {
        scriptField(
            "Interfaces key (NIC name)", "ens3", "",
            [=](const std::string& v) { return line(v, "52:54:00:aa:bb:01", "[10.0.0.5/24]", "10.0.0.1"); }, true),
        scriptField("Interfaces.eth0.Mac", "52:54:00:AA:BB:07", "/net_config/Interfaces/eth0/Mac",
                    [=](const std::string& v) {
                        std::string lower = v;
                        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                        return line("eth0", lower, "[10.0.0.5/24]", "10.0.0.1");
                    }),
        scriptField("Interfaces.eth0.IpList[0].IPs[0]", "10.0.0.7/24", "/net_config/Interfaces/eth0/IpList/0/IPs/0",
                    [=](const std::string& v) {
                        // An entry without exactly one "/" is no address with a prefix
                        // length and is left out of the script.
                        const bool cidr = std::count(v.begin(), v.end(), '/') == 1;
                        return line("eth0", "52:54:00:aa:bb:01", cidr ? "[" + v + "]" : "", "10.0.0.1");
                    }),
        scriptField("DefGw", "10.0.0.254", "/net_config/DefGw",
                    [=](const std::string& v) { return line("eth0", "52:54:00:aa:bb:01", "[10.0.0.5/24]", v); }),
    };
}

// --- Paths and argument vectors ------------------------------------------

// A stand-in for qemu-img and rbd that records the argument vector of its
// last invocation (NUL-separated; an argument may hold a line feed) and
// answers "no such image" to `rbd info`.
class Recorder {
public:
    Recorder() {
        log_ = dir_.file("argv");
        program_ = dir_.write("record", "#!/bin/sh\n{ for a; do printf '%s\\0' \"$a\"; done; } > '" + log_ +
                                            "'\n[ \"$1\" = info ] && exit 2\nexit 0\n");
        ::chmod(program_.c_str(), 0755);
    }
    const std::string& program() const { return program_; }
    const test::TempDir& dir() const { return dir_; }
    // The argument vector of the last invocation.
    std::vector<std::string> last() const {
        const std::string lastLine = test::TempDir::read(log_);
        std::vector<std::string> args;
        size_t start = 0;
        for (size_t z; (z = lastLine.find('\0', start)) != std::string::npos; start = z + 1)
            args.push_back(lastLine.substr(start, z - start));
        return args;
    }
    void clear() const { std::filesystem::remove(log_); }

private:
    test::TempDir dir_;
    std::string log_, program_;
};

std::string joinArgs(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += "[" + a + "]";
    return s;
}

std::vector<Field> argvFields(const Recorder& rec) {
    disk::DiskPrograms programs;
    programs.qemuImg = rec.program();
    programs.rbd = rec.program();
    programs.timeout = std::chrono::seconds(30);
    programs.ceph.conf = "";  // no cluster options: rbd's argument vector is the operation's own
    auto held =
        std::make_shared<const disk::DiskTools>(programs, disk::StorageRoots({rec.dir().path().string()}), nullptr);
    json base = {{"StorageKind", "Local"}, {"Path", kMarker}, {"SizeGB", 1}};
    auto local = [base, &rec, held](const std::string& value) -> Outcome {
        const disk::DiskTools& tools = *held;
        auto d = bind::FromJson<model::DataDisk>(bodyWith(base, value));
        if (!d) return refused(d.error());
        rec.clear();
        if (auto st = disk::CreateLocalDataDisk(tools, *d); !st) return refused(st.error());
        return found(joinArgs(rec.last()), joinArgs({"create", "-f", "qcow2", value, "1G"}));
    };
    // The same value inside an absolute path, as a path under a guest
    // directory would carry it.
    auto localUnder = [base, &rec, held](const std::string& value) -> Outcome {
        const disk::DiskTools& tools = *held;
        const std::string path = rec.dir().file("guest") + "/" + value;
        auto d = bind::FromJson<model::DataDisk>(bodyWith(base, path));
        if (!d) return refused(d.error());
        rec.clear();
        if (auto st = disk::CreateLocalDataDisk(tools, *d); !st) return refused(st.error());
        return found(joinArgs(rec.last()), joinArgs({"create", "-f", "qcow2", path, "1G"}));
    };
    auto ceph = [base, &rec, held](const std::string& value) -> Outcome {
        const disk::DiskTools& tools = *held;
        json b = base;
        b["StorageKind"] = "Ceph";
        auto d = bind::FromJson<model::DataDisk>(bodyWith(b, value));
        if (!d) return refused(d.error());
        rec.clear();
        if (auto st = disk::CreateCephDataDisk(tools, *d); !st) return refused(st.error());
        return found(joinArgs(rec.last()), joinArgs({"create", "--no-progress", "--size", "1024", value}));
    };
    return {
        {"DataDisk.Path (qemu-img argv)", rec.dir().file("d1.qcow2"), local},
        {"DataDisk.Path under a directory (qemu-img argv)", "d1.qcow2", localUnder},
        {"DataDisk.Path (rbd argv)", "rbd/d1", ceph},
    };
}

// The seed of a guest, built with the real genisoimage under a temporary
// guest directory: the guest name decides the seed directory.
Field seedDirField(const test::TempDir& guests) {
    return {"VmName (seed directory, genisoimage argv)", "kvm9", [&guests](const std::string& value) -> Outcome {
                const guest::GuestLayout layout(guests.path().string());
                const seed::SeedBuilder seeds(layout, {.timeout = std::chrono::seconds(60)});
                seed::SeedRequest req;
                req.VmName = value;
                req.HostName = "web-1";
                req.Password = "pw";
                req.SshPort = 22;
                auto iso = seeds.CreateCloudInitIso(req);
                if (!iso) return refused(iso.error());
                const auto rel = std::filesystem::path(*iso).lexically_normal().lexically_relative(guests.path());
                if (rel.empty() || *rel.begin() == "..") return {true, false, "left the guest directory: " + *iso};
                if (!std::filesystem::exists(*iso)) return {true, false, "no ISO at " + *iso};
                return found(rel.string(), value + "/config/Cloud-Init.iso");
            }};
}

// --- Time-series statements ------------------------------------------------

std::vector<Field> influxFields() {
    auto predicate = [](const std::string& value) -> Outcome {
        const std::string p = influx::GuestPredicate(value);
        if (p.rfind("kvm_name=", 0) != 0) return {true, false, p};
        auto back = test::ReadPredicateString(p.substr(9));
        return back ? found(*back, value) : Outcome{true, false, "predicate does not read back: " + p};
    };
    // The query for a hostile name has the same shape as for a benign one:
    // the same text outside its string literals and the same literals.
    auto query = [](const std::string& value) -> Outcome {
        auto tokens = test::SplitFluxLiterals(service::GuestHistoryQuery("VmStatus", "vm_performance", value));
        auto benign = test::SplitFluxLiterals(service::GuestHistoryQuery("VmStatus", "vm_performance", "x"));
        if (!tokens || !benign || tokens->code != benign->code || tokens->literals.size() != 3)
            return {true, false, "the query's structure changed"};
        if (tokens->literals[0] != "VmStatus" || tokens->literals[1] != "vm_performance")
            return {true, false, "other literals changed"};
        return found(tokens->literals[2], value);
    };
    return {{"guest name (delete predicate)", "kvm5", predicate}, {"guest name (Flux history query)", "kvm5", query}};
}

// --- The table -------------------------------------------------------------

void checkField(const Field& f) {
    SCOPED_TRACE(f.name);
    const Outcome benign = f.run(f.benign);
    EXPECT_TRUE(benign.accepted && benign.inert) << "benign value " << f.benign << ": " << benign.detail;
    for (const auto& [what, value] : hostileValues()) {
        const Outcome o = f.run(value);
        if (o.accepted) {
            EXPECT_TRUE(o.inert) << what << ": " << o.detail;
        } else {
            EXPECT_FALSE(o.detail.empty()) << what << ": refused without an error text";
        }
    }
}

class Injection : public ::testing::Test {
protected:
    void SetUp() override { log::SetMuted(true); }
    void TearDown() override { log::SetMuted(false); }
};

TEST_F(Injection, DomainDocument) {
    for (const auto& f : domainFields()) checkField(f);
    checkField(isoField("MountIsoReq.iso_path", "iso_path"));
    checkField(isoField("MountIsoReq.target_dev", "target_dev"));
}

TEST_F(Injection, SeedFiles) {
    checkField(metaDataField());
    checkField(userDataField());
}

TEST_F(Injection, GuestNetworkScript) {
    for (const auto& f : scriptFields()) checkField(f);
}

TEST_F(Injection, ArgumentVectorsAndPaths) {
    // A NUL would cut an argument short on its way through execve.
    for (auto argv : {std::vector<std::string>{"/bin/true", std::string("a\0b", 3)},
                      std::vector<std::string>{std::string("/bin/true\0x", 11)}}) {
        auto r = RunProcess(argv, std::chrono::seconds(10));
        EXPECT_FALSE(r);
    }
    Recorder rec;
    for (const auto& f : argvFields(rec)) checkField(f);
    test::TempDir guests;
    checkField(seedDirField(guests));
}

TEST_F(Injection, TimeSeriesStatements) {
    for (const auto& f : influxFields()) checkField(f);
}

}  // namespace
}  // namespace vantrel
