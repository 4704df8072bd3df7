// The batch data-disk routes of GeneralHandler.

#include "handler/general_handler.h"
#include "model/disk_requests.h"

namespace vantrel::handler {
namespace {

using StartFn = Result<std::string> (service::GeneralService::*)(std::vector<model::DataDisk>);

Reply startDiskTask(service::GeneralService& svc, StartFn start, const Request& req) {
    Reply reply;
    auto body = BindBody<model::DataDiskRequest>(req, reply);
    if (!body) return reply;
    auto id = (svc.*start)(std::move(body->DataDisks));
    if (!id) return Bad(id.error().text());
    return Ok({{"taskid", *id}});
}

}  // namespace

Reply GeneralHandler::CreateLocalDataDisk(const Request& req) {
    return startDiskTask(generalSvc_, &service::GeneralService::CreateLocalDiskTask, req);
}

Reply GeneralHandler::CreateCephDataDisk(const Request& req) {
    return startDiskTask(generalSvc_, &service::GeneralService::CreateCephDsiakTask, req);
}

Reply GeneralHandler::DelCephDataDisk(const Request& req) {
    return startDiskTask(generalSvc_, &service::GeneralService::DelCephDataDiskTask, req);
}

Reply GeneralHandler::DelLocalDataDisk(const Request& req) {
    return startDiskTask(generalSvc_, &service::GeneralService::DelLocalDiskTask, req);
}

}  // namespace vantrel::handler
