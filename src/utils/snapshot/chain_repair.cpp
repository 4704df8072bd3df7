// The chain repair after a deletion: planning (checkAndCleanGhostDisks) and
// running one job (RunChainJob).

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <sstream>

#include <pugixml.hpp>

#include "core/log.h"
#include "utils/disk/backing_chain.h"
#include "utils/disk/guest_file_use.h"
#include "utils/libvirt/error.h"
#include "utils/snapshot/guest_freeze.h"
#include "utils/snapshot/snapshot_meta.h"
#include "utils/snapshot/snapshot_naming.h"
#include "utils/snapshot/snapshot_ops.h"

namespace vantrel::snapshot {

namespace {

// Position of `file` in `chain`, compared by device and inode.
std::optional<size_t> indexIn(const std::vector<std::string>& chain, const std::string& file) {
    struct stat want {};
    if (::stat(file.c_str(), &want) != 0) return std::nullopt;
    for (size_t i = 0; i < chain.size(); ++i) {
        struct stat st {};
        if (::stat(chain[i].c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) return i;
    }
    return std::nullopt;
}

// The disk's own base image: the first file below the active one whose
// name carries no "@" and has the active file's stem.
std::optional<size_t> baseIndex(const std::vector<std::string>& chain) {
    if (chain.empty()) return std::nullopt;
    const std::string stem = DiskStem(chain.front());
    for (size_t i = 1; i < chain.size(); ++i)
        if (PhysicalSnapshotName(chain[i]).empty() && DiskRawName(chain[i]).find('@') == std::string::npos &&
            DiskStem(chain[i]) == stem)
            return i;
    return std::nullopt;
}

// Removes the layers that left the chain; one a guest still uses stays.
void removeLeaving(const SnapshotTools& tools, const ChainJob& job) {
    auto use = disk::GuestFileUse::Collect(tools.disks);
    if (!use) {
        log::Printf("⚠️ [异步] 无法确认脱链文件未被使用，保留它们: {}", use.error().text());
        return;
    }
    for (const auto& f : job.leaving) {
        if (auto st = use->CheckUnused(f, "脱链文件 " + f); !st) {
            log::Printf("⚠️ [异步] 保留仍在使用的文件: {}", st.error().text());
            continue;
        }
        if (::unlink(f.c_str()) != 0 && errno != ENOENT) {
            log::Printf("⚠️ [异步] 删除脱链文件 {} 失败: {}", f, ErrnoText(errno));
            continue;
        }
        log::Printf("🗑️ [异步] 已删除脱链文件: {}", f);
    }
}

// The disk source of `targetDev` in the guest's current document.
std::string currentSource(virDomainPtr dom, const std::string& targetDev) {
    auto disks = parseVMDisks(dom);
    if (!disks) return {};
    for (const auto& d : *disks)
        if (d.TargetDev == targetDev) return d.SourcePath;
    return {};
}

// The disk source of `targetDev` in the persistent definition.
std::string persistentSource(virDomainPtr dom, const std::string& targetDev) {
    char* raw = virDomainGetXMLDesc(dom, VIR_DOMAIN_XML_INACTIVE);
    if (!raw) return {};
    auto disks = ParseSnapshotDisks(libvirt::TakeText(raw));
    if (!disks) return {};
    for (const auto& d : *disks)
        if (d.TargetDev == targetDev) return d.SourcePath;
    return {};
}

// Points the persistent definition's disk at `file` (a shut-off guest after
// an offline commit).
Status redefineDiskSource(virDomainPtr dom, const std::string& targetDev, const std::string& file) {
    char* raw = virDomainGetXMLDesc(dom, VIR_DOMAIN_XML_INACTIVE | VIR_DOMAIN_XML_SECURE);
    if (!raw) return Fail(libvirt::LastError().wrap("获取虚拟机 XML 失败: "));
    const std::string xml = libvirt::TakeText(raw);
    pugi::xml_document doc;
    if (!doc.load_string(xml.c_str(), pugi::parse_default | pugi::parse_declaration | pugi::parse_comments))
        return Fail("解析虚拟机 XML 失败");
    bool found = false;
    for (auto disk : doc.child("domain").child("devices").children("disk")) {
        if (std::string(disk.child("target").attribute("dev").value()) != targetDev) continue;
        disk.child("source").attribute("file").set_value(file.c_str());
        while (auto bs = disk.child("backingStore")) disk.remove_child(bs);
        found = true;
    }
    if (!found) return Failf("虚拟机定义中没有磁盘 {}", targetDev);
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default | pugi::format_no_declaration);
    virConnectPtr conn = virDomainGetConnect(dom);
    virDomainPtr redefined = virDomainDefineXML(conn, out.str().c_str());
    if (!redefined) return Fail(libvirt::LastError().wrap("重新定义虚拟机失败: "));
    virDomainFree(redefined);
    return {};
}

bool runLivePull(const SnapshotTools& tools, const ChainJob& job) {
    log::Write("🧵 [异步] 启动 BlockPull 向上合并...");
    std::string out;
    auto st = tools.virsh.RunBlockJob(
        {"blockpull", "--domain", job.guest, "--path", job.targetDev, "--base", job.baseFile, "--wait"}, &out);
    if (!st) {
        if (st.error().kind() == ErrorKind::Timeout)
            (void)tools.virsh.Run({"blockjob", job.guest, job.targetDev, "--abort"});
        log::Printf("❌ [异步] BlockPull 失败: {}, {}", st.error().text(), out);
        return false;
    }
    log::Write("✅ [异步] 向上合并完成，链条已收缩！(注意:当前活动盘不能删)");
    return true;
}

bool runLiveCommit(const SnapshotTools& tools, const ChainJob& job, virDomainPtr dom) {
    log::Write("🧵 [异步] 启动 BlockCommit 后台数据同步...");
    std::string out;
    // --wait with --active returns once the job is ready to pivot.
    auto st = tools.virsh.RunBlockJob({"blockcommit", "--domain", job.guest, "--path", job.targetDev, "--base",
                                       job.baseFile, "--active", "--wait"},
                                      &out);
    if (!st) {
        log::Printf("❌ [异步] BlockCommit 失败: {}, {}", st.error().text(), out);
        log::Write("❌ [异步] 同步异常，放弃 Pivot 切换");
        (void)tools.virsh.Run({"blockjob", job.guest, job.targetDev, "--abort"});
        return false;
    }
    log::Write("🧊 [异步] 同步完毕，冻结文件系统准备安全 Pivot...");
    // Without an agent the pivot happens unfrozen.
    const bool frozen = FreezeGuest(dom);
    if (!frozen) log::Write("⚠️ [异步] 无法冻结文件系统 (无 guest agent)，直接 Pivot");
    auto pivot = tools.virsh.Run({"blockjob", job.guest, job.targetDev, "--pivot"}, &out);
    if (frozen) {
        if (auto thaw = ThawGuest(dom, tools.thawAttempts, tools.thawInterval); !thaw)
            log::Printf("❌ [异步] {}", thaw.error().text());
    } else {
        (void)virDomainFSThaw(dom, nullptr, 0, 0);
    }
    if (!pivot) {
        log::Printf("❌ [异步] Pivot 失败: {}, {}", pivot.error().text(), out);
        (void)tools.virsh.Run({"blockjob", job.guest, job.targetDev, "--abort"});
        return false;
    }
    log::Write("✅ [异步] 安全 Pivot 成功！虚拟机已切回基础镜像。");
    // The next boot must find the disk on its base image too.
    if (persistentSource(dom, job.targetDev) != job.baseFile)
        if (auto st = redefineDiskSource(dom, job.targetDev, job.baseFile); !st)
            log::Printf("⚠️ [异步] 更新虚拟机定义中的磁盘 {} 失败: {}", job.targetDev, st.error().text());
    return true;
}

bool runOffline(const SnapshotTools& tools, const ChainJob& job, virDomainPtr dom) {
    std::string out;
    const auto& qemuImg = tools.disks.Programs().qemuImg;
    if (job.kind == ChainJob::Kind::Pull) {
        // A safe rebase copies what the leaving layers hold into the
        // active file, then names the new backing file.
        if (auto st = tools.disks.RunDiskTool(qemuImg, {"rebase", "-f", "qcow2", "-F", "qcow2", "-b", job.baseFile,
                                                        job.activeFile},
                                              &out);
            !st) {
            log::Printf("❌ [异步] 离线合并 {} 失败: {}, {}", job.activeFile, st.error().text(), out);
            return false;
        }
        log::Printf("✅ [异步] 离线合并完成，{} 现在直接基于 {}", job.activeFile, job.baseFile);
        return true;
    }
    if (auto st = tools.disks.RunDiskTool(qemuImg, {"commit", "-f", "qcow2", "-b", job.baseFile, job.activeFile},
                                          &out);
        !st) {
        log::Printf("❌ [异步] 离线提交 {} 失败: {}, {}", job.activeFile, st.error().text(), out);
        return false;
    }
    if (auto st = redefineDiskSource(dom, job.targetDev, job.baseFile); !st) {
        log::Printf("❌ [异步] 切回基础镜像 {} 失败: {}", job.baseFile, st.error().text());
        return false;
    }
    log::Printf("✅ [异步] 离线提交完成，磁盘 {} 已切回基础镜像 {}", job.targetDev, job.baseFile);
    return true;
}

// A merge with the guest running: a commit below the active layer, which
// ends by itself (--wait returns once QEMU dropped the merged layers and
// named the base in the active file).
bool runLiveMerge(const SnapshotTools& tools, const ChainJob& job) {
    std::string out;
    auto st = tools.virsh.RunBlockJob({"blockcommit", "--domain", job.guest, "--path", job.targetDev, "--top",
                                       job.topFile, "--base", job.baseFile, "--wait"},
                                      &out);
    if (!st) {
        if (st.error().kind() == ErrorKind::Timeout)
            (void)tools.virsh.Run({"blockjob", job.guest, job.targetDev, "--abort"});
        log::Printf("❌ [异步] 幽灵数据合并失败: {}, {}", st.error().text(), out);
        return false;
    }
    return true;
}

// The same on a shut-off guest: qemu-img writes the layers into the base
// (the top layer is kept whole, so the chain above reads the same should
// the next step fail), then the active file is told its new backing file;
// the data is the same, so nothing is copied.
bool runOfflineMerge(const SnapshotTools& tools, const ChainJob& job) {
    std::string out;
    const auto& qemuImg = tools.disks.Programs().qemuImg;
    if (auto st = tools.disks.RunDiskTool(qemuImg, {"commit", "-f", "qcow2", "-b", job.baseFile, job.topFile}, &out);
        !st) {
        log::Printf("❌ [异步] 幽灵数据合并失败: {}, {}", st.error().text(), out);
        return false;
    }
    if (auto st = tools.disks.RunDiskTool(
            qemuImg, {"rebase", "-u", "-f", "qcow2", "-F", "qcow2", "-b", job.baseFile, job.activeFile}, &out);
        !st) {
        log::Printf("❌ [异步] 幽灵数据合并失败: {}, {}", st.error().text(), out);
        return false;
    }
    return true;
}

// After a merge: the disk's active file must now rest directly on the base
// (read back, not assumed); then the snapshot's state file moves there.
// Until both hold, every layer stays.
bool finishMerge(const SnapshotTools& tools, const ChainJob& job, virDomainPtr dom) {
    const std::string active = currentSource(dom, job.targetDev);
    auto chain = disk::ReadBackingChain(tools.disks, job.activeFile);
    const auto at = chain ? indexIn(*chain, job.baseFile) : std::nullopt;
    if (active != job.activeFile || !at || *at != 1) {
        log::Printf("❌ [异步] 合并后磁盘 {} 的后备链与预期不符 ({} 应直接基于 {})，保留所有文件: {}", job.targetDev,
                    job.activeFile, job.baseFile, chain ? std::string("链中位置不符") : chain.error().text());
        return false;
    }
    if (auto st = MoveStateFile(dom, job.snapshot, job.targetDev, job.baseFile); !st) {
        log::Printf("❌ [异步] 更新快照 {} 的磁盘 {} 状态文件失败，保留所有文件: {}", job.snapshot, job.targetDev,
                    st.error().text());
        return false;
    }
    std::string files;
    for (const auto& f : job.leaving) files += (files.empty() ? "" : ", ") + f;
    log::Printf("✅ [异步] 成功将幽灵数据合并入 {}！开始清理废文件: {}", job.baseFile, files);
    return true;
}

// The repairs of the guest's ghost layers, `current` being the current
// snapshot's name (empty: none) and `snaps` the descriptions that tell its
// state files.
// `announce`: the deletion's log lines for each ghost found.
std::vector<ChainJob> planRepairs(const SnapshotTools& tools, virDomainPtr dom, const std::string& guest,
                                  const std::map<std::string, SnapshotXML>& snaps, const std::string& current,
                                  bool announce) {
    std::vector<ChainJob> jobs;
    auto disks = parseVMDisks(dom);
    if (!disks) return jobs;
    const int active = virDomainIsActive(dom);
    for (const auto& d : *disks) {
        if (d.Type != "file" || d.SourcePath.empty()) continue;
        const std::string physical = PhysicalSnapshotName(d.SourcePath);
        if (physical.empty() || physical == current) continue;
        auto chain = disk::ReadBackingChain(tools.disks, d.SourcePath);
        if (!chain || chain->empty()) {
            log::Printf("⚠️ [检测] 无法读取 {} 的后备链，跳过: {}", d.SourcePath,
                        chain ? std::string("空") : chain.error().text());
            continue;
        }
        ChainJob job;
        job.guest = guest;
        job.targetDev = d.TargetDev;
        job.activeFile = d.SourcePath;
        job.live = active == 1;
        size_t base = 0;
        if (!current.empty()) {
            auto snap = snaps.find(current);
            std::string stateFile;
            if (snap != snaps.end()) {
                auto it = snap->second.stateFiles.find(d.TargetDev);
                if (it != snap->second.stateFiles.end()) stateFile = it->second;
            }
            if (stateFile.empty()) {
                log::Printf("⚠️ [检测] 快照 {} 没有磁盘 {} 的状态文件，跳过", current, d.TargetDev);
                continue;
            }
            auto at = indexIn(*chain, stateFile);
            if (!at || *at == 0) {
                log::Printf("⚠️ [检测] {} 不在磁盘 {} 的后备链中，跳过", stateFile, d.TargetDev);
                continue;
            }
            if (announce) log::Printf("👻 [检测] 发现中间幽灵层: {} (当前停留: {})", physical, current);
            job.kind = ChainJob::Kind::Pull;
            job.baseFile = stateFile;
            base = *at;
            job.leaving.assign(chain->begin() + 1, chain->begin() + static_cast<std::ptrdiff_t>(base));
            if (job.leaving.empty()) continue;
        } else {
            auto at = baseIndex(*chain);
            if (!at) {
                log::Printf("⚠️ [检测] 磁盘 {} 的后备链中找不到基础镜像，跳过", d.TargetDev);
                continue;
            }
            job.kind = ChainJob::Kind::Commit;
            job.baseFile = (*chain)[*at];
            if (announce)
                log::Printf("🧹 [检测] 快照已清空！准备将 {} 的数据彻底压回基础镜像 {}", physical, job.baseFile);
            job.leaving.assign(chain->begin(), chain->begin() + static_cast<std::ptrdiff_t>(*at));
        }
        jobs.push_back(std::move(job));
    }
    return jobs;
}

}  // namespace

std::vector<ChainJob> checkAndCleanGhostDisks(const SnapshotTools& tools, virDomainPtr dom, const std::string& guest,
                                              const std::map<std::string, SnapshotXML>& before) {
    auto current = CurrentSnapshotName(dom);
    if (!current) return {};
    return planRepairs(tools, dom, guest, before, *current, true);
}

Result<std::vector<ChainJob>> PendingChainRepairs(const SnapshotTools& tools, virDomainPtr dom,
                                                  const std::string& guest) {
    auto current = CurrentSnapshotName(dom);
    if (!current) return Fail(current.error());
    auto snaps = ReadAllSnapshots(dom);
    if (!snaps) return Fail(snaps.error());
    return planRepairs(tools, dom, guest, *snaps, *current, false);
}

std::optional<ChainJob> MergeAfterSnapshot(const ChainJob& repair, const std::string& snap) {
    // The old active file and the layers below it that were to leave, top
    // down (a commit's leaving layers start with the active file already).
    std::vector<std::string> layers;
    if (repair.kind == ChainJob::Kind::Pull) layers.push_back(repair.activeFile);
    layers.insert(layers.end(), repair.leaving.begin(), repair.leaving.end());
    if (layers.size() < 2) return std::nullopt;
    ChainJob merge;
    merge.kind = ChainJob::Kind::Merge;
    merge.guest = repair.guest;
    merge.targetDev = repair.targetDev;
    merge.activeFile = OverlayPath(repair.activeFile, snap);
    merge.topFile = repair.activeFile;
    merge.baseFile = layers.back();
    merge.leaving.assign(layers.begin(), layers.end() - 1);
    merge.live = repair.live;
    merge.snapshot = snap;
    return merge;
}

bool RunChainJob(const SnapshotTools& tools, const ChainJob& job) {
    auto g = LookupGuest(tools.hypervisor, job.guest);
    if (!g) {
        log::Printf("❌ [异步] {}", g.error().text());
        return false;
    }
    virDomainPtr dom = g->dom.get();
    // The guest may have started or stopped since the job was planned.
    const bool live = virDomainIsActive(dom) == 1;
    bool ok = false;
    if (job.kind == ChainJob::Kind::Merge) {
        log::Printf("🧵 [异步] 开始将幽灵数据合并入 {} ...",
                    std::filesystem::path(job.baseFile).filename().string());
        ok = (live ? runLiveMerge(tools, job) : runOfflineMerge(tools, job)) && finishMerge(tools, job, dom);
    } else if (live && job.kind == ChainJob::Kind::Pull)
        ok = runLivePull(tools, job);
    else if (live)
        ok = runLiveCommit(tools, job, dom);
    else
        ok = runOffline(tools, job, dom);
    if (!ok) return false;
    if (job.kind == ChainJob::Kind::Commit) {
        const std::string now = currentSource(dom, job.targetDev);
        if (now != job.baseFile) {
            log::Printf("❌ [异步] 磁盘 {} 仍在使用 {}，不清理文件", job.targetDev, now);
            return false;
        }
    }
    log::Write("🧹 [异步] 开始清理脱链的增量文件...");
    if (job.leaving.empty()) log::Write("🔍 [异步] 未找到需要清理的废弃文件");
    removeLeaving(tools, job);
    return true;
}

}  // namespace vantrel::snapshot
