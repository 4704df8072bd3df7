/*
 * Lists guests, shows one guest and starts power actions. An action word is parsed first and then
 * handed to the service with the whole list of guests in a single call.
 */
#include "handler/vm_handler.h"

#include "model/power_action.h"
#include "utils/libvirt/power.h"

namespace vantrel::handler {

namespace {
// AppendTo adds its fields to an object it is given, so an empty one is made first.
model::Json toJson(const model::VMInfo& vm) {
    model::Json j = model::Json::object();
    vm.AppendTo(j);
    return j;
}
}  // namespace

Outcome VmHandler::GetVmInfo(const Request&) {
    auto list = vmService_.GetVmList();
    if (!list) return Fail(list.error());
    model::Json info = model::Json::array();
    for (const auto& vm : *list) info.push_back(toJson(vm));
    return model::Json{{"info", std::move(info)}};
}

Outcome VmHandler::GetVmDetail(const Request& req) {
    const std::string name = req.Query("vm_name");
    if (name.empty()) return Fail("缺少参数vm_name");
    auto vm = vmService_.GetVmDetail(name);
    if (!vm) return Fail(vm.error());
    return model::Json{{"info", toJson(*vm)}};
}

Outcome VmHandler::ActionVM(model::VmActionRequest req) {
    auto action = model::ParsePowerAction(req.Actions);
    // An unknown word ends the request with this fixed text, before a task exists.
    if (!action) return Fail("不支持的操作类型");
    return TaskStarted(vmService_.AsyncVmAction(req.KvmNameList, *action));
}

}  // namespace vantrel::handler
