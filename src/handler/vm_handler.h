#pragma once
// Handlers of the VM routes: inventory, detail, power actions, creation,
// deletion, retention and live metrics.

#include "handler/http_types.h"
#include "model/meter_requests.h"
#include "model/retention_requests.h"
#include "model/vm_delete_requests.h"
#include "model/vm_disk_requests.h"
#include "model/migrate_requests.h"
#include "model/vm_requests.h"
#include "model/vm_settings_requests.h"
#include "service/vm_service.h"

namespace vantrel::handler {

class VmHandler {
public:
    explicit VmHandler(service::VmService& vmService) : vmService_(vmService) {}

    // GET /vm/VmInfo: {"info": [VMInfo...]}.
    Outcome GetVmInfo(const Request& req);
    // GET /vm/VmDetail?vm_name=: {"info": VMInfo}.
    Outcome GetVmDetail(const Request& req);
    // POST /vm/Actions: VmActionRequest -> {"taskid": id}.
    Outcome ActionVM(model::VmActionRequest req);
    // POST /vm/CreateVm: CreateVMRequest -> {"taskid": id}; a request the
    // checks refuse gets code 400 and no task (vm_create_handler.cpp).
    Outcome CreateVm(model::CreateVMRequest req);
    // PUT /vm/Retention: RetentionRequest -> {} (vm_retention_handler.cpp).
    Outcome HandleSetRetention(model::RetentionRequest req);
    // DELETE /vm/BatchDelVm: BatchDeleteVmReq -> {"taskid": id}
    // (vm_delete_handler.cpp); every binding failure has one fixed text,
    // kDeleteRefusal.
    Outcome DeleteVmHandler(model::BatchDeleteVmReq req);
    static constexpr const char* kDeleteRefusal = "必须提供 vm_names 列表，且不能为空";
    // GET /vm/GetAllMetrics: {"info": {guest: VmMetrics}} (vm_metrics_handler.cpp).
    Outcome GetAllMetrics(const Request& req);
    // GET /vm/GetSingelMetric?kvm_name=: {"info": VmMetrics}.
    Outcome GetSingleMetric(const Request& req);
    // POST /vm/SetLimit: SetInterfaceParameters -> {} (vm_limit_handler.cpp).
    Outcome SetLimit(model::SetInterfaceParameters req);

    // Guest devices and settings (vm_settings_handler.cpp): {} on success.
    Outcome ResizeVmConfig(model::ResizeVmRequest req);
    Outcome SetCpuRate(model::SetCpuRateReq req);
    // A preset other than the four: "boot_order参数非法只能为预设选项".
    Outcome ChangeBootOrder(model::UpdateBootOrderReq req);
    // A target other than "hdb"/"hdc": "target_dev参数不合法只能为hdb或hdc".
    Outcome ChangeIsoDevice(model::MountIsoReq req);
    // Disk hot-plug, I/O limits and resize (vm_disk_handler.cpp).
    Outcome AttachLocalDisk(model::AttachLocalDiskRequest req);
    Outcome DetachLocalDiskByName(model::DetachLocalDiskRequest req);
    Outcome AttachCephDisk(model::AttachRBDDiskReq req);
    Outcome DetachCephDiskByName(model::DetachCephDiskByName req);
    Outcome SetDiskRate(model::SetDiskRateReq req);
    // POST /vm/ResizeDisk -> {"taskid": id}.
    Outcome ExpandVmDisk(model::DiskResizeDiskReq req);
    // GET /vm/VncInfo and /vm/VncToken?vm_name= -> {"info": VncTokenResponse}
    // (vm_console_handler.cpp); no name: "必须提供 vm_name".
    Outcome GetVmVncInfo(const Request& req);
    Outcome GenerateVncToken(const Request& req);
    // POST /vm/MigrateVm -> {"taskid": id}; POST /vm/CancelMigrateVM?taskid=
    // -> {} (vm_migrate_handler.cpp).
    Outcome MigrateVm(model::MigrateVMRequest req);
    Outcome CancelMigrateVM(const Request& req);

private:
    service::VmService& vmService_;
};

}  // namespace vantrel::handler
