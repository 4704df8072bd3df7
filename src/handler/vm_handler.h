#pragma once
// Handlers of the VM routes: inventory, detail, power actions, creation,
// deletion, retention and live metrics.

#include "handler/http_types.h"
#include "model/meter_requests.h"
#include "model/retention_requests.h"
#include "model/vm_delete_requests.h"
#include "model/vm_requests.h"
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

private:
    service::VmService& vmService_;
};

}  // namespace vantrel::handler
