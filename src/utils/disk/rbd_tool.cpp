/*
 * Builds and runs command lines for the rbd program and turns its JSON output into answers. RunRbd
 * gets its options from RbdProcess, so its runs share the cluster options, time-out and output
 * limit, and the listing functions parse the text it returns. CheckImageIdle and CheckNoClones
 * refuse both when they find a user of the image and when rbd's answer cannot be had or read.
 * Nothing is cached, so an answer holds for the moment of the call. CheckCephPool and QemuRbdName
 * work on text alone and start no program.
 */
#include "utils/disk/rbd_tool.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/process_text.h"

namespace vantrel::disk {
namespace {

// Who holds an image, from `rbd status` (watchers) or `rbd lock ls` (locks;
// a list, or an object keyed by lock id in older releases): a short
// description per holder, or an error when the output is not what rbd writes.
Result<std::vector<std::string>> holders(const std::string& output, bool locks) {
    // With exceptions off, bad text parses to a discarded value that is neither object nor array.
    // The list then stays null and the error below is returned; empty output ends there too and is
    // not taken for "no holders".
    auto j = nlohmann::json::parse(output, nullptr, false);
    const nlohmann::json* list = nullptr;
    if (!locks && j.is_object() && j.contains("watchers")) list = &j["watchers"];
    if (locks && (j.is_array() || j.is_object())) list = &j;
    if (!list || !(list->is_array() || list->is_object())) {
        std::string excerpt = output.substr(0, 200);
        while (!excerpt.empty() && std::isspace(static_cast<unsigned char>(excerpt.back()))) excerpt.pop_back();
        return Failf("无法解析 rbd {} 的输出: {}", locks ? "lock ls" : "status", excerpt);
    }
    // Strings come out without quotes, other values as JSON text, so a numeric client 4123 reads
    // "client.4123".
    auto text = [](const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
    std::vector<std::string> out;
    // Iterating over a JSON object visits its values, so locks keyed by id work like a list; the
    // ids themselves do not reach the description.
    for (const auto& h : *list) {
        std::string who;
        if (h.is_object()) {
            if (!locks && h.contains("client")) who = "client." + text(h["client"]);
            if (locks && h.contains("locker")) who = text(h["locker"]);
            if (h.contains("address")) who += (who.empty() ? "" : " ") + text(h["address"]);
        }
        // An entry with none of the known fields still counts as a holder and is shown as raw
        // JSON. Dropping it could leave the list empty and make a busy image look idle.
        out.push_back(who.empty() ? text(h) : who);
    }
    return out;
}

bool hasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

}  // namespace

ProcessOptions RbdProcess(const DiskTools& tools, const std::vector<std::string>& args, const OpContext* ctx) {
    const DiskPrograms& p = tools.Programs();
    ProcessOptions opts;
    opts.argv.push_back(p.rbd);
    // Option and value are separate argv elements, so a path with spaces needs no quoting.
    if (!p.ceph.conf.empty()) opts.argv.insert(opts.argv.end(), {"--conf", p.ceph.conf});
    if (!p.ceph.user.empty()) opts.argv.insert(opts.argv.end(), {"--id", p.ceph.user});
    if (!p.ceph.keyring.empty()) opts.argv.insert(opts.argv.end(), {"--keyring", p.ceph.keyring});
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    // CEPH_ARGS in the agent's own environment would add options of its
    // own to these: emptied.
    opts.env.emplace_back("CEPH_ARGS", "");
    opts.timeout = p.timeout;
    if (ctx) {
        // The shorter limit wins: with 30 s configured and 5 s left to the operation, the run gets
        // 5 s.
        opts.timeout = std::min<std::chrono::milliseconds>(opts.timeout, ctx->Remaining());
        opts.stop = ctx->Stop();
    }
    opts.outputLimit = p.outputLimit;
    return opts;
}

Result<std::string> RunRbd(const DiskTools& tools, const std::vector<std::string>& args, const OpContext* ctx) {
    const DiskPrograms& p = tools.Programs();
    const ProcessOptions opts = RbdProcess(tools, args, ctx);
    auto r = RunProcess(opts);
    // No result at all means the run itself could not be made; a result that is not ok() means rbd
    // ran but did not succeed, and is turned into text below.
    if (!r) return Fail(r.error());
    if (!r->ok()) {
        // Killed because the caller's operation ended: say so.
        if (ctx && (r->cancelled || r->timedOut))
            if (auto ended = ctx->Ended()) return Fail(ended->text() + ": " + ProgramMessage(*r));
        return Fail(ProcessFailureText(*r, p.timeout));
    }
    return r->out();
}

Result<std::string> RunRbd(const DiskTools& tools, const std::vector<std::string>& args) {
    return RunRbd(tools, args, nullptr);
}

// The snapshot is cut off first, so a "/" after the "@" cannot pass for the pool separator.
// "vms/ns/d1@s1" becomes "vms/ns/d1" and gives "vms"; "d1" has no slash and gives "rbd".
std::string RbdPoolOf(const std::string& rbdName) {
    std::string image = rbdName.substr(0, rbdName.find('@'));
    const auto slash = image.find('/');
    return slash == std::string::npos ? "rbd" : image.substr(0, slash);
}

Status CheckCephPool(const DiskTools& tools, const std::string& rbdName) {
    const auto& pools = tools.Ceph().pools;
    if (pools.empty()) return {};
    const std::string pool = RbdPoolOf(rbdName);
    // Whole names are compared, so allowing "vms" does not admit "vms2".
    if (std::find(pools.begin(), pools.end(), pool) != pools.end()) return {};
    return Fail(fmt::format("拒绝操作 Ceph 镜像 {}: 存储池 {} 不在允许的存储池 [{}] 之内", rbdName, pool,
                            fmt::join(pools, ", ")),
                ErrorKind::Invalid);
}

// Asks for watchers first and returns at once when there are some, so an image with both watchers
// and locks is refused for its watchers. The Conflict kind is set here only when a holder was
// really found, not when a query failed.
Status CheckImageIdle(const DiskTools& tools, const std::string& rbdName, const std::string& action) {
    auto unknown = [&](const Error& e) {
        return Failf("拒绝{} Ceph 镜像 {}: 无法确认它未被使用: {}", action, rbdName, e.text());
    };
    auto status = RunRbd(tools, {"status", "--format", "json", rbdName});
    if (!status) return unknown(status.error());
    auto watchers = holders(*status, false);
    if (!watchers) return unknown(watchers.error());
    if (!watchers->empty())
        return Fail(
            fmt::format("拒绝{} Ceph 镜像 {}: 它正被使用 (watchers: {})", action, rbdName, fmt::join(*watchers, ", ")),
            ErrorKind::Conflict);

    // An rbd lock stays on the image after the client that took it is gone, so having no watchers
    // does not prove there are no locks.
    auto lockList = RunRbd(tools, {"lock", "ls", "--format", "json", rbdName});
    if (!lockList) return unknown(lockList.error());
    auto locks = holders(*lockList, true);
    if (!locks) return unknown(locks.error());
    if (!locks->empty())
        return Fail(fmt::format("拒绝{} Ceph 镜像 {}: 它持有锁 (locks: {})", action, rbdName, fmt::join(*locks, ", ")),
                    ErrorKind::Conflict);
    return {};
}

Result<std::vector<RbdSnapshot>> ListRbdSnapshots(const DiskTools& tools, const std::string& rbdName) {
    auto out = RunRbd(tools, {"snap", "ls", "--all", "--format", "json", rbdName});
    if (!out) return Fail(out.error());
    auto list = nlohmann::json::parse(*out, nullptr, false);
    if (!list.is_array()) return Failf("无法解析 {} 的快照列表", rbdName);
    std::vector<RbdSnapshot> snaps;
    for (const auto& s : list) {
        // One malformed entry fails the whole listing: skipping it would hand the caller a list
        // that silently lacks a snapshot.
        if (!s.is_object()) return Failf("无法解析 {} 的快照列表", rbdName);
        RbdSnapshot snap;
        snap.name = s.value("name", "");
        // "true"/"false" as text in the releases seen, a boolean in others.
        if (auto p = s.find("protected"); p != s.end())
            snap.isProtected = p->is_boolean() ? p->get<bool>() : (p->is_string() && p->get<std::string>() == "true");
        // Without a namespace object the snapshot counts as not in the trash.
        if (auto ns = s.find("namespace"); ns != s.end() && ns->is_object())
            snap.trash = ns->value("type", "") == "trash";
        snaps.push_back(std::move(snap));
    }
    return snaps;
}

Result<std::vector<std::string>> ListRbdClones(const DiskTools& tools, const std::string& rbdName) {
    auto out = RunRbd(tools, {"children", "--all", "--format", "json", rbdName});
    if (!out) return Fail(out.error());
    auto list = nlohmann::json::parse(*out, nullptr, false);
    if (!list.is_array()) return Failf("无法解析 {} 的克隆列表", rbdName);
    std::vector<std::string> clones;
    for (const auto& c : list) {
        if (!c.is_object()) return Failf("无法解析 {} 的克隆列表", rbdName);
        // Pool "vms" and image "c1" give "vms/c1"; with the namespace "a" between them the name is
        // "vms/a/c1".
        std::string name = c.value("pool", "");
        if (const std::string ns = c.value("pool_namespace", ""); !ns.empty()) name += "/" + ns;
        name += "/" + c.value("image", "");
        clones.push_back(std::move(name));
    }
    return clones;
}

// Builds on ListRbdClones, which fails on any entry that is not an object, so an empty list here
// means rbd reported no clones.
Status CheckNoClones(const DiskTools& tools, const std::string& rbdName, const std::string& action) {
    auto clones = ListRbdClones(tools, rbdName);
    if (!clones)
        return Failf("拒绝{} Ceph 镜像 {}: 无法确认它不是克隆的父镜像: {}", action, rbdName, clones.error().text());
    if (!clones->empty())
        return Fail(fmt::format("拒绝{} Ceph 镜像 {}: 它是克隆 {} 的父镜像", action, rbdName, fmt::join(*clones, ", ")),
                    ErrorKind::Conflict);
    return {};
}

// Unlike RbdPoolOf, this assumes no default pool: a name without "/" is refused. For "vms/d1@s1"
// with conf "/c.conf", user "u" and no keyring, the result is "rbd:vms/d1@s1:conf=/c.conf:id=u".
Result<std::string> QemuRbdName(const CephClient& ceph, const std::string& rbdName) {
    const auto at = rbdName.find('@');
    if (rbdName.empty() || hasAny(rbdName, ":\\") ||
        (at != std::string::npos && rbdName.find('@', at + 1) != std::string::npos) ||
        rbdName.find('/') == std::string::npos)
        return Failf("无法为 QEMU 表示 Ceph 镜像 '{}': 须为 存储池/镜像[@快照]，且不能包含 ':' 或 '\\'", rbdName);
    std::string name = "rbd:" + rbdName;
    // The table points at the strings of `ceph` instead of copying them, so it must not outlive
    // this call.
    const std::pair<const char*, const std::string*> options[] = {
        {"conf", &ceph.conf}, {"id", &ceph.user}, {"keyring", &ceph.keyring}};
    for (const auto& [key, value] : options) {
        if (value->empty()) continue;
        // "@" is refused outright in a setting, whereas the image name may hold one.
        if (hasAny(*value, ":@\\"))
            return Failf("无法为 QEMU 表示 Ceph 镜像 '{}': Ceph 设置 {} 的值 '{}' 不能包含 ':'、'@' 或 '\\'", rbdName,
                         key, *value);
        name += fmt::format(":{}={}", key, *value);
    }
    return name;
}

}  // namespace vantrel::disk
