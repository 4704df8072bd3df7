#include "router/router.h"

#include <exception>

#include "core/log.h"
#include "router/guard_reply.h"

namespace vantrel::router {

using handler::Reply;
using handler::Request;

namespace {

Reply notFound() { return Reply{404, "404 page not found", "text/plain"}; }

template <typename H>
HandlerFn bound(H* h, Reply (H::*fn)(const Request&)) {
    return [h, fn](const Request& r) { return (h->*fn)(r); };
}

void installGeneralRoutes(Engine& e, const RouteGroup& api, service::GeneralService& svc) {
    e.general = std::make_unique<handler::GeneralHandler>(svc);
    auto* h = e.general.get();
    // Each general route carries its own full guard.
    // The health route and task polls only read memory: they run on the I/O
    // threads, so they answer even while every pool worker is stuck.
    api.Handle("GET", "/TaskStatus/:task_id", Guard::Full, bound(h, &handler::GeneralHandler::CheckTaskStatus),
               Exec::Inline);
    api.Handle("GET", "/GetNodeStatus", Guard::Full, bound(h, &handler::GeneralHandler::HealthCheck), Exec::Inline);
    api.Handle("POST", "/SetLog", Guard::Full, bound(h, &handler::GeneralHandler::ControlLogOutput));
    api.Handle("POST", "/CreateLocalDataDisk", Guard::Full, bound(h, &handler::GeneralHandler::CreateLocalDataDisk));
    api.Handle("POST", "/CreateCephDataDisk", Guard::Full, bound(h, &handler::GeneralHandler::CreateCephDataDisk));
    api.Handle("DELETE", "/DelCephDataDisk", Guard::Full, bound(h, &handler::GeneralHandler::DelCephDataDisk));
    api.Handle("DELETE", "/DelLocalDataDisk", Guard::Full, bound(h, &handler::GeneralHandler::DelLocalDataDisk));
}

// "/vm": the full guard on the whole group.
void installVmRoutes(Engine& e, const RouteGroup& api, service::VmService& svc) {
    e.vm = std::make_unique<handler::VmHandler>(svc);
    auto* h = e.vm.get();
    RouteGroup vm = api.Group("/vm", Guard::Full);
    vm.GET("/VmInfo", bound(h, &handler::VmHandler::GetVmInfo));
    vm.GET("/VmDetail", bound(h, &handler::VmHandler::GetVmDetail));
    vm.POST("/Actions", bound(h, &handler::VmHandler::ActionVM));
    vm.POST("/CreateVm", bound(h, &handler::VmHandler::CreateVm));
    vm.PUT("/Retention", bound(h, &handler::VmHandler::HandleSetRetention));
    vm.DELETE("/BatchDelVm", bound(h, &handler::VmHandler::DeleteVmHandler));
    vm.GET("/GetAllMetrics", bound(h, &handler::VmHandler::GetAllMetrics));
    vm.GET("/GetSingelMetric", bound(h, &handler::VmHandler::GetSingleMetric));
}

// "/network": the peer's flow-import route takes the key-only guard; every
// other route sits in an unnamed sub-group with the full guard.
void installNetworkRoutes(Engine& e, const RouteGroup& api, service::NetworkService& svc, service::SGManager* sg) {
    e.network = std::make_unique<handler::NetworkHandler>(svc);
    [[maybe_unused]] auto* h = e.network.get();
    RouteGroup network = api.Group("/network", Guard::KeyOnly);
    [[maybe_unused]] RouteGroup guarded = network.Group("", Guard::Full);
    guarded.POST("/flow/add", bound(h, &handler::NetworkHandler::AddVmFlow));
    guarded.POST("/flow/del", bound(h, &handler::NetworkHandler::DelVmFlow));
    guarded.POST("/confignet", bound(h, &handler::NetworkHandler::ConfigVmNetwork));
    if (sg != nullptr) {
        h->SetSGManager(sg);
        guarded.GET("/secgplist", bound(h, &handler::NetworkHandler::ListSecurityGroupsHandler));
        guarded.POST("/secgpcreate", bound(h, &handler::NetworkHandler::AddSecGroup));
        guarded.DELETE("/secgpdelete", bound(h, &handler::NetworkHandler::DeleteSecGroup));
        guarded.POST("/secgpattach", bound(h, &handler::NetworkHandler::AttachSecGroup));
        guarded.DELETE("/secgpdetach", bound(h, &handler::NetworkHandler::DetachSecGroup));
        guarded.POST("/secruleadd", bound(h, &handler::NetworkHandler::AddSecGroupRule));
        guarded.DELETE("/secruledel", bound(h, &handler::NetworkHandler::RemoveSecGroupRule));
    }
}

}  // namespace

Engine::Admission Engine::Admit(Request& req) const {
    Admission a;
    Match m = table_.Find(req.method, req.path);
    if (!m.route) {
        a.refusal = notFound();
        return a;
    }
    req.pathParams = std::move(m.params);
    if (m.route->guard != Guard::None) {
        try {
            const std::string* key = req.headers.Find("X-API-Key");
            auto outcome = m.route->guard == Guard::Full ? auth_.CheckFull(key, req.remoteAddr)
                                                         : auth_.CheckKeyOnly(key, req.remoteAddr);
            if (auto refusal = GuardRefusal(outcome)) {
                a.refusal = std::move(*refusal);
                return a;
            }
        } catch (const std::exception& ex) {
            log::WriteRequestLine(fmt::format("[Recovery] 校验 {} {} 时发生异常: {}", req.method, req.path, ex.what()));
            a.refusal = Reply{500, "", "text/plain"};
            return a;
        }
    }
    a.route = m.route;
    return a;
}

Reply Engine::Run(const Route& route, const Request& req) const {
    try {
        return route.handler(req);
    } catch (const std::exception& ex) {
        log::WriteRequestLine(fmt::format("[Recovery] 处理 {} {} 时发生异常: {}", req.method, req.path, ex.what()));
    } catch (...) {
        log::WriteRequestLine(fmt::format("[Recovery] 处理 {} {} 时发生未知异常", req.method, req.path));
    }
    return Reply{500, "", "text/plain"};
}

Reply Engine::Dispatch(Request& req) const {
    Admission a = Admit(req);
    if (a.refusal) return std::move(*a.refusal);
    return Run(*a.route, req);
}

bool Engine::AdmitMayBlock() const { return !auth_.IsBound(); }

std::unique_ptr<Engine> InitRouter(auth::AuthManager& auth, const Services& services) {
    auto engine = std::make_unique<Engine>(auth);
    RouteGroup api = engine->table().Root().Group("/api/v1");
    if (services.vm) installVmRoutes(*engine, api, *services.vm);
    if (services.general) installGeneralRoutes(*engine, api, *services.general);
    if (services.network) installNetworkRoutes(*engine, api, *services.network, services.secgroup);
    return engine;
}

}  // namespace vantrel::router
