// vantrel-server: the host agent. Start-up order, serving, shutdown.

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/log.h"
#include "core/settings.h"
#include "core/shutdown_gate.h"
#include "router/http_server.h"
#include "router/router.h"
#include "service/general_service.h"
#include "service/influx_service.h"
#include "service/network_service.h"
#include "service/node_service.h"
#include "service/sg_manager.h"
#include "service/vm_service.h"
#include "utils/auth/auth_manager.h"
#include "utils/db/init.h"
#include "utils/disk/disk_tools.h"
#include "utils/disk/guest_dir.h"
#include "utils/disk/hypervisor_disks.h"
#include "utils/disk/storage_roots.h"
#include "utils/guest/guest_layout.h"
#include "utils/libvirt/connection.h"
#include "utils/metrics/host_stats.h"
#include "utils/network/ovs_tools.h"
#include "utils/network/ryu_client.h"
#include "utils/seed/cloud_init.h"

using namespace vantrel;

namespace {

[[noreturn]] void fatal(const std::string& line) {
    log::Write(line);
    log::Flush();
    std::_Exit(1);
}

// What guest deletion never removes (nor anything above): the shared
// directories and those of the agent's own files.
std::vector<std::string> deletionProtectedDirs(const Settings& s) {
    auto dirs = disk::SplitPathList(s.vm_shared_dirs);
    for (const auto& file : {s.credential_file, s.database_file})
        dirs.push_back(std::filesystem::path(file).parent_path().string());
    return dirs;
}

}  // namespace

int main() {
    // Signals are taken synchronously by the main thread; block them before
    // any thread starts so that every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const std::string settingsPath = SettingsPath();
    auto settings = LoadSettings(settingsPath);
    if (!settings) fatal("读取配置文件失败: " + settings.error().text());

    // Start-up order: database; security groups; credential file; task
    // registry and the other services; time-series buckets; routes; base
    // pipelines of both switches; collectors; console proxy; serving.
    auto db = db::InitDB(settings->database_file);
    if (!db) fatal(db.error().text());

    auto sgMgr = service::InitSGManager(*db, {.trace = settings->secgroup_trace});
    if (!sgMgr) fatal("初始化安全组失败: " + sgMgr.error().text());

    auto auth = auth::InitAuthManager(settings->credential_file);
    if (!auth) fatal(auth.error().text());

    // The long-lived objects the services share; building them opens
    // nothing (the hypervisor connection is opened at its first use).
    const auto outputLimit = static_cast<size_t>(std::max<int64_t>(settings->process_output_limit, 4096));
    libvirt::Hypervisor hypervisor({settings->libvirt_uri, settings->libvirt_known_hosts});
    const guest::GuestLayout layout(settings->vm_guest_dir);
    const disk::DiskTools diskTools(
        {settings->disk_qemu_img,
         settings->disk_rbd,
         std::chrono::seconds(std::max<int64_t>(settings->disk_tool_timeout, 1)),
         {settings->ceph_conf, settings->ceph_user, settings->ceph_keyring, settings->ceph_pools},
         outputLimit},
        disk::StorageRoots(settings->storage_local_roots).With(layout.Root()),
        [&hypervisor] { return disk::ListHypervisorGuestDisks(hypervisor); });
    const seed::SeedBuilder seeds(
        layout, {settings->seed_genisoimage, std::chrono::seconds(std::max<int64_t>(settings->seed_tool_timeout, 1)),
                 outputLimit});

    service::GeneralService::Options generalOptions;
    generalOptions.executor.workers = static_cast<size_t>(std::clamp<int64_t>(settings->tasks_workers, 1, 4096));
    generalOptions.executor.queue = static_cast<size_t>(std::clamp<int64_t>(settings->tasks_queue, 1, 1 << 20));
    service::GeneralService general(diskTools, generalOptions);
    const auto maxAddresses = static_cast<size_t>(std::clamp<int64_t>(settings->network_max_addresses, 1, 1 << 20));
    auto ryu = std::make_shared<utils::RyuClient>(
        settings->sdn_controller_url, std::chrono::seconds(std::max<int64_t>(settings->sdn_request_timeout, 1)),
        static_cast<size_t>(std::clamp<int64_t>(settings->sdn_post_window, 1, 64)));
    service::NetworkService network(*db, ryu, hypervisor, seeds, maxAddresses);
    // The time-series client opens no connection until it is used.
    auto influxClient = influx::Client::Create(settings->influx_url, settings->influx_token);
    if (!influxClient) fatal("无法初始化 InfluxDB 配置: " + influxClient.error().text());
    service::InfluxStoreOptions influxOptions;
    influxOptions.org = settings->influx_org;
    influxOptions.buckets = {settings->influx_node_bucket, settings->influx_vm_bucket};
    influxOptions.localUrl = settings->influx_url;
    influxOptions.peerPort = settings->influx_peer_port;
    service::InfluxStore influxStore(*influxClient, influxOptions);
    service::VmService vm({.general = general,
                           .hypervisor = hypervisor,
                           .layout = layout,
                           .disks = diskTools,
                           .seeds = seeds,
                           .network = network,
                           .influx = influxStore},
                          {.domain = {settings->libvirt_virt_type, settings->libvirt_machine,
                                      settings->libvirt_cpu_mode, settings->libvirt_nic_driver},
                           .metricsPeriod = std::chrono::seconds(std::max<int64_t>(settings->metrics_vm_interval, 1)),
                           .sharedDirs = deletionProtectedDirs(*settings),
                           .maxAddresses = maxAddresses});
    if (auto st = vm.InitBucket(); !st) fatal("无法初始化 InfluxDB 配置: " + st.error().text());

    // The host itself: its collector, inventory and self-upgrade.
    const utils::OvsTools nodeOvs({settings->ovs_vsctl, settings->ovs_ofctl, settings->ovs_rundir,
                                   std::chrono::seconds(std::max<int64_t>(settings->ovs_tool_timeout, 1)),
                                   outputLimit});
    metrics::ProcHostStats hostStats;
    service::NodeService::Options nodeOptions;
    nodeOptions.nodeID = settings->node_id;
    nodeOptions.metricsPeriod = std::chrono::seconds(std::max<int64_t>(settings->metrics_node_interval, 1));
    nodeOptions.ceph = {settings->ceph_conf, settings->ceph_user, settings->ceph_keyring,
                        std::chrono::seconds(std::max<int64_t>(settings->ceph_timeout, 1))};
    nodeOptions.upgrade.dir = settings->upgrade_dir;
    nodeOptions.upgrade.restartCommand = settings->upgrade_restart_command;
    nodeOptions.upgrade.downloadTimeout = std::chrono::seconds(std::max<int64_t>(settings->upgrade_download_timeout, 1));
    nodeOptions.upgrade.maxBytes = static_cast<uint64_t>(std::max<int64_t>(settings->upgrade_max_bytes, 1));
    service::NodeService node({.general = general, .influx = influxStore, .ovs = nodeOvs, .stats = hostStats},
                              nodeOptions);

    router::Services services;
    services.general = &general;
    services.network = &network;
    services.secgroup = sgMgr->get();
    services.vm = &vm;
    services.node = &node;
    auto engine = router::InitRouter(**auth, services);

    if (auto st = network.InitBasePipelineForDpid1(); !st) fatal("初始化Flow-Out基础流表失败: " + st.error().text());
    if (auto st = network.InitBasePipelineForDpid2(model::kGuestSwitchDpid); !st)
        fatal("初始化Ovs-Br基础流表失败: " + st.error().text());

    router::HttpServer server(*engine, *settings);
    vm.StartMetricsDaemon();
    vm.StartNetworkTrafficDaemon();
    node.StartDaemon();
    std::thread serving([&] {
        auto port = server.Bind(settings->listen);
        if (!port) fatal(fmt::format("listen: {}\n", port.error().text()));
        log::Printf("🚀 服务已启动，正在监听 {} (端口 {})", settings->listen, *port);
        if (auto st = server.Serve(); !st) fatal(fmt::format("listen: {}\n", st.error().text()));
    });
    serving.detach();

    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {}
    log::Write("收到关闭信号，正在准备清理资源...");

    // Shutdown order: collectors, console proxy, hypervisor connection, then
    // the HTTP server with its grace period. Background tasks already
    // accepted keep running until the process ends; no new one is taken.
    vm.Stop();
    node.Stop();
    hypervisor.CloseLibvirtConn();
    const auto grace = std::chrono::seconds(std::max<int64_t>(settings->shutdown_grace, 0));
    if (!server.Shutdown(grace)) fatal("服务器强制关闭: context deadline exceeded");
    general.Executor().Close();
    // Background tasks are not waited for, but none may be cut off inside a
    // step whose two halves must agree (a switch entry and its record).
    if (!ProcessShutdownGate().Close(grace)) log::Write("⚠️ 仍有未完成的流表写入，强制退出");

    log::Write("服务已完美退出。");
    (*influxClient)->Close();
    log::Flush();
    // Background tasks that requests started are not waited for: ending here
    // skips the services' destructors, which would otherwise block on them
    // (a disk copy can run for hours).
    std::_Exit(0);
}
