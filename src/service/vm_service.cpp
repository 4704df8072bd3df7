#include "service/vm_service.h"

#include <semaphore>
#include <thread>

#include "core/log.h"
#include "utils/libvirt/connection.h"
#include "utils/libvirt/power.h"

namespace vantrel::service {

VmService::VmService(GeneralService& general, Options options)
    : general_(general), options_(std::move(options)), workerChan_(options_.workerSlots > 0 ? options_.workerSlots : 1) {
    if (!options_.power) options_.power = libvirt::ChangeSingleVmState;
    if (options_.actionWorkers == 0) options_.actionWorkers = 1;
}

VmService::~VmService() { WaitIdle(); }

void VmService::WaitIdle() {
    std::unique_lock lock(bg_mutex_);
    bg_cv_.wait(lock, [&] { return bg_running_ == 0; });
}

void VmService::startBackground(std::function<void()> fn) {
    {
        std::lock_guard lock(bg_mutex_);
        ++bg_running_;
    }
    try {
        std::thread([this, fn = std::move(fn)] {
            fn();
            std::lock_guard lock(bg_mutex_);
            --bg_running_;
            bg_cv_.notify_all();
        }).detach();
    } catch (...) {
        // No thread: the count must not keep WaitIdle waiting forever.
        std::lock_guard lock(bg_mutex_);
        --bg_running_;
        bg_cv_.notify_all();
        throw;
    }
}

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
    auto guests = libvirt::ListGuestInventory();
    if (!guests) return Fail(guests.error());
    std::vector<model::VMInfo> out;
    out.reserve(guests->size());
    for (const auto& g : *guests) out.push_back(convertToModel(g));
    return out;
}

Result<model::VMInfo> VmService::GetVmDetail(const std::string& name) {
    auto inv = libvirt::GetGuestInventory(name);
    if (!inv) return Fail(inv.error());
    return convertToModel(*inv);
}

Result<std::string> VmService::AsyncVmAction(const std::vector<std::string>& names, const std::string& action) {
    auto id = NewTaskId();
    if (!id) return Fail(id.error());
    model::VmActionTask task(*id, model::kTaskPending, general_.Now());
    task.Action = action;
    task.KvmNameList = names;
    general_.SaveTask(task.TaskID, task);
    startBackground([this, task]() mutable { runVmAction(std::move(task)); });
    return *id;
}

void VmService::runVmAction(model::VmActionTask task) {
    task.Status = model::kTaskRunning;
    general_.SaveTask(task.TaskID, task);

    auto conn = libvirt::GetLibvirtConn();
    if (!conn) {
        task.Status = model::kTaskFailed;
        task.ErrorMsg = "获取 Libvirt 连接失败: " + conn.error().text();
        general_.SaveTask(task.TaskID, task);
        return;
    }

    std::counting_semaphore<> slots(static_cast<std::ptrdiff_t>(options_.actionWorkers));
    std::mutex errMutex;
    std::vector<std::thread> workers;
    workers.reserve(task.KvmNameList.size());
    for (const auto& name : task.KvmNameList) {
        slots.acquire();
        workers.emplace_back([&, name] {
            Status st = options_.power(*conn, name, task.Action);
            if (!st) {
                std::lock_guard lock(errMutex);
                task.ErrMap[name] = st.error().text();
            }
            slots.release();
        });
    }
    for (auto& w : workers) w.join();

    if (task.ErrMap.empty()) {
        task.Status = model::kTaskSuccess;
    } else {
        task.Status = model::kTaskFailed;
        task.ErrorMsg = fmt::format("执行完毕，但有 {} 台虚拟机操作失败，详情见 err_map", task.ErrMap.size());
    }
    general_.SaveTask(task.TaskID, task);
}

}  // namespace vantrel::service
