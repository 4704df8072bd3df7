#pragma once
// VmService: the VM workflows and their process-wide state.
//
// Inventory and detail read the hypervisor directly (the agent keeps no
// inventory of its own). Power actions run as one background task per
// request that works on at most five guests at a time and records each
// guest's failure in the task's error map.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/fifo_semaphore.h"
#include "core/op_context.h"
#include "core/task_executor.h"
#include "core/periodic_task.h"
#include "model/meter_requests.h"
#include "model/migrate_requests.h"
#include "model/records.h"
#include "model/power_action.h"
#include "model/task.h"
#include "model/vm_disk_requests.h"
#include "model/vm_requests.h"
#include "model/vm_settings_requests.h"
#include "model/vnc_token.h"
#include "service/cancel_registry.h"
#include "service/creation_claims.h"
#include "service/general_service.h"
#include "service/guest_claims.h"
#include "service/influx_service.h"
#include "service/vm_metrics.h"
#include "utils/console/websockify_manager.h"
#include "utils/disk/disk_tools.h"
#include "utils/guest/guest_layout.h"
#include "utils/libvirt/connection.h"
#include "utils/libvirt/handles.h"
#include "utils/libvirt/lookup.h"
#include "utils/peer/peer_address.h"
#include "utils/peer/peer_shell.h"
#include "utils/seed/cloud_init.h"
#include "utils/vmxml/domain_xml.h"

namespace vantrel::service {

class NetworkService;
struct MigrationPlan;

// Moving guests to a peer host: limits and the peer agent's port.
struct MigrationOptions {
    std::chrono::milliseconds deadline = std::chrono::seconds(2700);     // the whole task
    std::chrono::milliseconds abortWait = std::chrono::seconds(10);      // for the worker after an abort
    std::chrono::milliseconds shutdownWait = std::chrono::seconds(30);   // cold: the guest's shutdown
    std::chrono::milliseconds shutdownPoll = std::chrono::seconds(3);    // cold: between state readings
    std::chrono::milliseconds confirmWait = std::chrono::seconds(10);    // for the peer to show the guest running
    uint16_t peerAgentPort = 2233;                                       // the peer agent's API
    std::chrono::milliseconds peerApiTimeout = std::chrono::seconds(10);  // one call to it
    std::string influxToken;                                             // the peer's time-series store
};

class VmService {
public:
    // One power action on one guest; the default is
    // libvirt::ChangeSingleVmState.
    using PowerFn =
        std::function<Status(const libvirt::Connection&, const std::string& name, model::PowerAction action)>;

    // The long-lived objects the workflows use; each must outlive the
    // service.
    struct Dependencies {
        GeneralService& general;           // task registry and background executor
        libvirt::Hypervisor& hypervisor;   // the local hypervisor
        const guest::GuestLayout& layout;  // guests' own directories and names
        const disk::DiskTools& disks;      // disk programs, storage roots, guests' disks
        const seed::SeedBuilder& seeds;    // cloud-init seeds of new guests
        NetworkService& network;           // guest flows
        InfluxStore& influx;               // the time-series store
        // The console proxy and its tokens; none: the token routes fail.
        console::WebsockifyManager* console = nullptr;
        // One operation per guest (migration claims its guest); none: not checked.
        GuestClaims* claims = nullptr;
        // Commands and file copies on peer hosts; none: migration is refused.
        const peer::PeerShell* peerShell = nullptr;
    };

    struct Options {
        vmxml::DomainOptions domain{};  // host-specific parts of new domain documents
        PowerFn power{};                // empty: libvirt::ChangeSingleVmState
        size_t actionWorkers = 5;       // power operations in flight per batch
        std::chrono::milliseconds metricsPeriod = std::chrono::seconds(600);  // both guest collectors
        size_t workerSlots = 10;  // creations, disk resizes and migrations at work at once
        // Deletion: directories of shared files (images, ISOs); a deleted
        // guest's directory clean-up never removes one of them, the guest
        // root (the layout's) or any directory above them.
        std::vector<std::string> sharedDirs{};
        std::chrono::milliseconds powerOffSettle = std::chrono::seconds(2);  // after the forced power-off
        // The forced power-off of a deletion; empty: libvirt::ShutDownVm.
        std::function<Result<libvirt::DomainRef>(const std::string&, std::chrono::milliseconds)> powerOff{};
        size_t maxAddresses = 4096;  // addresses one network configuration may expand to
        // Guest devices: how long a live disk detach waits for the guest to
        // let the device go; the deadline of one disk resize.
        std::chrono::milliseconds detachWait = std::chrono::seconds(30);
        std::chrono::milliseconds resizeDeadline = std::chrono::minutes(30);
        // Migration: its limits.
        MigrationOptions migration{};
    };

    VmService(Dependencies deps, Options options);
    // Waits for the background tasks this service started.
    ~VmService();
    VmService(const VmService&) = delete;
    VmService& operator=(const VmService&) = delete;

    // Every defined guest; guests that vanish while being read are left out.
    Result<std::vector<model::VMInfo>> GetVmList();
    // One guest. Missing guest: "找不到指定的虚拟机: <name>".
    Result<model::VMInfo> GetVmDetail(const std::string& name);
    // The summary of one guest's inventory: state name, memory in MiB
    // (rounded down), disk file name -> capacity in GiB (a later disk with
    // the same file name replaces an earlier one).
    static model::VMInfo convertToModel(const libvirt::GuestInventory& inv);

    // Registers a VmActionTask as PENDING, starts the batch in the
    // background and returns the task id. The batch works the list with at most
    // `actionWorkers` jobs over a shared index, however long the list.
    Result<std::string> AsyncVmAction(const std::vector<std::string>& names, model::PowerAction action);

    // The time-series store (InfluxStore, vm_service_influx.cpp): buckets
    // at start-up, retention, a guest's history deleted or copied to a peer.
    Status InitBucket();
    Status SetRetention(const std::string& bucketName, uint64_t days);
    void ClearInfluxDbData(const std::string& vmName);
    Status SyncInfluxVMDataV2(const std::string& vmName, const std::string& peerIp, const std::string& token);

    // Guest creation (vm_create.cpp). Refuses, before any task exists, a
    // request whose guest name is unusable as a directory name, that the
    // hypervisor already knows (or that cannot be checked), that another
    // creation in flight is making, whose local disk paths or template lie
    // outside the storage roots, or whose local disk paths exist, repeat or
    // are claimed by another creation in flight. Otherwise registers a
    // CreateVMTask as PENDING, expands the IP ranges (a failure ends the task
    // FAILED without error text and starts nothing), starts the workflow in
    // the background and returns the task id. The workflow waits for a slot
    // of WorkerChan, then: domain document, system disk, data disks, seed,
    // document file (0600), definition and boot, guest flows; the first
    // failing step ends the task FAILED with its text, nothing is undone.
    Result<std::string> CreateVirtualMachine(model::CreateVMRequest req);

    // Guest deletion (vm_delete.cpp). Registers a DeleteVMTask as PENDING
    // with "VMName" and returns its id; in the background the deletion waits
    // for a slot of DeleteSem (10, in arrival order), runs
    // executeDeleteVmCompletely and ends SUCCESS (naming what it kept in
    // "error_msg"), or FAILED with the reason in "ErrorMsg" (also when the
    // deletion throws).
    Result<std::string> SubmitDeleteTasks(const std::string& vmName, const std::vector<uint64_t>& dpids);
    // The deletion itself, in order: forced power-off (a guest still running
    // afterwards ends the deletion before anything is removed), the plan of
    // what the guest owns (disk::PlanGuestStorage: every local file it
    // names, the layers made for it below them, its snapshots' memory
    // images, its RBD images; a file it names that is outside the storage
    // roots, not a regular file or used by another guest, or an image
    // another guest uses or someone has open, ends the deletion before
    // anything is removed), the guest's flows on each listed switch
    // (failures logged; only for a name that is its number's own name, see
    // libvirt::OwnKvmId), seed ISO, local disk files with their layers, Ceph
    // images with their snapshots, memory images, the definition (with
    // managed save, snapshot metadata and NVRAM), the guest's own
    // directories (failures logged), its time-series points. What the plan
    // keeps (a layer another guest reads, an image with clones, ...) stays;
    // each is put into `kept` ("<path>: <why>"), with the guest's own
    // directories that stayed. A guest that does not exist still loses the
    // flows of its number. Stops at the first failing step on the guest
    // itself; nothing done is undone.
    Status executeDeleteVmCompletely(const std::vector<uint64_t>& dpids, const std::string& vmName,
                                     std::vector<std::string>* kept = nullptr);
    FifoSemaphore& DeleteSem() { return deleteSem_; }

    // The work slots shared by creation, disk resize and migration, handed
    // out in arrival order; hold the permit for the whole operation.
    FifoSemaphore& WorkerChan() { return workerChan_; }

    // Guest metrics (vm_metrics_service.cpp). The collectors run one cycle
    // at once and then one per period, writing vm_performance and
    // vm_network_traffic points to the VM bucket; Stop lets no further
    // cycle start. A cycle's errors are logged.
    void StartMetricsDaemon();
    void StartNetworkTrafficDaemon();
    void Stop();
    void executeMetricsCollectTask();
    void executeNetworkCollectTasks();
    // Live figures of every running guest / of one ("虚拟机 [%s] 未运行或无实时指标").
    Result<std::map<std::string, model::VmMetrics>> GetAllVmMetrics();
    Result<model::VmMetrics> GetVmMetricsByName(const std::string& name);

    // libvirt shaping of the guest NIC with MAC `req.Mac` (vm_bandwidth.cpp):
    // upload and download in Mbit/s, set on the running guest and its
    // persistent definition (the definition only when it is shut off).
    // A rate whose kilobytes per second do not fit libvirt's 32-bit fields is
    // refused before anything changes. Failure of the call:
    // "调用 Libvirt API 设置限速失败: <cause>".
    Status SetVmNetworkBandwidth(const model::SetInterfaceParameters& req);

    const vmxml::DomainOptions& DomainOptions() const { return options_.domain; }
    GeneralService& Tasks() { return general_; }
    // The previous sample of each guest, shared by the collectors and the
    // live routes.
    MonitorCache& Monitor() { return monitor_; }

    // Guest devices and settings (vm_settings.cpp): CPU count and memory
    // (the guest is forced off and booted again; every check that changes
    // nothing runs before the power-off), the CPU cap, the boot order and
    // ISO media (an absolute path of an existing regular file inside the
    // storage roots).
    Status ResizeVmConfig(const model::ResizeVmRequest& req);
    Status SetCpuRate(const std::string& name, uint64_t limitPer, uint64_t cpuCores);
    Status UpdateVmBootOrder(const std::string& name, const std::string& preset);
    Status MountIsoMedia(const model::MountIsoReq& req);

    // Disk hot-plug and I/O limits (vm_disk_hotplug.cpp). A file or image a
    // defined guest already uses (as a disk or a backing file) is refused
    // before libvirt is asked; a local file must be a regular file inside
    // the storage roots.
    Status AttachLocalDataDisk(const model::AttachLocalDiskRequest& req);
    Status DetachLocalDiskByName(const model::DetachLocalDiskRequest& req);
    Status AttachCephDataDisk(const model::AttachRBDDiskReq& req);
    Status DetachCephDisk(const model::DetachCephDiskByName& req);
    Status SetDiskRate(const model::SetDiskRateReq& req);

    // Disk resize (vm_disk_resize.cpp): the checks run at once (a refusal
    // starts no task); then a task waits for a WorkerChan slot and grows
    // the disk within resizeDeadline, cancellable through CancelHandles().
    Result<std::string> ExpandVmDisk(model::DiskResizeDiskReq req);

    // Migration to a peer host (vm_migrate.cpp). Checked at once (the
    // request's rules, the guest's claim: a guest already moving is
    // refused); a task then waits for a WorkerChan slot and runs
    // executeMigrationRoutine within the migration deadline. A cancel
    // reaches it from the moment it runs until its worker moved the guest;
    // after that it is refused.
    Result<std::string> MigrateVM(model::MigrateVMRequest req);
    // Not found: "找不到运行中的任务 [<id>]，它可能已结束或不存在".
    Status CancelMigrationTask(const std::string& taskId);

    // The cancel handles of running resizes and migrations, by task id.
    CancelRegistry& CancelHandles() { return cancels_; }

    // Console tokens (vm_console.cpp). Failures: "获取 libvirt 连接失败: %v",
    // GetVmVncPort's, "生成 token 失败: %v".
    Result<model::VncTokenResponse> GenerateVncToken(const std::string& name);
    console::WebsockifyManager* GetWebsockifyManager() { return console_; }

    // Blocks until no background task of this service runs or waits.
    void WaitIdle() { scope_.Wait(); }

private:
    struct MigrationRun;
    Status executeMigrationRoutine(const OpContext& ctx, const model::MigrateVMRequest& req,
                                   const std::shared_ptr<MigrationRun>& run, TaskExecutor::Ticket workerTicket);
    Status coldMove(const OpContext& ctx, virDomainPtr dom, virConnectPtr peer, const std::string& peerXml,
                    const MigrationPlan& plan, const model::MigrateVMRequest& req);
    Status finishOnSource(const model::MigrateVMRequest& req, const peer::PeerAddress& addr, virConnectPtr peer,
                          const std::string& uuid, const MigrationPlan& plan, const std::string& guestDir,
                          int64_t kvmId, const std::vector<model::FlowRecord>& records, bool hot,
                          const std::shared_ptr<MigrationRun>& run);

    struct ActionBatch;
    void runVmAction(std::shared_ptr<ActionBatch> batch);
    void actionWorker(const std::shared_ptr<ActionBatch>& batch);
    void runCreateVm(model::CreateVMTask task, model::CreateVMRequest req, CreationClaims::Claim claim,
                     FifoSemaphore::Permit permit, std::chrono::steady_clock::time_point accepted);
    void runDeleteVm(model::DeleteVMTask task, std::vector<uint64_t> dpids, FifoSemaphore::Permit permit);

    GeneralService& general_;
    libvirt::Hypervisor& hypervisor_;
    const guest::GuestLayout& layout_;
    const disk::DiskTools& disks_;
    const seed::SeedBuilder& seeds_;
    NetworkService& network_;
    InfluxStore& influx_;
    Options options_;
    FifoSemaphore workerChan_;
    CreationClaims creationClaims_;
    FifoSemaphore deleteSem_{10};
    console::WebsockifyManager* console_;
    GuestClaims* claims_;
    const peer::PeerShell* peerShell_;
    CancelRegistry cancels_;

    // This service's jobs on the executor (queued, gated or running): the
    // destructor waits for them.
    TaskScope scope_;

    // Guest collectors; last, so that they stop before the rest goes.
    std::shared_ptr<influx::BatchWriter> vmWriter();
    MonitorCache monitor_;
    std::mutex metricsMutex_;
    std::shared_ptr<influx::BatchWriter> vmWriter_;
    std::unique_ptr<PeriodicTask> metricsTicker_;
    std::unique_ptr<PeriodicTask> networkTrafficTicker_;
};

}  // namespace vantrel::service
