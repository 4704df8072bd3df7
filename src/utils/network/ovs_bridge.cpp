#include "utils/network/ovs_bridge.h"

#include <arpa/inet.h>

#include <cctype>
#include <filesystem>
#include <sstream>

#include "core/file_write.h"
#include "core/log.h"
#include "core/process_text.h"
#include "model/flow.h"

namespace vantrel::utils {

namespace {

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

std::string unquote(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

Result<std::string> run(const std::vector<std::string>& argv, const BridgeOptions& opts) {
    ProcessOptions p;
    p.argv = argv;
    p.timeout = opts.timeout;
    p.outputLimit = opts.outputLimit;
    auto r = RunProcess(p);
    if (!r) return Fail(r.error());
    if (!r->ok()) return Fail(ProcessFailureText(*r, opts.timeout));
    return r->out();
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

}  // namespace

OvsTopology ParseOvsShow(const std::string& text) {
    OvsTopology topo;
    std::string current;
    for (const auto& raw : splitLines(text)) {
        const std::string line = trim(raw);
        if (line.rfind("Bridge ", 0) == 0) {
            current = unquote(trim(line.substr(7)));
        } else if (line.rfind("Port ", 0) == 0 && !current.empty()) {
            topo[unquote(trim(line.substr(5)))] = current;
        }
    }
    return topo;
}

Result<OvsTopology> GetOvsTopology(const OvsTools& ovs) {
    auto out = ovs.RunOvsVsctl({"show"});
    if (!out) return Fail(out.error().wrap("执行 ovs-vsctl show 失败: "));
    return ParseOvsShow(*out);
}

Status CheckInterfaceName(const std::string& name, const char* what) {
    bool ok = !name.empty() && name.size() <= 15 && name.front() != '-' && name.front() != '.';
    for (unsigned char c : name) ok = ok && (std::isalnum(c) || c == '_' || c == '-' || c == '.');
    if (!ok) return Fail(fmt::format("{} 名称无效: {}", what, name), ErrorKind::Invalid);
    return {};
}

Result<HostAddress> ParseHostAddress(const std::string& text) {
    const auto bad = [&] {
        return Fail(fmt::format("IP 地址格式无效 (需为 a.b.c.d 或 a.b.c.d/前缀 0-32): {}", text), ErrorKind::Invalid);
    };
    HostAddress a;
    const auto slash = text.find('/');
    a.ip = text.substr(0, slash);
    a.prefix = slash == std::string::npos ? "24" : text.substr(slash + 1);
    in_addr addr{};
    if (::inet_pton(AF_INET, a.ip.c_str(), &addr) != 1) return bad();
    if (a.prefix.empty() || a.prefix.size() > 2) return bad();
    for (char c : a.prefix)
        if (!std::isdigit(static_cast<unsigned char>(c))) return bad();
    if (std::stoi(a.prefix) > 32) return bad();
    a.prefix = std::to_string(std::stoi(a.prefix));
    return a;
}

std::string NicScriptText(const std::string& nic, const std::string& bridge) {
    return fmt::format(
        "DEVICE={}\nONBOOT=yes\nHOTPLUG=no\nNM_CONTROLLED=no\nBOOTPROTO=none\nTYPE=OVSPort\nDEVICETYPE=ovs\n"
        "OVS_BRIDGE={}\n",
        nic, bridge);
}

std::string BridgeScriptText(const std::string& bridge, const std::string& ipAddress) {
    std::string text =
        fmt::format("DEVICE={}\nONBOOT=yes\nHOTPLUG=no\nNM_CONTROLLED=no\nDEVICETYPE=ovs\nTYPE=OVSBridge\n", bridge);
    if (ipAddress.empty()) return text + "BOOTPROTO=none\n";
    const auto slash = ipAddress.find('/');
    text += "BOOTPROTO=static\n";
    text += fmt::format("IPADDR={}\n", ipAddress.substr(0, slash));
    text += fmt::format("PREFIX={}\n", slash == std::string::npos ? "24" : ipAddress.substr(slash + 1));
    return text;
}

Status WriteOvsNetworkScripts(const std::string& dir, const std::string& nic, const std::string& bridge,
                              const std::string& ipAddress) {
    const std::string nicPath = (std::filesystem::path(dir) / ("ifcfg-" + nic)).string();
    if (auto st = WriteFile(nicPath, NicScriptText(nic, bridge), {.mode = 0644}); !st)
        return Fail(st.error().wrap("写入物理网卡配置文件失败: "));
    log::Printf("已生成物理网卡配置文件: {}\n", nicPath);
    const std::string brPath = (std::filesystem::path(dir) / ("ifcfg-" + bridge)).string();
    if (auto st = WriteFile(brPath, BridgeScriptText(bridge, ipAddress), {.mode = 0644}); !st)
        return Fail(st.error().wrap("写入 OVS 网桥配置文件失败: "));
    log::Printf("已生成 OVS 网桥配置文件: {}\n", brPath);
    return {};
}

Result<std::string> RunIp(const BridgeOptions& opts, const std::vector<std::string>& args) {
    std::vector<std::string> argv{opts.ip};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, opts);
}

Result<std::vector<std::string>> InterfaceAddresses(const BridgeOptions& opts, const std::string& dev) {
    auto out = RunIp(opts, {"-o", "addr", "show", "dev", dev});
    if (!out) return Fail(out.error().wrap(fmt::format("读取网卡 {} 地址失败: ", dev)));
    // "2: eth0    inet 10.0.0.5/24 brd ... scope global eth0\ ...". Link-scope
    // addresses (fe80::/10, 169.254/16) come back by themselves; every other
    // one (a loopback-range address on a NIC has host scope) counts.
    std::vector<std::string> addrs;
    for (const auto& line : splitLines(*out)) {
        std::istringstream in(line);
        std::string word, addr;
        bool link = false;
        while (in >> word) {
            if ((word == "inet" || word == "inet6") && addr.empty()) in >> addr;
            if (word == "scope") {
                std::string scope;
                in >> scope;
                link = scope == "link";
            }
        }
        if (!addr.empty() && !link) addrs.push_back(addr);
    }
    return addrs;
}

Result<std::map<std::string, uint64_t>> BridgeDatapathIds(const OvsTools& ovs) {
    auto out = ovs.RunOvsVsctl({"--format=csv", "--data=bare", "--no-headings", "--columns=name,datapath_id", "list",
                                "Bridge"});
    if (!out) return Fail(out.error().wrap("读取网桥列表失败: "));
    std::map<std::string, uint64_t> ids;
    for (const auto& line : splitLines(*out)) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        const std::string name = unquote(trim(line.substr(0, comma)));
        const std::string hex = unquote(trim(line.substr(comma + 1)));
        uint64_t id = 0;
        try {
            id = hex.empty() ? 0 : std::stoull(hex, nullptr, 16);
        } catch (...) {
            id = 0;
        }
        ids[name] = id;
    }
    return ids;
}

Result<std::map<std::string, int64_t>> BridgeOfPorts(const OvsTools& ovs, const std::string& bridge) {
    auto names = ovs.RunOvsVsctl({"list-ifaces", bridge});
    if (!names) return Fail(names.error().wrap(fmt::format("读取网桥 {} 的端口失败: ", bridge)));
    std::map<std::string, int64_t> ports;
    for (const auto& raw : splitLines(*names)) {
        const std::string name = trim(raw);
        if (name.empty()) continue;
        auto no = ovs.RunOvsVsctl({"get", "Interface", name, "ofport"});
        int64_t n = -1;
        if (no) {
            try {
                n = std::stoll(trim(*no));
            } catch (...) {
                n = -1;
            }
        }
        ports[name] = n;
    }
    return ports;
}

Status SetupOvsBridgeAndBindNic(const OvsTools& ovs, const BridgeOptions& opts, const std::string& nic,
                                const std::string& bridge, uint64_t dpid, const std::string& ipAddress) {
    std::vector<std::string> addBr{"--may-exist", "add-br", bridge};
    // The userspace datapath needs its type given at creation: without it
    // add-br reports an error but exits 0, and the bridge never forwards.
    if (!opts.datapathType.empty()) addBr.insert(addBr.end(), {"--", "set", "bridge", bridge,
                                                                "datapath_type=" + opts.datapathType});
    if (auto r = ovs.RunOvsVsctl(addBr); !r) return Failf("创建网桥 {} 失败: {}", bridge, r.error().text());
    if (auto r = ovs.RunOvsVsctl({"set", "bridge", bridge, fmt::format("other-config:datapath-id={:016x}", dpid)}); !r)
        return Fail(r.error().wrap("设置网桥 DPID 失败: "));
    if (auto r = ovs.RunOvsVsctl({"set", "bridge", bridge, "other-config:disable-in-band=true"}); !r)
        return Fail(r.error().wrap("禁用网桥带内控制失败: "));
    if (auto r = ovs.RunOvsVsctl({"set-controller", bridge, opts.controllerTarget}); !r)
        return Fail(r.error().wrap("设置 Ryu 控制器失败: "));
    if (auto r = ovs.RunOvsVsctl({"--may-exist", "add-port", bridge, nic}); !r)
        return Failf("绑定物理网卡 {} 到网桥失败: {}", nic, r.error().text());
    if (auto r = RunIp(opts, {"addr", "flush", "dev", nic}); !r) return Fail(r.error().wrap("清理网卡 IP 失败: "));
    if (auto r = RunIp(opts, {"link", "set", nic, "up"}); !r) return Fail(r.error().wrap("启动网卡失败: "));
    if (auto r = RunIp(opts, {"link", "set", bridge, "up"}); !r) return Fail(r.error().wrap("启动网桥接口失败: "));
    // The address the NIC lost goes on the bridge now: the host must not
    // depend on ifup (absent on many hosts) to keep its address.
    if (!ipAddress.empty()) {
        auto addr = ParseHostAddress(ipAddress);
        if (!addr) return Fail(addr.error());
        if (auto r = RunIp(opts, {"addr", "replace", addr->cidr(), "dev", bridge}); !r)
            return Fail(r.error().wrap("为网桥设置 IP 失败: "));
    }
    if (auto st = WriteOvsNetworkScripts(opts.scriptsDir, nic, bridge, ipAddress); !st) {
        log::Printf("警告: 运行时网络配置成功，但固化配置文件失败: {}\n", st.error().text());
    } else {
        for (const auto& dev : {nic, bridge}) {
            if (auto r = run({opts.ifup, dev}, opts); !r) log::Printf("ifup {} 未成功: {}", dev, r.error().text());
        }
    }
    const std::string onUplink = model::PatchOnUplink(bridge);
    const std::string onGuest = model::PatchOnGuestSwitch(bridge);
    if (auto r = ovs.RunOvsVsctl({"add-port", bridge, onUplink, "--", "set", "Interface", onUplink, "type=patch",
                                  "options:peer=" + onGuest, fmt::format("ofport_request={}", dpid)});
        !r)
        return Fail(r.error().wrap("网桥链接到Ovs-Br失败: "));
    if (auto r = ovs.RunOvsVsctl({"add-port", model::kGuestSwitchName, onGuest, "--", "set", "Interface", onGuest,
                                  "type=patch", "options:peer=" + onUplink, fmt::format("ofport_request={}", dpid)});
        !r)
        return Fail(r.error().wrap("Ovs-Br连接到网桥失败: "));
    // The base entries and every guest entry on this uplink match the
    // patch ports by number `dpid`.
    for (const auto& [br, port] : {std::pair{bridge, onUplink}, std::pair{std::string(model::kGuestSwitchName), onGuest}}) {
        auto no = ovs.RunOvsVsctl({"get", "Interface", port, "ofport"});
        if (!no) return Fail(no.error().wrap(fmt::format("读取补丁端口 {} 的端口号失败: ", port)));
        if (trim(*no) != std::to_string(dpid))
            return Failf("补丁端口 {} (网桥 {}) 的 OpenFlow 端口号为 {}，不是 DPID {}", port, br, trim(*no), dpid);
    }
    return {};
}

}  // namespace vantrel::utils
