/*
 * Answers the health poll, switches log output and looks up task records by id, the last through
 * GeneralService.
 */
#include "handler/general_handler.h"

#include "utils/log_mode.h"

namespace vantrel::handler {

Reply GeneralHandler::HealthCheck(const Request&) {
    // The platform polls this route all the time: its bytes never change.
    static const std::string kUp = model::SuccessBody({{"status", "up"}});
    // The body is built once, on the first call, and copied into each reply.
    return Reply{200, kUp};
}

Outcome GeneralHandler::ControlLogOutput(model::SetLogReq req) {
    // An absent mute counts as false, so a request without it selects normal logging.
    const bool mute = req.mute.value_or(false);
    utils::SetLogOutputMode(mute);
    return model::Json{{"info", mute ? "已暂停写入文件" : "正常记录"}};
}

Outcome GeneralHandler::CheckTaskStatus(const Request& req) {
    const std::string id = req.Param("task_id");
    if (id.empty()) return Fail("任务ID不能为空");
    auto task = generalSvc_.GetTaskStatus(id);
    if (!task) return Fail("未找到该任务信息: " + id);
    return model::Json{{"task", (*task)->ToJson()}};
}

}  // namespace vantrel::handler
