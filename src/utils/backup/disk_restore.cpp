/*
 * Replaces a guest's disk with a backup copy, either as a local file or as a Ceph RBD image.
 * executeRestoreBackup checks the request, powers the guest off, hands over to restoreLocal or
 * restoreCeph, and starts the guest once they succeed. Both first copy the backup to a temporary
 * name, so the original keeps its name and content until a complete copy exists. Two renames then
 * swap the disks, and the old one is deleted last.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <libvirt/libvirt.h>

#include "core/log.h"
#include "core/process.h"
#include "core/process_text.h"
#include "utils/backup/backup_checks.h"
#include "utils/backup/backup_ops.h"
#include "utils/disk/rbd_tool.h"
#include "utils/libvirt/error.h"
#include "utils/libvirt/handles.h"
#include "utils/libvirt/lookup.h"
#include "utils/libvirt/power.h"

namespace vantrel::backup {
namespace {

Status renameNoReplace(const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE makes the kernel refuse with EEXIST when the new name is taken. A plain
    // rename would silently overwrite that file, which could be the only copy of a disk.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return FailErrno(errno, "rename {} {}", from, to);
    return {};
}

// Sets the owner "user:group" (names or numbers) of a restored disk.
Status setOwner(const std::string& owner, const std::string& path) {
    // "qemu:disk" sets both ids, "qemu" or "qemu:" only the user, and ":disk" only the group.
    const auto colon = owner.find(':');
    const std::string user = owner.substr(0, colon);
    const std::string groupName = colon == std::string::npos ? std::string() : owner.substr(colon + 1);
    // lchown leaves an id of -1 unchanged, so an empty half of the owner keeps what the copy gave
    // the file.
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    if (!user.empty()) {
        if (const passwd* pw = ::getpwnam(user.c_str()))
            uid = pw->pw_uid;
        else
            return Failf("用户 {} 不存在", user);
    }
    if (!groupName.empty()) {
        if (const struct group* gr = ::getgrnam(groupName.c_str()))
            gid = gr->gr_gid;
        else
            return Failf("用户组 {} 不存在", groupName);
    }
    // lchown changes a symbolic link itself and does not follow it.
    if (::lchown(path.c_str(), uid, gid) != 0) return FailErrno(errno, "chown {}", path);
    return {};
}

// The copy program, killed when the operation ends.
Status copyFile(const BackupTools& tools, const OpContext& ctx, const std::string& from, const std::string& to) {
    const auto& p = tools.disks.Programs();
    ProcessOptions opts;
    opts.argv = {tools.options.copyProgram, from, to};
    // The tighter limit wins: with 60 s allowed per program and 20 s left in the operation, the
    // copy gets 20 s.
    opts.timeout = std::min<std::chrono::milliseconds>(p.timeout, ctx.Remaining());
    opts.stop = ctx.Stop();
    opts.outputLimit = p.outputLimit;
    auto r = RunProcess(opts);
    if (!r) return Fail(r.error());
    if (!r->ok()) {
        // A stopped copy is reported with the operation's own error kind if the operation has
        // ended. If only the program's time limit ran out, Ended() gives nothing and the general
        // failure text below is used.
        if (r->cancelled || r->timedOut)
            if (auto ended = ctx.Ended()) return Fail(ended->text() + ": " + ProgramMessage(*r), ended->kind());
        return Fail(ProcessFailureText(*r, p.timeout));
    }
    return {};
}

// Powers the guest off (hard) unless it is shut off, and waits until the
// hypervisor reports it so, within the operation.
Status powerOff(const BackupTools& tools, const OpContext& ctx, virDomainPtr dom, const std::string& guest) {
    int state = 0, reason = 0;
    if (virDomainGetState(dom, &state, &reason, 0) < 0) return Fail(libvirt::LastError().wrap("获取虚拟机状态失败: "));
    if (state != VIR_DOMAIN_SHUTOFF) {
        if (virDomainDestroy(dom) < 0) return Fail(libvirt::LastError());
        log::Printf("[{}] 虚拟机关机成功", guest);
    }
    // The destroy call's success is not taken as proof: the state is polled until it reads shut
    // off, because the disk must have no writer when copying starts. A guest that was already off
    // passes straight through.
    while (!libvirt::IsShutOff(dom)) {
        log::Printf("[{}] 正在检测虚拟机是否关机", guest);
        // SleepWithin returning false is taken to mean that the operation has ended, which is why
        // Ended() is dereferenced without a check.
        if (!SleepWithin(ctx, tools.options.stateInterval)) return Fail(*ctx.Ended());
    }
    log::Printf("[{}] 虚拟机已关机，可以开始拷贝磁盘", guest);
    return {};
}

// Until the first rename, a failure only has to remove the temporary file. After it, the target
// name is vacant and the old file has to be moved back.
Status restoreLocal(const BackupTools& tools, const OpContext& ctx, const model::RestoreBackupDiskReq& req) {
    const std::string& target = req.TargetDisk;
    const std::string old = OldName(target);
    const std::string temp = RestoringName(target);
    log::Printf("[{}] 开始恢复本地磁盘：{}", req.VmName, target);
    if (auto st = copyFile(tools, ctx, req.SourceBackupDisk.Path, temp); !st) {
        log::Printf("[{}] 拷贝恢复失败，原磁盘保持不变", req.VmName);
        // ENOENT is expected here, as the copy may have failed before it created the file.
        if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
            log::Printf("清理恢复临时文件 {} 失败: {}", temp, ErrnoText(errno));
        return Failf("文件拷贝失败: {}", st.error().text());
    }
    // The original must move away first, since the second rename refuses a target that still
    // exists.
    if (auto st = renameNoReplace(target, old); !st) {
        ::unlink(temp.c_str());
        return Failf("备份原磁盘文件失败: {}", st.error().text());
    }
    if (auto st = renameNoReplace(temp, target); !st) {
        // Puts the original back under its name. The error returned below is still that of the
        // failed swap, not of this step.
        if (auto back = renameNoReplace(old, target); back) log::Printf("成功将:{}回滚到:{}", old, target);
        ::unlink(temp.c_str());
        return Failf("替换磁盘文件失败: {}", st.error().text());
    }
    // A failure to set the owner is only logged; the restore goes on with the new disk in place.
    if (auto st = setOwner(tools.options.owner, target); !st)
        log::Printf("[{}] 设置磁盘 {} 的属主失败: {}", req.VmName, target, st.error().text());
    log::Printf("[{}] 本地磁盘恢复成功，旧文件已重命名为: {}", req.VmName, old);
    // The new disk is already in place here, but a failed delete still counts as a failed restore,
    // so the caller does not start the guest.
    if (::unlink(old.c_str()) != 0) return Failf("删除虚拟机的原有磁盘文件失败：{}", ErrnoText(errno));
    return {};
}

// Follows the same order as restoreLocal, with rbd commands in place of file calls.
Status restoreCeph(const BackupTools& tools, const OpContext& ctx, const model::RestoreBackupDiskReq& req) {
    const disk::DiskTools& d = tools.disks;
    const std::string& target = req.TargetDisk;
    const std::string old = OldName(target);
    const std::string temp = RestoringName(target);
    log::Printf("[{}] 开始恢复 Ceph 磁盘...", req.VmName);
    // Only this long copy is given the operation's context. The renames and removals run without
    // it, so an operation that ends midway does not cut off the swap or its undoing.
    if (auto r = disk::RunRbd(d, {"cp", req.SourceBackupDisk.Path, temp}, &ctx); !r) {
        log::Printf("[{}] Ceph 拷贝失败，原镜像保持不变", req.VmName);
        // Checked absent before: what is there now is this copy's.
        if (auto there = RbdImageExists(d, temp); !there || *there)
            if (auto rm = disk::RunRbd(d, {"rm", temp}); !rm)
                log::Printf("清理恢复临时镜像 {} 失败: {}", temp, rm.error().text());
        return Failf("RBD 拷贝失败: {}", r.error().text());
    }
    if (auto r = disk::RunRbd(d, {"mv", target, old}); !r) {
        disk::RunRbd(d, {"rm", temp});
        return Failf("重命名原镜像失败: {}", r.error().text());
    }
    if (auto r = disk::RunRbd(d, {"mv", temp, target}); !r) {
        // Undoes the first rename before removing the temporary image, so the original gets its
        // name back first.
        disk::RunRbd(d, {"mv", old, target});
        disk::RunRbd(d, {"rm", temp});
        return Failf("替换磁盘镜像失败: {}", r.error().text());
    }
    log::Printf("[{}] Ceph 磁盘恢复成功", req.VmName);
    if (auto r = disk::RunRbd(d, {"rm", old}); !r) return Failf("删除虚拟机原有磁盘失败: {}", r.error().text());
    return {};
}

}  // namespace

Status executeRestoreBackup(const BackupTools& tools, const OpContext& ctx, const model::RestoreBackupDiskReq& req) {
    auto g = libvirt::GetDomPtr(tools.hypervisor, req.VmName);
    if (!g) return Fail(g.error());
    virDomainPtr dom = g->dom.get();

    // Kind, paths and backup first: a refusal leaves the guest as it was.
    const std::string& kind = req.SourceBackupDisk.StorageKind;
    if (auto st = CheckStorageKind(kind); !st) return st;
    // The XML is read while the guest is still in its present state, and the checks below compare
    // the requested paths with it.
    char* raw = virDomainGetXMLDesc(dom, 0);
    if (!raw) return Fail(libvirt::LastError().wrap("获取 XML 失败: "));
    const std::string xml = libvirt::TakeText(raw);
    const bool ceph = kind == model::kStorageCeph;
    if (auto st = ceph ? CheckCephRestore(tools.disks, req.VmName, xml, req.SourceBackupDisk.Path, req.TargetDisk)
                       : CheckLocalRestore(tools.disks, req.VmName, xml, req.SourceBackupDisk.Path, req.TargetDisk);
        !st)
        return st;

    // A task that ended while it waited (the agent stopping) leaves the guest alone.
    if (auto ended = ctx.Ended()) return Fail(*ended);
    // Must come before the swap: a running guest keeps its old file open and would go on writing
    // to it after the rename.
    if (auto st = powerOff(tools, ctx, dom, req.VmName); !st) return st;
    if (auto st = ceph ? restoreCeph(tools, ctx, req) : restoreLocal(tools, ctx, req); !st) return st;

    log::Printf("[{}] 清理虚拟机原有磁盘文件成功", req.VmName);
    if (virDomainCreate(dom) < 0) return Fail(libvirt::LastError());
    log::Printf("[{}] 恢复备份成功，启动虚拟机", req.VmName);
    return {};
}

}  // namespace vantrel::backup
