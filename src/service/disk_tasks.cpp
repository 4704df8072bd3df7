// The batch data-disk tasks of GeneralService.

#include "core/log.h"
#include "service/general_service.h"
#include "utils/disk/ceph_disk.h"
#include "utils/disk/local_disk.h"

namespace vantrel::service {

struct GeneralService::DiskTaskKind {
    Status (*operation)(const model::DataDisk&);
    bool runningPhase;     // whether the record passes through RUNNING
    const char* doneLine;  // logged when every disk succeeded
};

namespace {

Status delLocal(const model::DataDisk& d) { return disk::DelLocalDisk(d.Path); }
Status delCeph(const model::DataDisk& d) { return disk::DelCephDisk(d.Path); }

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
            outcome = kind.operation(d);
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
    static const DiskTaskKind kind{&disk::CreateLocalDataDisk, true, "所有本地数据盘创建完成"};
    return startDiskTask(kind, std::move(disks));
}

Result<std::string> GeneralService::CreateCephDsiakTask(std::vector<model::DataDisk> disks) {
    static const DiskTaskKind kind{&disk::CreateCephDataDisk, true, "所有Ceph数据盘创建完成"};
    return startDiskTask(kind, std::move(disks));
}

Result<std::string> GeneralService::DelLocalDiskTask(std::vector<model::DataDisk> disks) {
    static const DiskTaskKind kind{&delLocal, true, "所有本地数据盘删除完成"};
    return startDiskTask(kind, std::move(disks));
}

Result<std::string> GeneralService::DelCephDataDiskTask(std::vector<model::DataDisk> disks) {
    // This task has no RUNNING phase: its record stays PENDING until it ends.
    static const DiskTaskKind kind{&delCeph, false, "所有Ceph数据盘删除完成"};
    return startDiskTask(kind, std::move(disks));
}

}  // namespace vantrel::service
