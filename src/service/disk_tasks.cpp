// The batch data-disk tasks of GeneralService.

#include "core/log.h"
#include "service/general_service.h"
#include "utils/disk/ceph_disk.h"
#include "utils/disk/local_disk.h"

namespace vantrel::service {

struct GeneralService::DiskTaskKind {
    Status (*operation)(const disk::DiskTools&, const model::DataDisk&);
    bool runningPhase;     // whether the record passes through RUNNING
    const char* doneLine;  // logged when every disk succeeded
};

namespace {

Status delLocal(const disk::DiskTools& tools, const model::DataDisk& d) { return disk::DelLocalDisk(tools, d.Path); }
Status delCeph(const disk::DiskTools& tools, const model::DataDisk& d) { return disk::DelCephDisk(tools, d.Path); }

// What can be told from the request alone is refused before a task exists,
// so that no batch stops half done on it: sizes of disks to be made, local
// paths outside the storage roots. (Whether a file exists or is in use is
// the operation's check, when it runs.)
Status checkBatch(const disk::StorageRoots& roots, const std::vector<model::DataDisk>& disks, bool creating,
                  bool local) {
    for (size_t i = 0; i < disks.size(); ++i) {
        const auto& d = disks[i];
        if (creating)
            if (auto st = model::CheckDiskSizeGB(d.SizeGB, fmt::format("DataDisks[{}].SizeGB", i)); !st) return st;
        // Empty paths and paths with a space have refusals of their own.
        if (!local || d.Path.empty() || d.Path.find(' ') != std::string::npos) continue;
        if (auto r = roots.Resolve(d.Path, "磁盘路径"); !r) return Fail(r.error().text(), ErrorKind::Invalid);
    }
    return {};
}

}  // namespace

Result<std::string> GeneralService::startDiskTask(const DiskTaskKind& kind, std::vector<model::DataDisk> disks) {
    auto ticket = executor_.Reserve();
    if (!ticket) return Fail(ticket.error());
    auto id = NewTaskId();
    if (!id) return Fail(id.error());
    model::TaskInfo record(*id, model::kTaskPending, Now());
    SaveTask(*id, record);

    auto work = [this, kind, id = *id, record, disks = std::move(disks), hold = diskTasks_.Hold()]() mutable {
        if (kind.runningPhase) {
            record.Status = model::kTaskRunning;
            SaveTask(id, record);
        }
        Status outcome;
        for (const auto& d : disks) {
            log::Printf("处理磁盘: {}", d.Path);
            outcome = kind.operation(disks_, d);
            if (!outcome) break;
        }
        if (outcome) {
            record.Status = model::kTaskSuccess;
            record.ErrorMsg.clear();
            log::Write(kind.doneLine);
        } else {
            record.Status = model::kTaskFailed;
            record.ErrorMsg = outcome.error().text();
            log::Printf("磁盘任务 {} 失败: {}", id, record.ErrorMsg);
        }
        SaveTask(id, record);
    };
    executor_.Submit(std::move(*ticket), TaskExecutor::Job{std::move(work), FailOnThrow(record)});
    return *id;
}

Result<std::string> GeneralService::CreateLocalDiskTask(std::vector<model::DataDisk> disks) {
    if (auto st = checkBatch(disks_.Roots(), disks, true, true); !st) return Fail(st.error());
    static const DiskTaskKind kind{&disk::CreateLocalDataDisk, true, "所有本地数据盘创建完成"};
    return startDiskTask(kind, std::move(disks));
}

Result<std::string> GeneralService::CreateCephDsiakTask(std::vector<model::DataDisk> disks) {
    if (auto st = checkBatch(disks_.Roots(), disks, true, false); !st) return Fail(st.error());
    static const DiskTaskKind kind{&disk::CreateCephDataDisk, true, "所有Ceph数据盘创建完成"};
    return startDiskTask(kind, std::move(disks));
}

Result<std::string> GeneralService::DelLocalDiskTask(std::vector<model::DataDisk> disks) {
    if (auto st = checkBatch(disks_.Roots(), disks, false, true); !st) return Fail(st.error());
    static const DiskTaskKind kind{&delLocal, true, "所有本地数据盘删除完成"};
    return startDiskTask(kind, std::move(disks));
}

Result<std::string> GeneralService::DelCephDataDiskTask(std::vector<model::DataDisk> disks) {
    // This task has no RUNNING phase: its record stays PENDING until it ends.
    static const DiskTaskKind kind{&delCeph, false, "所有Ceph数据盘删除完成"};
    return startDiskTask(kind, std::move(disks));
}

}  // namespace vantrel::service
