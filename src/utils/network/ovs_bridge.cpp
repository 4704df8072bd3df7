/*
 * Moves a host NIC onto an Open vSwitch bridge and back again. ReadNicFacts collects link,
 * addresses and routes, and CheckNicTakeover refuses a NIC the host depends on.
 * SetupOvsBridgeAndBindNic then creates the bridge, moves address and routes, writes the ifcfg
 * files and joins the bridge to the guest switch by a patch pair. RestoreNic and
 * RestoreOvsNetworkScripts put things back. The facts and the copy from SaveNicScript must be
 * taken before the setup, which flushes the NIC and overwrites its file; the setup undoes nothing
 * when a step fails.
 */
#include "utils/network/ovs_bridge.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/file_write.h"
#include "core/log.h"
#include "core/process_text.h"
#include "model/flow.h"
#include "utils/secgroup/rtnetlink.h"

namespace vantrel::utils {

namespace {

// The casts are needed because isspace is undefined for negative char values. A blank string ends
// with a equal to b and gives an empty string.
std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// Removes one pair of quotes at most. The size test keeps a lone quote character as it is, where
// front and back would be the same character.
std::string unquote(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// A program that could not be run and one that ran and failed both come back as errors, so callers
// chain steps by testing the Result alone. On success the result is the program's output.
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

// A final newline adds no extra line: "a\nb\n" gives two. Blank lines in between are kept, so
// callers trim and skip them where they matter.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

}  // namespace

// Maps port name to bridge name. A port line carries no bridge, so the last "Bridge" line read
// applies: after Bridge br1, the line Port "eth0" gives topo["eth0"] = "br1". Ports before the
// first bridge are ignored.
OvsTopology ParseOvsShow(const std::string& text) {
    OvsTopology topo;
    std::string current;
    for (const auto& raw : splitLines(text)) {
        const std::string line = trim(raw);
        // The trailing space is part of the prefix, and 7 and 5 below are the prefix lengths.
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

// The kernel limits an interface name to 15 characters plus the terminating zero. A leading '-'
// could be read as an option by the tools the name is passed to, and since the name also becomes
// part of a script path, '/' is not among the accepted characters.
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
    // The default has to agree with the one in BridgeScriptText, or the running address and the
    // written file would differ.
    a.prefix = slash == std::string::npos ? "24" : text.substr(slash + 1);
    in_addr addr{};
    if (::inet_pton(AF_INET, a.ip.c_str(), &addr) != 1) return bad();
    // Length and digits are checked before std::stoi, which would otherwise throw on text that is
    // no number or is too large.
    if (a.prefix.empty() || a.prefix.size() > 2) return bad();
    for (char c : a.prefix)
        if (!std::isdigit(static_cast<unsigned char>(c))) return bad();
    if (std::stoi(a.prefix) > 32) return bad();
    // Brings the prefix to its plain form: "08" becomes "8".
    a.prefix = std::to_string(std::stoi(a.prefix));
    return a;
}

// RestoreOvsNetworkScripts compares the file with this exact text to tell whether it is the
// agent's. After a change here, files written with the former text count as foreign and are left
// in place.
std::string NicScriptText(const std::string& nic, const std::string& bridge) {
    return fmt::format(
        "DEVICE={}\nONBOOT=yes\nHOTPLUG=no\nNM_CONTROLLED=no\nBOOTPROTO=none\nTYPE=OVSPort\nDEVICETYPE=ovs\n"
        "OVS_BRIDGE={}\n",
        nic, bridge);
}

// isBridgeScriptText rebuilds this text to recognise the file, so the same care applies as for the
// NIC file. The address is not checked here.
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

namespace {

std::string scriptPath(const std::string& dir, const std::string& name) {
    return (std::filesystem::path(dir) / ("ifcfg-" + name)).string();
}

// The file at `path`: nullopt when there is none.
Result<std::optional<SavedFile>> readScript(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // ENOENT alone means "no file". Any other failure is an error, so that a file that cannot
        // be examined is not mistaken for a missing one.
        if (errno == ENOENT) return std::optional<SavedFile>();
        return FailErrno(errno, "stat {}", path);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return FailErrno(errno, "open {}", path);
    std::ostringstream text;
    text << in.rdbuf();
    // Only a read error counts. An empty file sets the fail bit on `text`, not on `in`, and gives
    // an empty string.
    if (in.bad()) return FailErrno(errno, "read {}", path);
    // The mask drops the file type and keeps the permission bits, which the restore passes back to
    // WriteFile.
    return std::optional<SavedFile>(SavedFile{true, text.str(), static_cast<uint32_t>(st.st_mode & 07777)});
}

// Whether `text` is a bridge file as BridgeScriptText writes it, whatever
// address it was written with.
bool isBridgeScriptText(const std::string& text, const std::string& bridge) {
    if (text == BridgeScriptText(bridge, "")) return true;
    std::string ip, prefix;
    for (const auto& line : splitLines(text)) {
        if (line.rfind("IPADDR=", 0) == 0) ip = line.substr(7);
        if (line.rfind("PREFIX=", 0) == 0) prefix = line.substr(7);
    }
    return !ip.empty() && text == BridgeScriptText(bridge, ip + "/" + prefix);
}

}  // namespace

// Must run before WriteOvsNetworkScripts, which replaces this file. A missing file is no error: it
// gives a default SavedFile.
Result<SavedFile> SaveNicScript(const std::string& dir, const std::string& nic) {
    const std::string path = scriptPath(dir, nic);
    auto f = readScript(path);
    if (!f) return Fail(f.error().wrap(fmt::format("读取网卡配置文件 {} 失败: ", path)));
    return f->value_or(SavedFile{});
}

Status CheckBridgeScriptFree(const std::string& dir, const std::string& bridge) {
    const std::string path = scriptPath(dir, bridge);
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a missing target also counts as an
    // existing file.
    if (::lstat(path.c_str(), &st) == 0)
        return Fail(fmt::format("操作被拒绝：网桥配置文件 {} 已存在", path), ErrorKind::Conflict);
    return {};
}

// The NIC's file is replaced, while the bridge's file must be new: replace = false fails the write
// when one has appeared since CheckBridgeScriptFree. If that second write fails, the NIC's file
// already has its new text, and RestoreOvsNetworkScripts with the saved copy brings the old one
// back.
Status WriteOvsNetworkScripts(const std::string& dir, const std::string& nic, const std::string& bridge,
                              const std::string& ipAddress) {
    const std::string nicPath = scriptPath(dir, nic);
    if (auto st = WriteFile(nicPath, NicScriptText(nic, bridge), {.mode = 0644}); !st)
        return Fail(st.error().wrap("写入物理网卡配置文件失败: "));
    log::Printf("已生成物理网卡配置文件: {}\n", nicPath);
    const std::string brPath = scriptPath(dir, bridge);
    if (auto st = WriteFile(brPath, BridgeScriptText(bridge, ipAddress), {.mode = 0644, .replace = false}); !st)
        return Fail(st.error().wrap("写入 OVS 网桥配置文件失败: "));
    log::Printf("已生成 OVS 网桥配置文件: {}\n", brPath);
    return {};
}

// Goes through both files even when the first one fails, and returns the first error. A file whose
// text is not the agent's stays as it is and does not make the call fail.
Status RestoreOvsNetworkScripts(const std::string& dir, const std::string& nic, const std::string& bridge,
                                const std::optional<SavedFile>& nicCopy) {
    Status result;
    // A fresh Status means success, so an error is stored only while none has been stored yet.
    // Later ones appear in the log alone.
    const auto keepFirst = [&](Error e) {
        if (result) result = tl::unexpected(std::move(e));
    };

    const std::string brPath = scriptPath(dir, bridge);
    log::Printf("📄 正在检查并清理持久化网卡配置文件: {}", brPath);
    // The tests build on each other: the file must be readable, then present, then the agent's own
    // text before it is deleted.
    auto br = readScript(brPath);
    if (!br) {
        log::Printf("⚠️ 警告: 配置文件清理失败 (请确认进程是否有 root 权限): {}",
                    br.error().text());
        keepFirst(br.error());
    } else if (!br->has_value()) {
        log::Printf("ℹ️ 提示: 配置文件 [{}] 不存在，无需清理", brPath);
    } else if (!isBridgeScriptText((*br)->text, bridge)) {
        log::Printf("⚠️ 配置文件 [{}] 不是本代理写入的内容，保留不动", brPath);
    } else if (::unlink(brPath.c_str()) != 0) {
        // errno is turned into an Error before logging, since a call in between could change it.
        Error e = FailErrno(errno, "unlink {}", brPath).value();
        log::Printf("⚠️ 警告: 配置文件清理失败 (请确认进程是否有 root 权限): {}", e.text());
        keepFirst(e);
    } else {
        log::Write("✅ 宿主机持久化配置文件已粉碎！");
    }

    // Without a NIC name the bridge file was the only one to clean up.
    if (nic.empty()) return result;
    const std::string nicPath = scriptPath(dir, nic);
    auto now = readScript(nicPath);
    if (!now) {
        log::Printf("⚠️ 读取网卡配置文件 {} 失败: {}", nicPath, now.error().text());
        keepFirst(now.error().wrap(fmt::format("恢复网卡配置文件 {} 失败: ", nicPath)));
        return result;
    }
    const bool original = nicCopy && nicCopy->existed;
    // A file with other text is somebody's work and ends the restore here. Below this point the
    // file is either missing or holds the agent's text.
    if (now->has_value() && (*now)->text != NicScriptText(nic, bridge)) {
        // Never written over, or changed by someone else since: only the
        // latter is worth a word.
        if (!original || (*now)->text != nicCopy->text)
            log::Printf("⚠️ 网卡配置文件 [{}] 不是本代理写入的内容，保留不动", nicPath);
        return result;
    }
    // With a saved original, it is written back with its mode, even if the file is gone by now.
    // Without one, the agent's file is deleted; if there is no file either, nothing is left to do.
    if (original) {
        // What the agent wrote, or nothing (removed since): the NIC's own
        // file belongs there.
        if (auto st = WriteFile(nicPath, nicCopy->text, {.mode = static_cast<mode_t>(nicCopy->mode)}); !st) {
            log::Printf("⚠️ 恢复网卡配置文件 {} 失败: {}", nicPath, st.error().text());
            keepFirst(st.error().wrap(fmt::format("恢复网卡配置文件 {} 失败: ", nicPath)));
        } else {
            log::Printf("已恢复网卡 {} 原有的配置文件: {}", nic, nicPath);
        }
    } else if (now->has_value()) {
        // ENOENT is accepted because the file being gone is the goal.
        if (::unlink(nicPath.c_str()) != 0 && errno != ENOENT) {
            Error e = FailErrno(errno, "unlink {}", nicPath).value();
            log::Printf("⚠️ 删除网卡配置文件 {} 失败: {}", nicPath, e.text());
            keepFirst(e.wrap(fmt::format("恢复网卡配置文件 {} 失败: ", nicPath)));
        } else {
            log::Printf("已删除本代理为网卡 {} 写入的配置文件: {}", nic, nicPath);
        }
    }
    return result;
}

// --- routes -------------------------------------------------------------------

std::vector<std::string> NicRoute::IpArgs(const std::string& dev) const {
    std::vector<std::string> args;
    // -6 is an option of ip itself and has to stand before "route".
    if (ipv6) args.push_back("-6");
    args.insert(args.end(), {"route", "replace", dst});
    if (!gateway.empty()) args.insert(args.end(), {"via", gateway});
    args.insert(args.end(), {"dev", dev});
    if (!prefsrc.empty()) args.insert(args.end(), {"src", prefsrc});
    args.insert(args.end(), {"table", std::to_string(table)});
    // A route without a metric is told apart by the flag, so a metric of 0 can still be passed on.
    if (hasMetric) args.insert(args.end(), {"metric", std::to_string(metric)});
    args.insert(args.end(), {"proto", std::to_string(protocol), "scope", std::to_string(scope)});
    return args;
}

std::string NicRoute::Text() const {
    // For messages only: the main table is left out as the usual case, and device, protocol and
    // scope are not shown.
    std::string t = dst;
    if (!gateway.empty()) t += " via " + gateway;
    if (table != RT_TABLE_MAIN) t += " table " + std::to_string(table);
    if (hasMetric) t += " metric " + std::to_string(metric);
    return t;
}

// ParseNicRoutesJson requires each of these nine keys with the same type, so the two functions
// must change together. Text stored earlier without a newly required key would no longer parse.
std::string NicRoutesJson(const std::vector<NicRoute>& routes) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : routes)
        list.push_back({{"ipv6", r.ipv6},
                        {"dst", r.dst},
                        {"gateway", r.gateway},
                        {"prefsrc", r.prefsrc},
                        {"table", r.table},
                        {"has_metric", r.hasMetric},
                        {"metric", r.metric},
                        {"protocol", r.protocol},
                        {"scope", r.scope}});
    return list.dump();
}

Result<std::vector<NicRoute>> ParseNicRoutesJson(const std::string& text) {
    try {
        std::vector<NicRoute> out;
        // at() throws on a missing key and get() on a wrong type, and the catch turns both into
        // one error, so a damaged route fails the whole list. "[]" gives an empty list, while an
        // empty string is a parse error.
        for (const auto& j : nlohmann::json::parse(text)) {
            NicRoute r;
            r.ipv6 = j.at("ipv6").get<bool>();
            r.dst = j.at("dst").get<std::string>();
            r.gateway = j.at("gateway").get<std::string>();
            r.prefsrc = j.at("prefsrc").get<std::string>();
            r.table = j.at("table").get<uint32_t>();
            r.hasMetric = j.at("has_metric").get<bool>();
            r.metric = j.at("metric").get<uint32_t>();
            r.protocol = j.at("protocol").get<int>();
            r.scope = j.at("scope").get<int>();
            out.push_back(std::move(r));
        }
        return out;
    } catch (const std::exception& e) {
        return Failf("网桥记录中的路由无法解析: {}", e.what());
    }
}

namespace {

NicRoute nicRoute(const secgroup::Route& r) {
    NicRoute n;
    n.ipv6 = r.family == AF_INET6;
    n.dst = r.dstLen == 0 ? "default" : r.dst + "/" + std::to_string(r.dstLen);
    n.gateway = r.gateway;
    n.prefsrc = r.prefsrc;
    n.table = r.table;
    n.hasMetric = r.hasPriority;
    n.metric = r.priority;
    n.protocol = r.protocol;
    n.scope = r.scope;
    return n;
}

// The same address written two ways ("::1" and "0:0::1") compares equal.
bool sameAddress(const std::string& a, const std::string& b) {
    unsigned char x[16] = {}, y[16] = {};
    // Both texts must parse in the same family: IPv4 compares 4 bytes, IPv6 all 16. Mixed families
    // or text that is no address fall through to the plain string comparison.
    for (int family : {AF_INET, AF_INET6})
        if (::inet_pton(family, a.c_str(), x) == 1 && ::inet_pton(family, b.c_str(), y) == 1)
            return std::equal(x, x + (family == AF_INET ? 4 : 16), y);
    return a == b;
}

}  // namespace

// Gathers what a takeover has to check and move. The routes are sorted into three lists: default
// and multipath routes make CheckNicTakeover refuse, the rest can be replayed on the bridge and
// later on the NIC.
Result<NicFacts> ReadNicFacts(const std::string& dev) {
    auto links = secgroup::ListLinks();
    if (!links) return Fail(links.error().wrap(fmt::format("读取网卡 {} 失败: ", dev)));
    NicFacts f;
    f.name = dev;
    for (const auto& l : *links)
        if (l.name == dev) {
            f.ifindex = l.ifindex;
            f.up = l.up;
            f.loopback = l.loopback;
        }
    // The kernel numbers interfaces from 1, so an index still at 0 means no link had this name.
    if (f.ifindex == 0) return Fail(fmt::format("读取网卡 {} 失败: 网卡不存在", dev), ErrorKind::NotFound);

    auto addrs = secgroup::ListAddresses();
    if (!addrs) return Fail(addrs.error().wrap(fmt::format("读取网卡 {} 地址失败: ", dev)));
    // Link-scope addresses (fe80::/10 and the like) come back by
    // themselves; every other one (a loopback-range address on a NIC has
    // host scope) counts.
    for (const auto& a : *addrs)
        if (a.ifindex == f.ifindex && a.scope != RT_SCOPE_LINK) f.addresses.push_back(a.cidr());

    auto routes = secgroup::ListRoutes();
    if (!routes) return Fail(routes.error().wrap(fmt::format("读取网卡 {} 路由失败: ", dev)));
    for (const auto& r : *routes) {
        // The local table holds what the addresses themselves imply.
        if (r.table == RT_TABLE_LOCAL || r.type != RTN_UNICAST) continue;
        // A multipath route names its interfaces per next hop, so the NIC has to be searched for
        // there as well as in oif.
        const bool viaNexthop = std::find(r.nexthopOifs.begin(), r.nexthopOifs.end(), f.ifindex) != r.nexthopOifs.end();
        if (r.oif != f.ifindex && !viaNexthop) continue;
        if (r.dstLen == 0) {
            f.defaultRoutes.push_back(nicRoute(r));
        } else if (viaNexthop) {
            f.multipath.push_back(nicRoute(r));
        } else if (r.protocol != RTPROT_KERNEL) {
            // A prefix route of an address comes back with the address.
            f.routes.push_back(nicRoute(r));
        }
    }
    return f;
}

// The first reason found is returned, each with kind Conflict. Nothing is changed, so it can be
// called at any time before the setup.
Status CheckNicTakeover(const NicFacts& nic, const TakeoverGuards& guards) {
    if (nic.loopback)
        return Fail(fmt::format("操作被拒绝：网卡 [{}] 是回环设备，不可接管", nic.name), ErrorKind::Conflict);
    if (!nic.defaultRoutes.empty())
        return Fail(fmt::format("操作被拒绝：网卡 [{}] 承载默认路由 ({})，接管会切断宿主机的网络", nic.name,
                                nic.defaultRoutes.front().Text()),
                    ErrorKind::Conflict);
    const std::string& listen = guards.listenHost;
    if (!listen.empty() && listen != "0.0.0.0" && listen != "::")
        for (const auto& a : nic.addresses)
            if (sameAddress(a.substr(0, a.find('/')), listen))
                return Fail(fmt::format("操作被拒绝：网卡 [{}] 持有本代理的监听地址 {}", nic.name, listen),
                            ErrorKind::Conflict);
    // A platformOif of 0 means there is no interface to compare with, and the check is skipped.
    if (guards.platformOif != 0 && guards.platformOif == nic.ifindex)
        return Fail(fmt::format("操作被拒绝：网卡 [{}] 承载到平台地址 {} 的路由，接管会切断平台与本机的连接", nic.name,
                                guards.platformAddress),
                    ErrorKind::Conflict);
    if (!nic.multipath.empty())
        return Fail(fmt::format("操作被拒绝：网卡 [{}] 上的多路径路由 {} 无法随地址迁移", nic.name,
                                nic.multipath.front().Text()),
                    ErrorKind::Conflict);
    return {};
}

// Looks for the mark set at creation first and falls back to the patch pair. Failing to read the
// mark or the port list is an error and not "no", so a caller does not take a bridge for foreign
// because a command failed.
Result<bool> IsAgentBridge(const OvsTools& ovs, const std::string& bridge) {
    auto mark = ovs.RunOvsVsctl({"br-get-external-id", bridge, kUplinkMarkKey});
    if (!mark) return Fail(mark.error().wrap(fmt::format("读取网桥 {} 的标记失败: ", bridge)));
    if (!trim(*mark).empty()) return true;
    // Bridges made before they were marked: the patch pair the agent makes
    // for every uplink (and nothing else does) identifies them.
    const std::string patch = model::PatchOnUplink(bridge);
    auto ifaces = ovs.RunOvsVsctl({"list-ifaces", bridge});
    if (!ifaces) return Fail(ifaces.error().wrap(fmt::format("读取网桥 {} 的端口失败: ", bridge)));
    const auto names = splitLines(*ifaces);
    // The port is looked up before it is queried, as "get" fails for an interface that does not
    // exist.
    if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return trim(n) == patch; })) return false;
    auto peer = ovs.RunOvsVsctl({"get", "Interface", patch, "type", "options"});
    // Unlike the reads above, a failure here counts as "not the agent's".
    if (!peer) return false;
    const auto lines = splitLines(*peer);
    const std::string onGuest = model::PatchOnGuestSwitch(bridge);
    // The two values come one per line in the order asked for: type, then options. The peer name
    // may be printed with or without quotes, so both spellings are accepted.
    return lines.size() == 2 && trim(lines[0]) == "patch" &&
           (trim(lines[1]) == "{peer=\"" + onGuest + "\"}" || trim(lines[1]) == "{peer=" + onGuest + "}");
}

// The arguments go on as a list with no shell between, so they need no quoting.
Result<std::string> RunIp(const BridgeOptions& opts, const std::vector<std::string>& args) {
    std::vector<std::string> argv{opts.ip};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, opts);
}

// Goes through ReadNicFacts, so link-scope addresses are missing from the result, and a failure to
// read the routes fails this call too.
Result<std::vector<std::string>> InterfaceAddresses(const std::string& dev) {
    auto f = ReadNicFacts(dev);
    if (!f) return Fail(f.error());
    return f->addresses;
}

// Each output line has two columns: "br1,0000000000000005" gives ids["br1"] = 5.
Result<std::map<std::string, uint64_t>> BridgeDatapathIds(const OvsTools& ovs) {
    auto out = ovs.RunOvsVsctl(
        {"--format=csv", "--data=bare", "--no-headings", "--columns=name,datapath_id", "list", "Bridge"});
    if (!out) return Fail(out.error().wrap("读取网桥列表失败: "));
    std::map<std::string, uint64_t> ids;
    for (const auto& line : splitLines(*out)) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        const std::string name = unquote(trim(line.substr(0, comma)));
        const std::string hex = unquote(trim(line.substr(comma + 1)));
        uint64_t id = 0;
        // An empty or unreadable id becomes 0, so the bridge still appears in the map.
        try {
            id = hex.empty() ? 0 : std::stoull(hex, nullptr, 16);
        } catch (...) {
            id = 0;
        }
        ids[name] = id;
    }
    return ids;
}

// Asks for each port's number with a command of its own. An interface that is gone by then, or has
// no number yet, is listed with -1 instead of failing the whole call.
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
            // An unset ofport is printed as "[]", which stoll rejects by throwing.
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

// Steps run in order and the first failure ends the call with everything done so far left in
// place; only the script files and ifup may fail without ending it. ipAddress should have passed
// ParseHostAddress beforehand, because here it is parsed only after the NIC's addresses were
// flushed. An empty one leaves the bridge without an address.
Status SetupOvsBridgeAndBindNic(const OvsTools& ovs, const BridgeOptions& opts, const std::string& nic,
                                const std::string& bridge, uint64_t dpid, const std::string& ipAddress,
                                const std::vector<NicRoute>& routes) {
    // No "--may-exist": a bridge of that name made meanwhile by anyone else
    // fails the creation instead of being taken over. The mark goes on in
    // the same transaction, so there is never an unmarked bridge of ours.
    std::vector<std::string> addBr{
        "add-br", bridge, "--", "set", "bridge", bridge, fmt::format("external_ids:{}={}", kUplinkMarkKey, nic)};
    // The userspace datapath needs its type given at creation: without it
    // add-br reports an error but exits 0, and the bridge never forwards.
    if (!opts.datapathType.empty()) addBr.push_back("datapath_type=" + opts.datapathType);
    if (auto r = ovs.RunOvsVsctl(addBr); !r) return Failf("创建网桥 {} 失败: {}", bridge, r.error().text());
    // OVS expects exactly 16 hexadecimal digits, hence the zero padding: DPID 10 becomes
    // 000000000000000a.
    if (auto r = ovs.RunOvsVsctl({"set", "bridge", bridge, fmt::format("other-config:datapath-id={:016x}", dpid)}); !r)
        return Fail(r.error().wrap("设置网桥 DPID 失败: "));
    // With in-band control on, OVS adds hidden flows of its own for the controller connection,
    // beside those the controller installs.
    if (auto r = ovs.RunOvsVsctl({"set", "bridge", bridge, "other-config:disable-in-band=true"}); !r)
        return Fail(r.error().wrap("禁用网桥带内控制失败: "));
    if (auto r = ovs.RunOvsVsctl({"set-controller", bridge, opts.controllerTarget}); !r)
        return Fail(r.error().wrap("设置 Ryu 控制器失败: "));
    // The port is added before the flush, so if this step fails the NIC still has its addresses
    // and routes.
    if (auto r = ovs.RunOvsVsctl({"--may-exist", "add-port", bridge, nic}); !r)
        return Failf("绑定物理网卡 {} 到网桥失败: {}", nic, r.error().text());
    if (auto r = RunIp(opts, {"addr", "flush", "dev", nic}); !r) return Fail(r.error().wrap("清理网卡 IP 失败: "));
    // Both links must be up before the routes below, as a route through a gateway is refused on a
    // link that is down.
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
    // The flush took the NIC's routes with its address (or left them on a
    // NIC that no longer forwards): they go on the bridge, behind the
    // address their gateways are reached through. "replace" also takes
    // over a route the flush left on the NIC.
    for (const auto& route : routes)
        if (auto r = RunIp(opts, route.IpArgs(bridge)); !r)
            return Fail(r.error().wrap(fmt::format("迁移路由 {} 到网桥 {} 失败: ", route.Text(), bridge)));
    // The running network is already set up at this point, so a failed write is only logged. ifup
    // is tried only when the files were written, because it reads them, and its failure is logged
    // too.
    if (auto st = WriteOvsNetworkScripts(opts.scriptsDir, nic, bridge, ipAddress); !st) {
        log::Printf("警告: 运行时网络配置成功，但固化配置文件失败: {}\n", st.error().text());
    } else {
        for (const auto& dev : {nic, bridge}) {
            if (auto r = run({opts.ifup, dev}, opts); !r) log::Printf("ifup {} 未成功: {}", dev, r.error().text());
        }
    }
    // IsAgentBridge recognises unmarked bridges by these same two names, so both places must keep
    // using the same functions.
    const std::string onUplink = model::PatchOnUplink(bridge);
    const std::string onGuest = model::PatchOnGuestSwitch(bridge);
    // Each end names the other as its peer, and traffic passes once both exist. Both ask for port
    // number `dpid`, on two different bridges, so the numbers do not clash with each other.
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
    for (const auto& [br, port] :
         {std::pair{bridge, onUplink}, std::pair{std::string(model::kGuestSwitchName), onGuest}}) {
        // ofport_request is a wish: OVS gives another number when that one is taken. So the real
        // number is read back and compared as text; for DPID 12 both ports must answer "12".
        auto no = ovs.RunOvsVsctl({"get", "Interface", port, "ofport"});
        if (!no) return Fail(no.error().wrap(fmt::format("读取补丁端口 {} 的端口号失败: ", port)));
        if (trim(*no) != std::to_string(dpid))
            return Failf("补丁端口 {} (网桥 {}) 的 OpenFlow 端口号为 {}，不是 DPID {}", port, br, trim(*no), dpid);
    }
    return {};
}

// Tries every step even after a failure and reports all failures together, so that as much of the
// NIC as possible comes back. `up`, the addresses and the routes should be those read before the
// takeover.
Status RestoreNic(const BridgeOptions& opts, const std::string& nic, bool up, const std::vector<std::string>& addresses,
                  const std::vector<NicRoute>& routes) {
    std::vector<std::string> failures;
    // Up first: a route through a gateway goes only on a link that is up.
    if (auto r = RunIp(opts, {"link", "set", nic, "up"}); !r)
        failures.push_back(fmt::format("启动网卡 {} 失败: {}", nic, r.error().text()));
    // Addresses go before routes: a gateway is reachable only through an address's network, and a
    // preferred source must already be on the host. "replace" lets the call be repeated.
    for (const auto& a : addresses) {
        if (auto r = RunIp(opts, {"addr", "replace", a, "dev", nic}); !r)
            failures.push_back(fmt::format("地址 {} 未能恢复到网卡 {}: {}", a, nic, r.error().text()));
        else
            log::Printf("地址 {} 已恢复到网卡 {}", a, nic);
    }
    for (const auto& route : routes) {
        if (auto r = RunIp(opts, route.IpArgs(nic)); !r)
            failures.push_back(fmt::format("路由 {} 未能恢复到网卡 {}: {}", route.Text(), nic, r.error().text()));
        else
            log::Printf("路由 {} 已恢复到网卡 {}", route.Text(), nic);
    }
    // A NIC that was down before is set down last, since the routes needed the link up.
    if (!up)
        if (auto r = RunIp(opts, {"link", "set", nic, "down"}); !r)
            failures.push_back(fmt::format("关闭网卡 {} 失败: {}", nic, r.error().text()));
    if (failures.empty()) return {};
    // Joins the messages with "; " and puts no separator before the first.
    std::string text;
    for (const auto& f : failures) text += (text.empty() ? "" : "; ") + f;
    return Fail(text);
}

}  // namespace vantrel::utils
