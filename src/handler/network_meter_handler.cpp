/*
 * Manages meters and the QoS flows that use them, each call finishing within the request. Meter
 * changes go straight to the network service, while QoS flow requests pass a direction check
 * first, so a wrong word is refused before the service is called.
 */
#include "handler/network_handler.h"
#include "model/meter.h"

namespace vantrel::handler {

namespace {

// The match is exact: "upload" passes, while "Upload" and an empty text are refused as Invalid.
Status checkDirection(const std::string& direction) {
    if (direction != "upload" && direction != "download")
        return Fail("Direction必须为upload或者download", ErrorKind::Invalid);
    return {};
}

}  // namespace

Outcome NetworkHandler::AddMeter(model::AddMeterRequest req) {
    if (auto st = networkSvc_.AddMeterConfig(req); !st) return Fail(st.error());
    return Done();
}

Outcome NetworkHandler::UpdateMeter(model::AddMeterRequest req) {
    if (auto st = networkSvc_.UpdateMeterConfig(req); !st) return Fail(st.error());
    return Done();
}

Outcome NetworkHandler::DeleteMeter(model::DeleteMeterRequest req) {
    if (auto st = networkSvc_.DeleteMeterConfig(req.MeterID); !st) return Fail(st.error());
    return Done();
}

Outcome NetworkHandler::ListMeters(const Request&) {
    auto all = networkSvc_.ListMeterConfigs();
    if (!all) return Fail(all.error());
    // Starting from an array makes an empty list answer as [] and not as null.
    model::Json info = model::Json::array();
    for (const auto& m : *all) info.push_back(model::MeterRecordJson(m));
    return model::Json{{"info", std::move(info)}};
}

Outcome NetworkHandler::AddQosFlow(model::AddQosFlowRequest req) {
    if (auto st = checkDirection(req.Direction); !st) return Fail(st.error());
    if (auto st = networkSvc_.AddVmQosFlow(req.DPID, req.MeterID, req.Direction, req.NetName, req.MacAddr); !st)
        return Fail(st.error());
    return Done();
}

Outcome NetworkHandler::DeleteQosFlow(model::DeleteQosFlowRequest req) {
    if (auto st = checkDirection(req.Direction); !st) return Fail(st.error());
    // Direction comes last here but before NetName in AddVmQosFlow, so the argument lists cannot
    // be copied from one call to the other.
    if (auto st = networkSvc_.DeleteVmQosFlow(req.DPID, req.NetName, req.MacAddr, req.Direction); !st)
        return Fail(st.error());
    return Done();
}

}  // namespace vantrel::handler
