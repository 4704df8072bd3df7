/*
 * Backs up one disk of a running guest. executeBackup finds the disk, checks the target, waits for
 * the guest's turn at the freeze gate, trims and freezes it, then hands over to backupCeph or
 * backupLocal. Both thaw the guest as soon as their snapshot or block copy has started, and do the
 * long copying afterwards. FrozenGuest and BlockCopy undo their step in their destructors, so an
 * early return still thaws the guest and removes an unfinished local copy. Both hold a raw domain
 * pointer, which the handle in executeBackup must outlive.
 */
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <libvirt/libvirt.h>

#include "core/file_write.h"
#include "core/log.h"
#include "utils/backup/backup_checks.h"
#include "utils/backup/backup_ops.h"
#include "utils/disk/disk_guard.h"
#include "utils/disk/rbd_tool.h"
#include "utils/libvirt/error.h"
#include "utils/libvirt/handles.h"
#include "utils/libvirt/lookup.h"
#include "utils/snapshot/guest_freeze.h"
#include "utils/vmxml/disk_fragments.h"
#include "utils/vmxml/disk_match.h"

namespace vantrel::backup {
namespace {

// The guest's file systems while frozen: thawed by the first Thaw or at
// the latest when this goes.
class FrozenGuest {
public:
    FrozenGuest(virDomainPtr dom, FreezeGate::Hold hold) : dom_(dom), hold_(std::move(hold)) {}
    ~FrozenGuest() { Thaw(); }
    FrozenGuest(const FrozenGuest&) = delete;
    FrozenGuest& operator=(const FrozenGuest&) = delete;

    // The null pointer marks the guest as thawed, so the destructor does nothing after an early
    // call. A thaw that fails is logged and not tried again from here.
    void Thaw() {
        if (!dom_) return;
        if (auto st = snapshot::ThawGuest(dom_, 3, std::chrono::milliseconds(200)); !st)
            log::Printf("解冻文件系统失败: {}", st.error().text());
        dom_ = nullptr;
        // The gate opens after the thaw; in the other order the next backup could try to freeze a
        // guest that is still frozen.
        hold_.Release();
    }

private:
    virDomainPtr dom_;
    FreezeGate::Hold hold_;
};

// The device name of the request's disk: a file disk (Local) or the RBD
// disk of exactly that image (Ceph).
Result<std::string> findDevice(virDomainPtr dom, const model::DiskBackupReq& req) {
    char* raw = virDomainGetXMLDesc(dom, 0);
    if (!raw) return Fail(libvirt::LastError().wrap("获取 XML 失败: "));
    const std::string xml = libvirt::TakeText(raw);
    const bool ceph = req.Disk.StorageKind == model::kStorageCeph;
    // For Ceph the lookup serves to prove that the guest uses this image; the device name it
    // yields is needed by the local block copy alone.
    auto d = ceph ? vmxml::FindNetworkDisk(xml, req.Disk.Path) : vmxml::FindDiskByName(xml, req.Disk.Path);
    if (!d) {
        if (d.error().kind() == ErrorKind::NotFound) return Fail("无法找到磁盘盘符", ErrorKind::NotFound);
        return Fail(d.error());
    }
    if (!ceph && d->kind != vmxml::DiskDevice::Source::File) return Fail("无法找到磁盘盘符", ErrorKind::NotFound);
    return d->target;
}

Status checkTarget(const BackupTools& tools, const model::DiskBackupReq& req) {
    if (req.Disk.StorageKind == model::kStorageLocal) {
        auto where = CheckLocalBackupTarget(tools.disks, req.TargetDiskPath);
        if (!where) return Fail(where.error());
        return {};
    }
    // The source name is checked too, because the snapshot name is built from it: "pool/vm"
    // becomes "pool/vm@backup_point", and an "@" already in it would change the meaning.
    if (auto st = CheckRbdImageName(req.Disk.Path, "磁盘镜像名"); !st) return st;
    if (auto st = CheckRbdImageName(req.TargetDiskPath, "备份目标镜像名"); !st) return st;
    if (auto st = disk::CheckCephPool(tools.disks, req.TargetDiskPath); !st) return st;
    if (auto st = disk::CheckNotGuestDisk(tools.disks, req.TargetDiskPath, true); !st) return st;
    auto there = RbdImageExists(tools.disks, req.TargetDiskPath);
    if (!there) return Fail(there.error());
    if (*there) return Failf("备份目标镜像已存在: {}", req.TargetDiskPath);
    return {};
}

// Why the operation ended, in the words of the block-copy loop.
Status endedText(const OpContext& ctx, const std::string& guest) {
    auto ended = ctx.Ended();
    if (!ended) return Fail("context ended");
    // A deadline keeps its Timeout kind for the caller, while a manual cancellation is a plain
    // error.
    if (ended->kind() == ErrorKind::Timeout) {
        log::Printf("[{}] 检测到：任务已达到硬超时", guest);
        return Fail("备份超时被取消", ErrorKind::Timeout);
    }
    log::Printf("[{}] 检测到：任务已被外部接口手动取消", guest);
    return Fail("备份手动被取消");
}

Status backupCeph(const BackupTools& tools, const OpContext& ctx, const model::DiskBackupReq& req,
                  FrozenGuest& frozen) {
    const disk::DiskTools& d = tools.disks;
    const std::string snap = BackupPointName(req.Disk.Path);
    const std::string& target = req.TargetDiskPath;
    if (auto r = disk::RunRbd(d, {"snap", "create", snap}, &ctx); !r)
        return Failf("创建快照失败: {}", r.error().text());
    log::Printf("[{}] 快照创建成功", req.VmName);
    // The snapshot has fixed the disk's contents, so the guest need not stay frozen while the
    // clone is flattened.
    frozen.Thaw();
    log::Printf("[{}] 快照已完成，提前解冻文件系统以恢复业务", req.VmName);

    // Clean-up runs even after a cancellation: never bound to the context.
    auto dropSnap = [&](bool unprotect) {
        if (unprotect)
            if (auto r = disk::RunRbd(d, {"snap", "unprotect", snap}); !r)
                log::Printf("清理警告: 取消快照保护失败: {}", r.error().text());
        // rbd refuses to remove a protected snapshot, hence unprotect first. Failures are only
        // logged, so that the caller still returns the error that led here.
        if (auto r = disk::RunRbd(d, {"snap", "rm", snap}); !r)
            log::Printf("清理警告: 删除快照失败: {}", r.error().text());
    };
    auto dropClone = [&] {
        auto there = RbdImageExists(d, target);
        // Skipped only when the image is known to be absent; if the query itself fails, removal is
        // still tried.
        if (there && !*there) return;
        if (auto r = disk::RunRbd(d, {"rm", target}); !r) log::Printf("清理警告: 删除克隆盘失败: {}", r.error().text());
    };

    if (auto r = disk::RunRbd(d, {"snap", "protect", snap}, &ctx); !r) {
        // Protection failed, so there is none to lift.
        dropSnap(false);
        return Failf("快照保护失败: {}", r.error().text());
    }
    if (auto r = disk::RunRbd(d, {"clone", snap, target}, &ctx); !r) {
        // The target did not exist before: whatever is there now is this
        // clone's (unless rbd refused because it came meanwhile).
        if (r.error().text().find("File exists") == std::string::npos) dropClone();
        dropSnap(true);
        return Failf("快照克隆失败: {}", r.error().text());
    }
    if (auto r = disk::RunRbd(d, {"flatten", target}, &ctx); !r) {
        log::Printf("[{}] 扁平化失败或被中断，开始回滚清理...", req.VmName);
        // The clone goes before the snapshot, because a snapshot cannot be unprotected while a
        // clone still depends on it.
        dropClone();
        dropSnap(true);
        return Failf("扁平化中止: {}", r.error().text());
    }
    log::Printf("[{}] 扁平化成功", req.VmName);
    // After the flatten the target no longer needs the snapshot. Both calls run without the
    // context, so a deadline reached now does not interrupt the tidying.
    if (auto r = disk::RunRbd(d, {"snap", "unprotect", snap}); !r) return Fail(r.error());
    if (auto r = disk::RunRbd(d, {"snap", "rm", snap}); !r) return Fail(r.error());
    return {};
}

// A running block copy of `dev` into the file `target`, ended (aborted,
// its file removed) unless Detach succeeds.
class BlockCopy {
public:
    BlockCopy(const BackupTools& tools, virDomainPtr dom, std::string dev, std::string target, std::string guest)
        : tools_(tools), dom_(dom), dev_(std::move(dev)), target_(std::move(target)), guest_(std::move(guest)) {}
    ~BlockCopy() { Abandon(); }
    BlockCopy(const BlockCopy&) = delete;
    BlockCopy& operator=(const BlockCopy&) = delete;

    Status Start() {
        auto xml = vmxml::GenerateLocalDiskXml(target_, dev_);
        if (!xml) return Fail(xml.error().wrap("BlockCopy start failed: "));
        virTypedParameterPtr params = nullptr;
        int n = 0, max = 0;
        // With a bandwidth of 0 the list stays empty and no limit is passed to libvirt.
        if (tools_.options.copyBandwidth > 0 &&
            virTypedParamsAddULLong(&params, &n, &max, VIR_DOMAIN_BLOCK_COPY_BANDWIDTH, tools_.options.copyBandwidth) <
                0)
            return Fail(libvirt::LastError().wrap("BlockCopy start failed: "));
        const int rc =
            virDomainBlockCopy(dom_, dev_.c_str(), xml->c_str(), params, n, VIR_DOMAIN_BLOCK_COPY_TRANSIENT_JOB);
        // The error is taken before the parameters are freed, since a later libvirt call may
        // replace the last error.
        Error err = rc < 0 ? libvirt::LastError() : Error("");
        virTypedParamsFree(params, n);
        if (rc < 0) return Fail(err.wrap("BlockCopy start failed: "));
        // Set only once libvirt has accepted the job; before that, Abandon has nothing to stop and
        // must not unlink the target.
        running_ = true;
        return {};
    }

    // The job's progress: false when the copy has reached the end.
    Result<bool> Copying() {
        virDomainBlockJobInfo info{};
        const int rc = virDomainGetBlockJobInfo(dom_, dev_.c_str(), &info, 0);
        if (rc < 0) return Fail(libvirt::LastError().wrap("获取任务信息失败: "));
        // Zero means that the disk has no job, although Detach has not ended it.
        if (rc == 0) return Fail("任务意外丢失");
        // An end of 0 means that the size is not known yet; without that test 0 of 0 would pass
        // for finished. With cur 50 and end 200 the log shows 25%.
        if (info.end != 0 && info.cur == info.end) return false;
        log::Printf("[{}] 进度: {}%", guest_, info.end == 0 ? 0 : info.cur * 100 / info.end);
        return true;
    }

    // Ends the job without pivoting: the target is an image of its own.
    Status Detach() {
        // If the abort fails, running_ stays true and the destructor stops the job and removes the
        // file.
        if (virDomainBlockJobAbort(dom_, dev_.c_str(), 0) < 0)
            return Fail(libvirt::LastError().wrap("断开同步链路失败: "));
        running_ = false;
        return {};
    }

    void Abandon() {
        if (!running_) return;
        // Cleared first, so the destructor does not repeat the clean-up after an explicit call.
        running_ = false;
        virDomainBlockJobAbort(dom_, dev_.c_str(), 0);
        log::Printf("[{}] 任务中止，开始清理 Local 目标磁盘文件...", guest_);
        // The file goes once QEMU no longer writes it.
        for (int i = 0; i < 50; ++i) {
            virDomainBlockJobInfo info{};
            if (virDomainGetBlockJobInfo(dom_, dev_.c_str(), &info, 0) <= 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::this_thread::sleep_for(tools_.options.abortWait);
        if (::unlink(target_.c_str()) != 0 && errno != ENOENT)
            log::Printf("清理 Local 磁盘失败 (可能是文件不存在或权限问题): {}", ErrnoText(errno));
    }

private:
    const BackupTools& tools_;
    virDomainPtr dom_;
    std::string dev_, target_, guest_;
    bool running_ = false;
};

Status backupLocal(const BackupTools& tools, const OpContext& ctx, virDomainPtr dom, const model::DiskBackupReq& req,
                   const std::string& dev, FrozenGuest& frozen) {
    // libvirt makes the file, not its directory.
    const std::string parent = std::filesystem::path(req.TargetDiskPath).parent_path().string();
    if (auto st = MakeDirs(parent, 0755); !st) return Fail(st.error().wrap("BlockCopy start failed: "));
    // Declared before the job starts, so the error return from Copying below also ends the job and
    // removes the file.
    BlockCopy copy(tools, dom, dev, req.TargetDiskPath, req.VmName);
    if (auto st = copy.Start(); !st) return st;
    frozen.Thaw();
    log::Printf("[{}] 已解冻文件系统", req.VmName);
    while (true) {
        // False means that the context ended during the wait. The copy is cleaned up before the
        // reason is reported.
        if (!SleepWithin(ctx, tools.options.pollInterval)) {
            copy.Abandon();
            return endedText(ctx, req.VmName);
        }
        auto copying = copy.Copying();
        if (!copying) return Fail(copying.error());
        if (!*copying) break;
    }
    return copy.Detach();
}

}  // namespace

std::string BackupPointName(const std::string& rbdName) { return rbdName + "@backup_point"; }

Status executeBackup(const BackupTools& tools, const OpContext& ctx, const model::DiskBackupReq& req) {
    auto g = libvirt::GetDomPtr(tools.hypervisor, req.VmName);
    if (!g) return Fail(g.error());
    virDomainPtr dom = g->dom.get();

    // Everything that can be refused is refused before the guest is touched.
    if (auto st = CheckStorageKind(req.Disk.StorageKind); !st) return st;
    auto dev = findDevice(dom, req);
    if (!dev) return Fail(dev.error());
    if (auto st = checkTarget(tools, req); !st) return st;

    // The checks may have taken a while; a task that has already ended should not queue for the
    // guest.
    if (auto ended = ctx.Ended()) return Fail(*ended);
    // Another backup of this guest may have it frozen: its turn first.
    auto hold = tools.freezes->Enter(req.VmName, ctx);
    if (!hold) return Fail(ctx.Ended().value_or(Error("context ended")));
    // The trim is best effort: its result is ignored and the backup goes on without it. An end
    // during the wait is caught by the check that follows.
    virDomainFSTrim(dom, nullptr, 0, 0);
    SleepWithin(ctx, tools.options.trimWait);
    log::Printf("[{}] 已FSTrim虚拟机", req.VmName);
    if (auto ended = ctx.Ended()) return Fail(*ended);

    // When the freeze fails, the local hold goes out of scope and frees the guest for the next
    // backup.
    if (virDomainFSFreeze(dom, nullptr, 0, 0) < 0) return Failf("FSFreeze error: {}", libvirt::LastError().text());
    // The hold moves into the frozen state, which ties the gate to the thaw instead of to the end
    // of the copy.
    FrozenGuest frozen(dom, std::move(*hold));
    if (req.Disk.StorageKind == model::kStorageCeph) return backupCeph(tools, ctx, req, frozen);
    return backupLocal(tools, ctx, dom, req, *dev, frozen);
}

}  // namespace vantrel::backup
