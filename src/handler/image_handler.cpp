/*
 * Passes image store requests to the image service. A download is started in the background and
 * answered with a task id, while deletion and the presence check run inside the request and answer
 * with their own result.
 */
#include "handler/image_handler.h"

namespace vantrel::handler {

Outcome ImageHandler::TriggerDownload(model::DownloadImageReq req) {
    return TaskStarted(images_.DownloadImageAsync(req));
}

Outcome ImageHandler::DeleteImage(model::DeleteImageReq body, const Request& req) {
    const OpContext ctx = req.Context();
    if (auto st = images_.DeleteImage(body, &ctx); !st) return Fail(st.error());
    return Done();
}

Outcome ImageHandler::CheckImageStatus(const Request& req) {
    // The query binds like a body: each parameter given is a text field.
    bind::Json fields = bind::Json::object();
    // A parameter the query lacks stays out of the object, so the binding sees it as missing and
    // not as empty text.
    for (const char* key : {"image_name", "save_dir", "type"})
        if (req.HasQuery(key)) fields[key] = req.Query(key);
    auto check = bind::FromJsonValue<model::CheckImageReq>(fields);
    if (!check) return Fail(check.error());
    const OpContext ctx = req.Context();
    if (auto st = images_.CheckImageExist(*check, &ctx); !st) return Fail(st.error());
    return Done();
}

}  // namespace vantrel::handler
