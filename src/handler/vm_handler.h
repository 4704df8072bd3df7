#pragma once
// Handlers of the VM routes: inventory, detail and power actions.

#include "handler/http_types.h"
#include "service/vm_service.h"

namespace vantrel::handler {

class VmHandler {
public:
    explicit VmHandler(service::VmService& vmService) : vmService_(vmService) {}

    // GET /vm/VmInfo: {"info": [VMInfo...]}.
    Reply GetVmInfo(const Request& req);
    // GET /vm/VmDetail?vm_name=: {"info": VMInfo}.
    Reply GetVmDetail(const Request& req);
    // POST /vm/Actions: VmActionRequest -> {"taskid": id}.
    Reply ActionVM(const Request& req);
    // POST /vm/CreateVm: CreateVMRequest -> {"taskid": id}; a request the
    // checks refuse gets code 400 and no task (vm_create_handler.cpp).
    Reply CreateVm(const Request& req);
    // PUT /vm/Retention: RetentionRequest -> {} (vm_retention_handler.cpp).
    Reply HandleSetRetention(const Request& req);
    // DELETE /vm/BatchDelVm: BatchDeleteVmReq -> {"taskid": id}
    // (vm_delete_handler.cpp).
    Reply DeleteVmHandler(const Request& req);
    // GET /vm/GetAllMetrics: {"info": {guest: VmMetrics}} (vm_metrics_handler.cpp).
    Reply GetAllMetrics(const Request& req);
    // GET /vm/GetSingelMetric?kvm_name=: {"info": VmMetrics}.
    Reply GetSingleMetric(const Request& req);

private:
    service::VmService& vmService_;
};

}  // namespace vantrel::handler
