/*
 * Builds the API's route table and takes requests through it. InitRouter creates the Engine and
 * calls one installer per service present; each installer stores a handler object in the Engine
 * and registers routes that capture a raw pointer to it, so the Engine must outlive every call to
 * a route. A request then passes Admit, which finds the route and runs its guard, and Run, which
 * calls the handler and turns an escaped exception into a 500. Dispatch joins the two for callers
 * that need no step between them.
 */
#include "router/router.h"

#include <exception>

#include "core/log.h"
#include "router/guard_reply.h"

namespace vantrel::router {

using handler::Reply;
using handler::Request;

namespace {

// Find does not tell an unknown path from a known path with the wrong method, so both get this
// reply and no 405 is sent.
Reply notFound() { return Reply{404, "404 page not found", "text/plain"}; }

// Adapts a handler method that already returns a Reply; Plain and Bound are for methods that
// return an Outcome. Only the pointer is captured, so h must stay alive as long as the route.
template <typename H>
HandlerFn bound(H* h, Reply (H::*fn)(const Request&)) {
    return [h, fn](const Request& r) { return (h->*fn)(r); };
}

void installGeneralRoutes(Engine& e, const RouteGroup& api, service::GeneralService& svc) {
    using H = handler::GeneralHandler;
    // The handler goes into the engine before any route is added, because the routes keep the raw
    // pointer taken from it on the next line.
    e.general = std::make_unique<H>(svc);
    auto* h = e.general.get();
    // Each general route carries the full guard. The health route and task
    // polls only read memory: they run on the I/O threads, so they answer
    // even while every pool worker is stuck.
    RouteGroup general = api.Group("", Guard::Full);
    // For "/api/v1/TaskStatus/42" the handler finds "42" in the request's path parameters under
    // "task_id". This is the one pattern with a parameter here, so it is matched by the scan and
    // the other routes by hash lookup.
    general.Plain("GET", "/TaskStatus/:task_id", h, &H::CheckTaskStatus, Exec::Inline);
    // HealthCheck builds its own Reply, hence the adapter. The guard is repeated because the
    // Handle overload that accepts an Exec value also requires one.
    general.Handle("GET", "/GetNodeStatus", Guard::Full, bound(h, &H::HealthCheck), Exec::Inline);
    general.Bound<model::SetLogReq>("POST", "/SetLog", h, &H::ControlLogOutput);
    // The four disk routes bind the same request type; the path and method alone decide which
    // operation runs.
    general.Bound<model::DataDiskRequest>("POST", "/CreateLocalDataDisk", h, &H::CreateLocalDataDisk);
    general.Bound<model::DataDiskRequest>("POST", "/CreateCephDataDisk", h, &H::CreateCephDataDisk);
    general.Bound<model::DataDiskRequest>("DELETE", "/DelCephDataDisk", h, &H::DelCephDataDisk);
    general.Bound<model::DataDiskRequest>("DELETE", "/DelLocalDataDisk", h, &H::DelLocalDataDisk);
}

// "/vm": the full guard on the whole group.
void installVmRoutes(Engine& e, const RouteGroup& api, service::VmService& svc) {
    using H = handler::VmHandler;
    // Running an installer twice on one engine would replace this handler while earlier routes
    // still point to the old one, so each runs once per engine.
    e.vm = std::make_unique<H>(svc);
    auto* h = e.vm.get();
    RouteGroup vm = api.Group("/vm", Guard::Full);
    vm.Plain("GET", "/VmInfo", h, &H::GetVmInfo);
    vm.Plain("GET", "/VmDetail", h, &H::GetVmDetail);
    vm.Bound<model::VmActionRequest>("POST", "/Actions", h, &H::ActionVM);
    vm.Bound<model::CreateVMRequest>("POST", "/CreateVm", h, &H::CreateVm);
    vm.Bound<model::RetentionRequest>("PUT", "/Retention", h, &H::HandleSetRetention);
    // The last argument replaces the binder's own messages: whatever is wrong with the body, the
    // caller gets this one text.
    vm.Bound<model::BatchDeleteVmReq>("DELETE", "/BatchDelVm", h, &H::DeleteVmHandler, H::kDeleteRefusal);
    vm.Plain("GET", "/GetAllMetrics", h, &H::GetAllMetrics);
    vm.Plain("GET", "/GetSingelMetric", h, &H::GetSingleMetric);
    vm.Bound<model::SetInterfaceParameters>("POST", "/SetLimit", h, &H::SetLimit);
    // Guest devices and settings, console tokens.
    vm.Bound<model::ResizeVmRequest>("POST", "/ResizeVmConfig", h, &H::ResizeVmConfig);
    vm.Bound<model::SetCpuRateReq>("POST", "/SetCpuRate", h, &H::SetCpuRate);
    vm.Bound<model::UpdateBootOrderReq>("POST", "/UpdateBootOrder", h, &H::ChangeBootOrder);
    vm.Bound<model::MountIsoReq>("POST", "/ChangeIsoDev", h, &H::ChangeIsoDevice);
    vm.Bound<model::AttachLocalDiskRequest>("POST", "/AddLocalDisk", h, &H::AttachLocalDisk);
    vm.Bound<model::DetachLocalDiskRequest>("POST", "/DetachLocalDisk", h, &H::DetachLocalDiskByName);
    vm.Bound<model::AttachRBDDiskReq>("POST", "/AddCephDisk", h, &H::AttachCephDisk);
    vm.Bound<model::DetachCephDiskByName>("POST", "/DetachCephDisk", h, &H::DetachCephDiskByName);
    vm.Bound<model::SetDiskRateReq>("POST", "/SetDiskRate", h, &H::SetDiskRate);
    vm.Bound<model::DiskResizeDiskReq>("POST", "/ResizeDisk", h, &H::ExpandVmDisk);
    vm.Bound<model::MigrateVMRequest>("POST", "/MigrateVm", h, &H::MigrateVm);
    // Although this is a POST, no body is bound; the handler gets the request itself and reads
    // what it needs from it.
    vm.Plain("POST", "/CancelMigrateVM", h, &H::CancelMigrateVM);
    vm.Plain("GET", "/VncInfo", h, &H::GetVmVncInfo);
    vm.Plain("GET", "/VncToken", h, &H::GenerateVncToken);
}

// Guest operations under "/vm": the full guard.
void installGuestOpsRoutes(Engine& e, const RouteGroup& api, service::GuestOpsService& svc) {
    using H = handler::GuestOpsHandler;
    e.guestOps = std::make_unique<H>(svc);
    auto* h = e.guestOps.get();
    // This group shares its prefix with the VM and backup routes. A path and method used by two of
    // them makes RouteTable::Add throw while the router is being built, not when a request
    // arrives.
    RouteGroup vm = api.Group("/vm", Guard::Full);
    vm.Bound<model::ChangeVmPassReq>("POST", "/ChangePass", h, &H::ChangeVmPasswd);
    vm.Bound<model::ReInstallReq>("POST", "/ReInstall", h, &H::ReInstallVm);
    vm.Bound<model::RescueSystemReq>("POST", "/RescueSys", h, &H::RescueSystem);
    vm.Bound<model::RescueSystemReq>("POST", "/ExitRescueSys", h, &H::ExitRescueSystem);
}

// "/vm/snapshot": the full guard.
void installSnapshotRoutes(Engine& e, const RouteGroup& api, service::SnapshotService& svc) {
    using H = handler::SnapshotHandler;
    e.snapshot = std::make_unique<H>(svc);
    auto* h = e.snapshot.get();
    // The prefix gives paths such as "/api/v1/vm/snapshot/list". They are matched whole, so the
    // "/vm" group has no influence on their guard.
    RouteGroup snap = api.Group("/vm/snapshot", Guard::Full);
    snap.Plain("POST", "/create", h, &H::CreateSnapshot);
    snap.Bound<model::DeleteSnapshotRequest>("DELETE", "/delete", h, &H::DeleteSnapshot);
    snap.Plain("GET", "/list", h, &H::ListSnapshots);
    snap.Bound<model::RollbackSnapshotRequest>("POST", "/rollback", h, &H::RollbackSnapshot);
}

// "/network": the peer's flow-import route takes the key-only guard; every
// other route sits in an unnamed sub-group with the full guard.
void installNetworkRoutes(Engine& e, const RouteGroup& api, service::NetworkService& svc, service::SGManager* sg) {
    using H = handler::NetworkHandler;
    e.network = std::make_unique<H>(svc);
    auto* h = e.network.get();
    RouteGroup network = api.Group("/network", Guard::KeyOnly);
    // A sub-group's guard replaces its parent's instead of adding to it. Both groups have the
    // prefix "/api/v1/network", and the object a route is registered on decides its guard, so a
    // new route belongs on guarded unless it is meant for key-only callers.
    RouteGroup guarded = network.Group("", Guard::Full);
    guarded.Bound<model::AddFlowRequest>("POST", "/flow/add", h, &H::AddVmFlow);
    guarded.Bound<model::DelFlowRequest>("POST", "/flow/del", h, &H::DelVmFlow);
    guarded.Bound<model::ConfigIpsReq>("POST", "/confignet", h, &H::ConfigVmNetwork);
    // Meters, QoS entries, NIC hot-add and hot-remove.
    guarded.Bound<model::AddMeterRequest>("POST", "/meter", h, &H::AddMeter);
    // The same path under POST, PUT, DELETE and GET is no duplicate, because the table is keyed by
    // method first.
    guarded.Bound<model::AddMeterRequest>("PUT", "/meter", h, &H::UpdateMeter);
    guarded.Bound<model::DeleteMeterRequest>("DELETE", "/meter", h, &H::DeleteMeter);
    guarded.Plain("GET", "/meter", h, &H::ListMeters);
    guarded.Bound<model::AddQosFlowRequest>("POST", "/qosflow/add", h, &H::AddQosFlow);
    guarded.Bound<model::DeleteQosFlowRequest>("DELETE", "/qosflow/del", h, &H::DeleteQosFlow);
    guarded.Bound<model::ConfigIpsReq>("POST", "/addnic", h, &H::AddNic);
    guarded.Bound<model::ConfigIpsReq>("DELETE", "/delnic", h, &H::RemoveNic);
    // Cut-off and restore; the import of a moved guest's flows, which the
    // peer agent posts, takes the key-only guard.
    guarded.Plain("POST", "/DisConnetNetwork", h, &H::DisconnectNetwork);
    guarded.Plain("POST", "/ReConnectNetwork", h, &H::ReconnectNetwork);
    network.Plain("POST", "/flowrecive", h, &H::ReceiveMigratedFlows);
    // Without a security-group manager these paths are not registered and answer 404, while the
    // rest of "/network" works. The manager is handed over before the routes that depend on it are
    // added.
    if (sg != nullptr) {
        h->SetSGManager(sg);
        guarded.Plain("GET", "/secgplist", h, &H::ListSecurityGroupsHandler);
        guarded.Bound<model::CreateSecGroupRequest>("POST", "/secgpcreate", h, &H::AddSecGroup);
        guarded.Plain("DELETE", "/secgpdelete", h, &H::DeleteSecGroup);
        guarded.Bound<model::ConfigSecGroupReq>("POST", "/secgpattach", h, &H::AttachSecGroup);
        guarded.Bound<model::ConfigSecGroupReq>("DELETE", "/secgpdetach", h, &H::DetachSecGroup);
        guarded.Bound<model::SecGroupRuleReq>("POST", "/secruleadd", h, &H::AddSecGroupRule);
        guarded.Bound<model::SecGroupRuleReq>("DELETE", "/secruledel", h, &H::RemoveSecGroupRule);
    }
}

// "/node": the full guard on the whole group.
void installNodeRoutes(Engine& e, const RouteGroup& api, service::NodeService& svc) {
    using H = handler::NodeHandler;
    e.node = std::make_unique<H>(svc);
    auto* h = e.node.get();
    RouteGroup node = api.Group("/node", Guard::Full);
    node.Bound<model::CreateOvsBridgeReq>("POST", "/addovsbr", h, &H::AddOvsBridge);
    node.Bound<model::DeleteBridgeRequest>("DELETE", "/delovsbr", h, &H::DeleteOvsBridge);
    node.Plain("GET", "/metrics", h, &H::GetNodeMetricsHandler);
    node.Plain("GET", "/nics", h, &H::GetNodeNICsHandler);
    node.Plain("GET", "/cephinfo", h, &H::GetCephInfo);
    node.Plain("GET", "/dirinfo", h, &H::GetLocalDiskUsageHandler);
    node.Bound<model::OtaUpgradeRequest>("POST", "/NodeUpgrade", h, &H::OtaUpgradeAgent);
}

// The image store, in the "/node" group with its full guard.
void installImageRoutes(Engine& e, const RouteGroup& api, service::ImageService& svc) {
    using H = handler::ImageHandler;
    e.image = std::make_unique<H>(svc);
    auto* h = e.image.get();
    // A second "/node" group, separate from the node service's: either service can be absent
    // without removing the other's routes.
    RouteGroup node = api.Group("/node", Guard::Full);
    node.Bound<model::DownloadImageReq>("POST", "/ImageDownload", h, &H::TriggerDownload);
    node.Bound<model::DeleteImageReq>("DELETE", "/ImageDelete", h, &H::DeleteImage);
    node.Plain("GET", "/ImageStatus", h, &H::CheckImageStatus);
}

// Disk backup and restore under "/vm": the full guard.
void installBackupRoutes(Engine& e, const RouteGroup& api, service::BackupService& svc) {
    using H = handler::BackupHandler;
    e.backup = std::make_unique<H>(svc);
    auto* h = e.backup.get();
    RouteGroup vm = api.Group("/vm", Guard::Full);
    vm.Bound<model::DiskBackupReq>("POST", "/DiskBackup", h, &H::DiskBackUP);
    // Both cancel routes take the plain request, while the routes that start or delete a backup
    // bind a typed body.
    vm.Plain("POST", "/CancelBackTask", h, &H::CancelBackTask);
    vm.Bound<model::DeleteBackupReq>("DELETE", "/DeleteDiskBackup", h, &H::DeleteDiskBackup);
    vm.Bound<model::RestoreBackupDiskReq>("POST", "/RestoreBcakup", h, &H::RestoreDiskBackup);
    vm.Plain("POST", "/CancelResBackTask", h, &H::CancelResBackTask);
}

}  // namespace

// Ends with either a route or a refusal set, never both. Only a refusal that comes from the
// guard's verdict sets guardRefused; a 404 or an exception in the check leaves it false.
Engine::Admission Engine::Admit(Request& req) const {
    Admission a;
    Match m = table_.Find(req.method, req.path);
    if (!m.route) {
        a.refusal = notFound();
        return a;
    }
    // Moved into the request before the guard runs, so a refused request has its path parameters
    // filled too.
    req.pathParams = std::move(m.params);
    if (m.route->guard != Guard::None) {
        try {
            const std::string* key = req.headers.Find("X-API-Key");
            auto outcome = m.route->guard == Guard::Full ? auth_.CheckFull(key, req.remoteAddr)
                                                         : auth_.CheckKeyOnly(key, req.remoteAddr);
            // An empty result means the guard let the caller pass, and control falls through to
            // the admission below.
            if (auto refusal = GuardRefusal(outcome)) {
                a.refusal = std::move(*refusal);
                a.guardRefused = true;
                return a;
            }
        } catch (const std::exception& ex) {
            log::WriteRequestLine(fmt::format("[Recovery] 校验 {} {} 时发生异常: {}", req.method, req.path, ex.what()));
            // A check that throws counts as not passed: the refusal is set and the route stays
            // null, so the handler cannot be reached.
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
    // Reached only after one of the catch blocks. The exception's text goes to the log and the
    // client gets an empty body.
    return Reply{500, "", "text/plain"};
}

Reply Engine::Dispatch(Request& req) const {
    Admission a = Admit(req);
    // The refusal must be tested first, since the route pointer is null whenever one is set.
    if (a.refusal) return std::move(*a.refusal);
    return Run(*a.route, req);
}

// Once an address is bound this turns false, so the answer can change between requests and should
// be asked for each one.
bool Engine::AdmitMayBlock() const { return !auth_.IsBound(); }

std::string Engine::PlatformAddress() const { return auth_.BoundAddress(); }

std::unique_ptr<Engine> InitRouter(auth::AuthManager& auth, const Services& services) {
    auto engine = std::make_unique<Engine>(auth);
    // The root group has no guard, so each installer must name one for its own group. Prefixes add
    // up: "/api/v1", "/vm" and "/VmInfo" give "/api/v1/vm/VmInfo".
    RouteGroup api = engine->table().Root().Group("/api/v1");
    if (services.vm) installVmRoutes(*engine, api, *services.vm);
    if (services.snapshot) installSnapshotRoutes(*engine, api, *services.snapshot);
    if (services.guestOps) installGuestOpsRoutes(*engine, api, *services.guestOps);
    if (services.general) installGeneralRoutes(*engine, api, *services.general);
    // The security-group manager travels with the network service; if that service is null, the
    // manager is ignored.
    if (services.network) installNetworkRoutes(*engine, api, *services.network, services.secgroup);
    if (services.node) installNodeRoutes(*engine, api, *services.node);
    if (services.image) installImageRoutes(*engine, api, *services.image);
    if (services.backup) installBackupRoutes(*engine, api, *services.backup);
    return engine;
}

}  // namespace vantrel::router
