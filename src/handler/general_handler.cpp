#include "handler/general_handler.h"

#include "model/general_requests.h"
#include "utils/log_mode.h"

namespace vantrel::handler {

Reply GeneralHandler::HealthCheck(const Request&) {
    // The platform polls this route all the time: its bytes never change.
    static const std::string kUp = model::SuccessBody({{"status", "up"}});
    return Reply{200, kUp};
}

Reply GeneralHandler::ControlLogOutput(const Request& req) {
    Reply reply;
    auto body = BindBody<model::SetLogReq>(req, reply);
    if (!body) return reply;
    const bool mute = body->mute.value_or(false);
    utils::SetLogOutputMode(mute);
    return Ok({{"info", mute ? "已暂停写入文件" : "正常记录"}});
}

Reply GeneralHandler::CheckTaskStatus(const Request& req) {
    const std::string id = req.Param("task_id");
    if (id.empty()) return Bad("任务ID不能为空");
    auto task = generalSvc_.GetTaskStatus(id);
    if (!task) return Bad("未找到该任务信息: " + id);
    return Ok({{"task", (*task)->ToJson()}});
}

}  // namespace vantrel::handler
