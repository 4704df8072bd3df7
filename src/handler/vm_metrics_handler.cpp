#include "handler/vm_handler.h"

namespace vantrel::handler {

Reply VmHandler::GetAllMetrics(const Request&) {
    auto all = vmService_.GetAllVmMetrics();
    if (!all) return Bad(all.error().text());
    model::Json info = model::Json::object();
    for (const auto& [name, m] : *all) info[name] = m.ToJson();
    return Ok({{"info", std::move(info)}});
}

Reply VmHandler::GetSingleMetric(const Request& req) {
    const std::string name = req.Query("kvm_name");
    if (name.empty()) return Bad("必须提供 kvm_name");
    auto m = vmService_.GetVmMetricsByName(name);
    if (!m) return Bad(m.error().text());
    return Ok({{"info", m->ToJson()}});
}

}  // namespace vantrel::handler
