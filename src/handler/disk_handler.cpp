// The batch data-disk routes of GeneralHandler.

#include "handler/general_handler.h"

namespace vantrel::handler {

// The list is moved out of the by-value request, so req.DataDisks must not be read after this
// call.
Outcome GeneralHandler::CreateLocalDataDisk(model::DataDiskRequest req) {
    return TaskStarted(generalSvc_.CreateLocalDiskTask(std::move(req.DataDisks)));
}

Outcome GeneralHandler::CreateCephDataDisk(model::DataDiskRequest req) {
    return TaskStarted(generalSvc_.CreateCephDsiakTask(std::move(req.DataDisks)));
}

// Takes the same request type as the create routes, so the compiler would not notice a swapped
// service call.
Outcome GeneralHandler::DelCephDataDisk(model::DataDiskRequest req) {
    return TaskStarted(generalSvc_.DelCephDataDiskTask(std::move(req.DataDisks)));
}

Outcome GeneralHandler::DelLocalDataDisk(model::DataDiskRequest req) {
    return TaskStarted(generalSvc_.DelLocalDiskTask(std::move(req.DataDisks)));
}

}  // namespace vantrel::handler
