#include "handler/vm_handler.h"

#include "model/vm_requests.h"
#include "utils/libvirt/power.h"

namespace vantrel::handler {

namespace {
model::Json toJson(const model::VMInfo& vm) {
    model::Json j = model::Json::object();
    vm.AppendTo(j);
    return j;
}
}  // namespace

Reply VmHandler::GetVmInfo(const Request&) {
    auto list = vmService_.GetVmList();
    if (!list) return Bad(list.error().text());
    model::Json info = model::Json::array();
    for (const auto& vm : *list) info.push_back(toJson(vm));
    return Ok({{"info", std::move(info)}});
}

Reply VmHandler::GetVmDetail(const Request& req) {
    const std::string name = req.Query("vm_name");
    if (name.empty()) return Bad("缺少参数vm_name");
    auto vm = vmService_.GetVmDetail(name);
    if (!vm) return Bad(vm.error().text());
    return Ok({{"info", toJson(*vm)}});
}

Reply VmHandler::ActionVM(const Request& req) {
    Reply reply;
    auto body = BindBody<model::VmActionRequest>(req, reply);
    if (!body) return reply;
    if (!libvirt::IsPowerAction(body->Actions)) return Bad("不支持的操作类型");
    auto id = vmService_.AsyncVmAction(body->KvmNameList, body->Actions);
    if (!id) return Bad(id.error().text());
    return Ok({{"taskid", *id}});
}

}  // namespace vantrel::handler
