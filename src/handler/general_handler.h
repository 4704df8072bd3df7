#pragma once
// Handlers of the core routes: health check, log switch, task status, and
// the batch data-disk routes.

#include "handler/http_types.h"
#include "service/general_service.h"

namespace vantrel::handler {

class GeneralHandler {
public:
    explicit GeneralHandler(service::GeneralService& generalSvc) : generalSvc_(generalSvc) {}

    Reply HealthCheck(const Request& req);
    Reply ControlLogOutput(const Request& req);
    Reply CheckTaskStatus(const Request& req);

    // Batch data-disk routes (disk_handler.cpp): bind a DataDiskRequest,
    // start the task, reply {"taskid": <id>}.
    Reply CreateLocalDataDisk(const Request& req);
    Reply CreateCephDataDisk(const Request& req);
    Reply DelCephDataDisk(const Request& req);
    Reply DelLocalDataDisk(const Request& req);

private:
    service::GeneralService& generalSvc_;
};

}  // namespace vantrel::handler
