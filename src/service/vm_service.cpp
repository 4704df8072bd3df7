/*
 * Reads guest inventory straight from the hypervisor and runs power actions in the background.
 * AsyncVmAction saves a pending record and queues one job; runVmAction marks it running, opens the
 * connection, recruits helpers and then works the list itself. The workers share one ActionBatch
 * through a shared_ptr, and the last to leave actionWorker writes the final status. Jobs capture
 * the service pointer, so the batch also carries a hold on scope_, which the destructor waits on.
 */
#include "service/vm_service.h"

#include <atomic>
#include <optional>

#include "core/log.h"
#include "utils/libvirt/power.h"

namespace vantrel::service {

// workerChan_ reads options_.workerSlots after the move, which works only because options_ is
// declared before it in the class. A slot count of 0 becomes 1.
VmService::VmService(Dependencies deps, Options options)
    : general_(deps.general),
      hypervisor_(deps.hypervisor),
      layout_(deps.layout),
      disks_(deps.disks),
      seeds_(deps.seeds),
      network_(deps.network),
      influx_(deps.influx),
      options_(std::move(options)),
      workerChan_(options_.workerSlots > 0 ? options_.workerSlots : 1),
      console_(deps.console),
      claims_(deps.claims),
      peerShell_(deps.peerShell) {
    if (!options_.power)
        options_.power = [](const libvirt::Connection& conn, const std::string& name, model::PowerAction action) {
            return libvirt::ChangeSingleVmState(conn, name, action);
        };
    if (!options_.powerOff)
        options_.powerOff = [&hypervisor = hypervisor_](const std::string& name, std::chrono::milliseconds settle) {
            return libvirt::ShutDownVm(hypervisor, name, settle);
        };
    if (options_.actionWorkers == 0) options_.actionWorkers = 1;
}

// Waiting comes before any member is destroyed, since running jobs still use options_, general_
// and hypervisor_.
VmService::~VmService() { WaitIdle(); }

model::VMInfo VmService::convertToModel(const libvirt::GuestInventory& inv) {
    model::VMInfo vm;
    vm.Name = inv.info.Name;
    vm.Status = libvirt::StateName(inv.info.State);
    vm.Uuid = inv.info.UUID;
    vm.Cpu = inv.info.CPU;
    vm.Memory_mb = static_cast<int64_t>(inv.info.MemoryKB / 1024);
    for (const auto& d : inv.disks) vm.Disk_gb[d.FileName] = static_cast<int64_t>(d.CapacityGB);
    return vm;
}

Result<std::vector<model::VMInfo>> VmService::GetVmList() {
    auto guests = libvirt::ListGuestInventory(hypervisor_);
    if (!guests) return Fail(guests.error());
    std::vector<model::VMInfo> out;
    out.reserve(guests->size());
    for (const auto& g : *guests) out.push_back(convertToModel(g));
    return out;
}

Result<model::VMInfo> VmService::GetVmDetail(const std::string& name) {
    auto inv = libvirt::GetGuestInventory(hypervisor_, name);
    if (!inv) return Fail(inv.error());
    return convertToModel(*inv);
}

// One power batch: the record, the shared index its workers draw names
// from, and the count of workers still at it (the last one to finish saves
// the final record; nobody waits for anybody).
struct VmService::ActionBatch {
    model::VmActionTask task;
    model::PowerAction action;
    // Empty until runVmAction fills it, before any helper is submitted; workers dereference it
    // unchecked.
    std::optional<libvirt::Connection> conn;
    std::atomic<size_t> next{0};
    std::atomic<size_t> working{0};
    std::mutex errMutex;         // over task.ErrMap
    std::shared_ptr<void> hold;  // this service's scope
};

Result<std::string> VmService::AsyncVmAction(const std::vector<std::string>& names, model::PowerAction action) {
    // Reserving first means a refusal leaves no task record behind.
    auto ticket = general_.Executor().Reserve();
    if (!ticket) return Fail(ticket.error());
    auto id = NewTaskId();
    if (!id) return Fail(id.error());
    auto batch = std::make_shared<ActionBatch>();
    batch->task = model::VmActionTask(*id, model::kTaskPending, general_.Now());
    batch->action = action;
    batch->task.Action = model::PowerActionWord(action);
    batch->task.KvmNameList = names;
    batch->hold = scope_.Hold();
    // The pending record must be saved before Submit, or it could overwrite the running state the
    // job writes.
    general_.SaveTask(batch->task.TaskID, batch->task);
    general_.Executor().Submit(std::move(*ticket), TaskExecutor::Job{[this, batch] { runVmAction(batch); },
                                                                     general_.FailOnThrow(batch->task)});
    return *id;
}

void VmService::runVmAction(std::shared_ptr<ActionBatch> batch) {
    auto& task = batch->task;
    task.Status = model::kTaskRunning;
    general_.SaveTask(task.TaskID, task);

    auto conn = hypervisor_.GetLibvirtConn();
    if (!conn) {
        task.Status = model::kTaskFailed;
        task.ErrorMsg = "获取 Libvirt 连接失败: " + conn.error().text();
        general_.SaveTask(task.TaskID, task);
        return;
    }
    batch->conn = *conn;

    // This job is the first worker; helpers join it while the executor has
    // room. A helper that cannot be had only makes the batch slower.
    const size_t wanted = std::min(options_.actionWorkers, std::max<size_t>(task.KvmNameList.size(), 1));
    batch->working = 1;
    for (size_t i = 1; i < wanted; ++i) {
        // Counted before submission because a helper may finish before TrySubmit returns. This
        // job's own count of 1 keeps the total above zero throughout the loop.
        batch->working.fetch_add(1);
        auto helper = general_.Executor().TrySubmit(TaskExecutor::Job{[this, batch] { actionWorker(batch); }, {}});
        if (!helper) {
            batch->working.fetch_sub(1);
            break;
        }
    }
    actionWorker(batch);
}

void VmService::actionWorker(const std::shared_ptr<ActionBatch>& batch) {
    auto& task = batch->task;
    // Each fetch_add hands an index to one worker, and each worker stops on its first draw past
    // the end: 3 names and 2 workers leave next at 5.
    for (size_t i = batch->next.fetch_add(1); i < task.KvmNameList.size(); i = batch->next.fetch_add(1)) {
        const std::string& name = task.KvmNameList[i];
        Status st;
        // An escaping exception would skip the decrement below, and the final record would never
        // be saved.
        try {
            st = options_.power(*batch->conn, name, batch->action);
        } catch (const std::exception& ex) {
            st = Failf("操作时发生内部错误: {}", ex.what());
        } catch (...) {
            st = Fail("操作时发生未知内部错误");
        }
        if (!st) {
            std::lock_guard lock(batch->errMutex);
            // Keyed by name, so a name listed twice that fails twice counts once in the final
            // message.
            task.ErrMap[name] = st.error().text();
        }
    }
    // fetch_sub returns the previous count: three workers see 3, 2 and 1, and the one seeing 1
    // continues. Its default ordering makes the others' ErrMap writes visible, so the reads below
    // take no lock.
    if (batch->working.fetch_sub(1) != 1) return;

    // The last worker out: every other worker is done with the record.
    if (task.ErrMap.empty()) {
        task.Status = model::kTaskSuccess;
    } else {
        task.Status = model::kTaskFailed;
        task.ErrorMsg = fmt::format("执行完毕，但有 {} 台虚拟机操作失败，详情见 err_map", task.ErrMap.size());
    }
    general_.SaveTask(task.TaskID, task);
}

}  // namespace vantrel::service
