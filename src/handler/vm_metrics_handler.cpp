/*
 * Reports guest metrics, either for all guests in one object keyed by guest name or for a single
 * named guest.
 */
#include "handler/vm_handler.h"

namespace vantrel::handler {

Outcome VmHandler::GetAllMetrics(const Request&) {
    auto all = vmService_.GetAllVmMetrics();
    if (!all) return Fail(all.error());
    // Starting from an object makes an empty result answer {} and not null.
    model::Json info = model::Json::object();
    for (const auto& [name, m] : *all) info[name] = m.ToJson();
    return model::Json{{"info", std::move(info)}};
}

Outcome VmHandler::GetSingleMetric(const Request& req) {
    const std::string name = req.Query("kvm_name");
    if (name.empty()) return Fail("必须提供 kvm_name");
    auto m = vmService_.GetVmMetricsByName(name);
    if (!m) return Fail(m.error());
    return model::Json{{"info", m->ToJson()}};
}

}  // namespace vantrel::handler
