// Taking a snapshot.

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "utils/disk/rbd_tool.h"
#include "utils/libvirt/error.h"
#include "utils/snapshot/guest_freeze.h"
#include "utils/snapshot/snapshot_meta.h"
#include "utils/snapshot/snapshot_naming.h"
#include "utils/snapshot/snapshot_ops.h"

namespace vantrel::snapshot {

namespace {

// Whole seconds since the epoch. An injected clock must move forward, because freeName waits for
// the second to change.
int64_t nowSeconds(const SnapshotTools& tools) {
    if (tools.clock) return tools.clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// lstat does not follow links, so a dangling symlink also counts as an existing file.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A name no snapshot of the guest and no file it would make already has:
// while the second's name is taken, the next second's is tried.
Result<std::string> freeName(const SnapshotTools& tools, virDomainPtr dom, const std::string& guest,
                             const std::vector<VMDisk>& disks) {
    // Each round ends by waiting for the clock to leave its second, so five rounds try five
    // different names before giving up.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int64_t now = nowSeconds(tools);
        const std::string name = SnapshotNameAt(now);
        auto taken = ReadSnapshot(dom, name);
        if (!taken) return Fail(taken.error());
        bool inUse = taken->has_value();
        // Files left on disk without a libvirt snapshot block the name too. The memory image is
        // looked for beside every file disk, although only one directory will receive it.
        for (const auto& d : disks) {
            if (d.Type != "file" || d.SourceDir.empty()) continue;
            if (exists(OverlayPath(d.SourcePath, name)) || exists(MemoryImagePath(d.SourceDir, guest, name)))
                inUse = true;
        }
        if (!inUse) return name;
        while (nowSeconds(tools) == now) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Fail("无法为快照选出未被占用的名称");
}

// What must be undone or restored on every way out of a creation.
class GuestHold {
public:
    GuestHold(const SnapshotTools& tools, virDomainPtr dom) : tools_(tools), dom_(dom) {}
    // Covers early returns. After an explicit Release the flags and the list are already cleared,
    // so this second call does nothing.
    ~GuestHold() { (void)Release(); }

    void Froze(bool agentFroze) {
        freezeTried_ = true;
        frozen_ = agentFroze;
    }
    void Paused() { paused_ = true; }
    void MadeRbdSnapshot(std::string name) { rbdSnaps_.push_back(std::move(name)); }
    // Forgets the RBD snapshots, so that the next Release leaves them in place. Call it only once
    // the libvirt snapshot exists.
    void Keep() { rbdSnaps_.clear(); }

    // Resume, then thaw; a guest left frozen is an error.
    Status Release() {
        // Resuming comes first because the agent cannot answer a thaw while the guest's CPUs are
        // stopped. A failed resume is only logged, and the thaw is still tried.
        if (paused_) {
            paused_ = false;
            if (virDomainResume(dom_) < 0)
                log::Printf("⚠️ 恢复虚拟机运行失败: {}", libvirt::LastError().text());
        }
        // Still listed here means the creation failed; the removal waits until after the resume so
        // that it does not lengthen the pause.
        for (const auto& snapName : rbdSnaps_) {
            if (auto r = disk::RunRbd(tools_.disks, {"snap", "rm", snapName}); !r)
                log::Printf("⚠️ 清理 Ceph 快照 {} 失败: {}", snapName, r.error().text());
        }
        rbdSnaps_.clear();
        Status st;
        if (frozen_) {
            frozen_ = false;
            st = ThawGuest(dom_, tools_.thawAttempts, tools_.thawInterval);
        } else if (freezeTried_) {
            // The agent did not confirm the freeze; it may still have done it.
            (void)virDomainFSThaw(dom_, nullptr, 0, 0);
        }
        freezeTried_ = false;
        return st;
    }

private:
    const SnapshotTools& tools_;
    virDomainPtr dom_;
    bool freezeTried_ = false;
    bool frozen_ = false;
    bool paused_ = false;
    std::vector<std::string> rbdSnaps_;
};

}  // namespace

Result<std::vector<ChainJob>> CreateVMSnapshot(const SnapshotTools& tools, const std::string& guest) {
    auto g = LookupGuest(tools.hypervisor, guest);
    if (!g) return Fail(g.error());
    virDomainPtr dom = g->dom.get();

    auto disks = parseVMDisks(dom);
    if (!disks) return Fail(disks.error().wrap("解析虚拟机磁盘信息失败: "));
    auto name = freeName(tools, dom, guest, *disks);
    if (!name) return Fail(name.error());
    const std::string& snap = *name;
    log::Printf("🔵 开始为虚拟机 {} 创建快照: {}", guest, snap);

    // Ghost layers whose repair never happened: the layers it would have
    // removed are merged once the new snapshot is taken.
    auto pending = PendingChainRepairs(tools, dom, guest);
    // Planned before the new snapshot exists: afterwards the active file would carry the current
    // snapshot's name, and the planner would skip the disk.
    if (!pending) return Fail(pending.error());
    std::vector<ChainJob> merges;
    for (const auto& repair : *pending) {
        // For a pull repair with active file A and leaving layer B, the merge writes A into B. A
        // commit repair whose only leaving layer is the active file has nothing to merge and
        // yields no job.
        auto merge = MergeAfterSnapshot(repair, snap);
        if (!merge) continue;
        log::Printf("👻 [侦测] 当前运行在幽灵层 {}，准备在打完新快照后将其合并", repair.activeFile);
        merges.push_back(std::move(*merge));
    }

    std::vector<std::string> diskOptions;
    std::string memoryDir;
    for (const auto& d : *disks) {
        if (d.Type == "file") {
            diskOptions.push_back(d.TargetDev + ",file=" + EscapeOptionValue(OverlayPath(d.SourcePath, snap)) +
                                  ",snapshot=external");
            // The memory image goes beside the first file disk. A guest with network disks only
            // leaves this empty.
            if (memoryDir.empty()) memoryDir = d.SourceDir;
        } else if (d.Type == "network") {
            // libvirt leaves network disks out of its snapshot; they get their own RBD snapshots
            // below.
            diskOptions.push_back(d.TargetDev + ",snapshot=no");
        }
    }

    int state = 0, reason = 0;
    if (virDomainGetState(dom, &state, &reason, 0) < 0) return Fail(libvirt::LastError().wrap("读取虚拟机状态失败: "));
    // A guest that is shut off or already paused is neither frozen nor suspended here, and so is
    // not resumed afterwards either.
    const bool running = state == VIR_DOMAIN_RUNNING;

    // Declared after g, so it is destroyed first and its destructor still has a valid domain
    // handle.
    GuestHold hold(tools, dom);
    if (running) {
        // The freeze must precede the suspend, since the agent needs a running guest to carry it
        // out.
        hold.Froze(FreezeGuest(dom));
        if (virDomainSuspend(dom) < 0) {
            Error e = libvirt::LastError();
            // A failed thaw outranks the suspend error, because it leaves the guest's file systems
            // frozen.
            if (auto st = hold.Release(); !st) return Fail(st.error());
            return Fail(e);
        }
        hold.Paused();
    }

    // Taken while a running guest is paused, so the RBD snapshots, the file overlays and the
    // memory image all show the same moment.
    for (const auto& d : *disks) {
        if (d.Type != "network") continue;
        const std::string snapName = RbdSnapName(d.CephPool, d.CephImage, snap);
        if (auto r = disk::RunRbd(tools.disks, {"snap", "create", snapName}); !r) {
            Error e = r.error();
            if (auto st = hold.Release(); !st) return Fail(e.wrap(st.error().text() + "; "));
            return Fail(e);
        }
        // Recorded only after success, so a rollback removes just the snapshots this call made.
        hold.MadeRbdSnapshot(snapName);
    }

    // With --atomic libvirt either completes the snapshot for all listed disks or fails without
    // changing them.
    std::vector<std::string> args = {"snapshot-create-as", "--domain", guest, "--name", snap, "--atomic"};
    if (running && !memoryDir.empty()) {
        args.insert(args.end(), {"--memspec", "file=" + EscapeOptionValue(MemoryImagePath(memoryDir, guest, snap)) +
                                                  ",snapshot=external"});
    } else {
        args.push_back("--disk-only");
    }
    for (const auto& s : diskOptions) args.insert(args.end(), {"--diskspec", s});
    std::string output;
    if (auto st = tools.virsh.Run(args, &output); !st) {
        // The error is copied before Release, whose own failure is put in front of it so that both
        // reach the caller.
        Error e = Error(fmt::format("快照创建失败: {}, {}", st.error().text(), output));
        if (auto rel = hold.Release(); !rel) return Fail(e.wrap(rel.error().text() + "; "));
        return Fail(e);
    }
    // Must come before Release, which would otherwise delete the RBD snapshots belonging to the
    // finished snapshot.
    hold.Keep();
    if (auto st = hold.Release(); !st) return Fail(st.error());
    log::Printf("✅ Libvirt 新快照 {} 创建完成!", snap);
    // These jobs name the overlay files just created as active files, so they can run only after
    // this success.
    return merges;
}

}  // namespace vantrel::snapshot
