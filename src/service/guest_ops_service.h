#pragma once
// Operations that change what runs inside an existing guest: the root
// password (live and in the seed), the reinstall of its disks and the
// rescue system.
//
// Each claims the guest (GuestClaims) for as long as it runs; a guest that
// another operation holds is refused at once (no task is made). The
// background operations record their task PENDING before the id is
// returned, so that an immediate poll finds it.

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/task_executor.h"
#include "model/guest_ops_requests.h"
#include "service/general_service.h"
#include "service/guest_claims.h"
#include "utils/disk/disk_tools.h"
#include "utils/libvirt/connection.h"
#include "utils/seed/cloud_init.h"

namespace vantrel::service {

class GuestOpsService {
public:
    struct Dependencies {
        libvirt::Hypervisor& hypervisor;  // the local hypervisor
        const seed::SeedBuilder& seeds;   // the guests' seeds
        GuestClaims& claims;              // one operation per guest
        GeneralService& general;          // task registry and executor
        const disk::DiskTools& disks;     // disk creators and their checks
        // How long a guest's agent has to answer a live password change.
        std::chrono::seconds agentTimeout = std::chrono::seconds(30);
        // Port of the monitors in an RBD rescue disk's element.
        std::string cephMonitorPort = "6789";
    };

    explicit GuestOpsService(Dependencies deps) : deps_(deps) {}
    ~GuestOpsService() { scope_.Wait(); }
    GuestOpsService(const GuestOpsService&) = delete;
    GuestOpsService& operator=(const GuestOpsService&) = delete;

    // The password is checked first (seed::CheckPassword): a refused one
    // changes neither the guest nor its seed. Then the guest is looked up
    // (the lookup's error unchanged); a running guest gets root's password
    // through its guest agent ("修改密码失败 (请检查虚拟机内是否安装并运行了
    // qemu-guest-agent): %v", the seed then unchanged); then the seed is
    // refreshed (SeedBuilder::ReSpawnPass, its error unchanged).
    Status ChangeVmPasswd(const model::ChangeVmPassReq& req);

    // The seed refresh (SeedBuilder::ReSpawnPass).
    Status ReSpawnPass(const std::string& name, const std::string& password);

    // Reinstall as a background task (TaskInfo); the id, or the refusal
    // (password, claimed guest, full queue) with no task.
    Result<std::string> AsyncReInstallSys(const model::ReInstallReq& req);

    // Checks first, with the guest untouched: the password; the guest
    // exists and has no snapshots; the system disk is the active source of
    // its vda and each data disk to format another of its disks, none used
    // by another guest; the template exists; CPU and memory within the
    // host's limits. Then: power-off; the system disk (and, with
    // is_format_data, the data disks) made anew under a temporary name and
    // put in place; CPU and memory set in the persistent definition; the
    // seed refreshed; boot. A CPU or memory setting the hypervisor refuses
    // is logged and, after the boot, fails the operation with its text.
    // The layers made for the guest below a replaced local disk (left by
    // deleted snapshots; disk::PlanGuestStorage) go once the new disk is in
    // place; what of them must stay is put into `kept` ("<path>: <why>").
    // A guest with snapshots is refused: its snapshots' layers and memory
    // images are built on the disks a reinstall replaces.
    Status ReinstallVMSystem(const model::ReInstallReq& req, std::vector<std::string>* kept = nullptr);

    // Rescue entry and exit as background tasks (TaskInfo).
    Result<std::string> AsyncRescueSystem(const model::RescueSystemReq& req);
    Result<std::string> AsyncExitRescueSystem(const model::RescueSystemReq& req);

    // Entry: checked first (the guest exists, has a disk, is not in rescue
    // mode, vdz is free, its os boot list is only "hd", the rescue disk is
    // no guest's disk or layer); then the rescue disk is made, the guest
    // powered off, redefined with the rescue disk as vdz boot 1 and vda
    // boot 2 (no os boot entry; console password kept), the seed refreshed
    // and the guest booted.
    Status RescueSystem(const std::string& name, const std::string& password, const model::SystemDisk& rescue);

    // Exit: only for a guest in rescue mode whose vdz is `rescue` (or, for a
    // local rescue disk, a snapshot overlay with `rescue` below it) and that
    // has no snapshot taken in rescue mode (one whose disks include vdz: it
    // would be left without its disk); the guest is powered off, redefined
    // without vdz (vda's boot order gone, os boot "hd" back), the seed
    // refreshed, the guest booted, and only then the rescue disk deleted
    // with the layers made for it (disk::PlanGuestStorage); what of them
    // must stay is put into `kept`.
    Status ExitRescueSystem(const std::string& name, const std::string& password, const model::SystemDisk& rescue,
                            std::vector<std::string>* kept = nullptr);

    // Blocks until no background operation of this service runs or waits.
    void WaitIdle() { scope_.Wait(); }

private:
    // Claims `guest`, records a PENDING TaskInfo and runs `work` on the
    // executor; `verb` names the operation in the log lines
    // ("❌ [任务 %s] 虚拟机 %s <verb>失败: %v", "✅ [任务 %s] 虚拟机 %s <verb>成功").
    // `work(kept)` may name what it kept: a SUCCESS then says it in
    // "error_msg".
    template <typename Work>
    Result<std::string> startTask(const std::string& guest, const std::string& verb, Work work);

    Dependencies deps_;
    TaskScope scope_;
};

}  // namespace vantrel::service
