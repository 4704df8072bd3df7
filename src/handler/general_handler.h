#pragma once
// Handlers of the core routes: health check, log switch, task status, and
// the batch data-disk routes.

#include "handler/http_types.h"
#include "model/disk_requests.h"
#include "model/general_requests.h"
#include "service/general_service.h"

namespace vantrel::handler {

class GeneralHandler {
public:
    explicit GeneralHandler(service::GeneralService& generalSvc) : generalSvc_(generalSvc) {}

    // GET /GetNodeStatus: {"status": "up"}, the same bytes every time.
    Reply HealthCheck(const Request& req);
    // POST /SetLog (SetLogReq): {"info": "已暂停写入文件" | "正常记录"}.
    Outcome ControlLogOutput(model::SetLogReq req);
    // GET /TaskStatus/:task_id: {"task": <record>}.
    Outcome CheckTaskStatus(const Request& req);

    // Batch data-disk routes (disk_handler.cpp, DataDiskRequest): the task
    // started, {"taskid": <id>}.
    Outcome CreateLocalDataDisk(model::DataDiskRequest req);
    Outcome CreateCephDataDisk(model::DataDiskRequest req);
    Outcome DelCephDataDisk(model::DataDiskRequest req);
    Outcome DelLocalDataDisk(model::DataDiskRequest req);

private:
    service::GeneralService& generalSvc_;
};

}  // namespace vantrel::handler
