// Deleting a snapshot: metadata, RBD snapshots, memory image; the chain
// repair is planned here and run by the caller.

#include <unistd.h>

#include <cerrno>

#include "core/log.h"
#include "utils/disk/rbd_tool.h"
#include "utils/snapshot/snapshot_meta.h"
#include "utils/snapshot/snapshot_naming.h"
#include "utils/snapshot/snapshot_ops.h"

namespace vantrel::snapshot {

Result<std::vector<ChainJob>> DeleteVMSnapshot(const SnapshotTools& tools, const std::string& guest,
                                               const std::string& snap) {
    auto g = LookupGuest(tools.hypervisor, guest);
    if (!g) return Fail(g.error());
    virDomainPtr dom = g->dom.get();
    log::Printf("🗑️ 开始删除虚拟机 {} 的快照: {}", guest, snap);

    // The repair needs the state files of the snapshot that becomes
    // current: read every description while the metadata is still there.
    auto before = ReadAllSnapshots(dom);
    if (!before) return Fail(before.error());
    if (!before->contains(snap)) return Failf("虚拟机 {} 没有快照 {}", guest, snap);

    if (auto st = tools.virsh.Run({"snapshot-delete", "--domain", guest, "--snapshotname", snap, "--metadata"});
        !st)
        return Fail(st.error());
    auto current = CurrentSnapshotName(dom);
    if (!current) return Fail(current.error());
    if (auto st = RestoreStateFiles(dom, *before, *current); !st) return Fail(st.error());

    auto disks = parseVMDisks(dom);
    std::vector<VMDisk> list = disks ? std::move(*disks) : std::vector<VMDisk>{};
    for (const auto& d : list) {
        if (d.Type == "network" && !d.CephPool.empty()) {
            auto r = disk::RunRbd(tools.disks, {"snap", "rm", RbdSnapName(d.CephPool, d.CephImage, snap)});
            if (!r) return Fail(r.error());
        } else if (d.Type == "file" && !d.SourceDir.empty()) {
            const std::string mem = MemoryImagePath(d.SourceDir, guest, snap);
            if (::unlink(mem.c_str()) != 0) {
                const int err = errno;
                if (err != ENOENT) return FailErrno(err, "删除内存文件 {} 失败", mem);
            }
        }
    }
    log::Write("✅ 关联的 Ceph 快照与内存文件已清理");
    return checkAndCleanGhostDisks(tools, dom, guest, *before);
}

}  // namespace vantrel::snapshot
