#pragma once
// Handlers of the core routes: health check, log switch, task status.

#include "handler/http_types.h"
#include "service/general_service.h"

namespace vantrel::handler {

class GeneralHandler {
public:
    explicit GeneralHandler(service::GeneralService& generalSvc) : generalSvc_(generalSvc) {}

    Reply HealthCheck(const Request& req);
    Reply ControlLogOutput(const Request& req);
    Reply CheckTaskStatus(const Request& req);

private:
    service::GeneralService& generalSvc_;
};

}  // namespace vantrel::handler
