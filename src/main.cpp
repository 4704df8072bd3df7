// vantrel-server: the host agent. Start-up order, serving, shutdown.

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/log.h"
#include "core/settings.h"
#include "core/shutdown_gate.h"
#include "core/systemd_notify.h"
#include "router/http_server.h"
#include "router/router.h"
#include "service/flow_reconciler.h"
#include "service/general_service.h"
#include "service/influx_service.h"
#include "service/network_service.h"
#include "service/image_service.h"
#include "service/backup_service.h"
#include "service/node_service.h"
#include "service/sg_manager.h"
#include "service/guest_claims.h"
#include "service/guest_ops_service.h"
#include "service/snapshot_service.h"
#include "service/vm_service.h"
#include "utils/peer/peer_shell.h"
#include "utils/auth/auth_manager.h"
#include "utils/console/websockify_manager.h"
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

// _Exit runs no destructors or exit handlers, so the log has to be flushed here or its last lines
// could be lost. It can be called from a thread other than main's, as the serving thread does, and
// ends the whole process with status 1.
[[noreturn]] void fatal(const std::string& line) {
    log::Write(line);
    log::Flush();
    std::_Exit(1);
}

// What guest deletion never removes (nor anything above): the shared
// directories and those of the agent's own files.
std::vector<std::string> deletionProtectedDirs(const Settings& s) {
    auto dirs = disk::SplitPathList(s.vm_shared_dirs);
    // The directory is listed, not just the file: a database at /var/lib/agent/data.db adds
    // /var/lib/agent.
    for (const auto& file : {s.credential_file, s.database_file})
        dirs.push_back(std::filesystem::path(file).parent_path().string());
    return dirs;
}

}  // namespace

// Builds the services from the settings, starts the background work and the server, then waits for
// a signal and shuts down in a fixed order. The services live on this stack frame and are handed
// to one another by reference or pointer, so each must be declared before its users. The process
// ends through _Exit, so the frame is not unwound while other threads still use it.
int main() {
    // Signals are taken synchronously by the main thread; block them before
    // any thread starts so that every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The sigwait further down needs both signals blocked in every thread; where one left them
    // open, the default action would end the process without the shutdown steps. Ignoring SIGPIPE
    // makes a write to a closed connection fail with EPIPE instead of killing the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const std::string settingsPath = SettingsPath();
    auto settings = LoadSettings(settingsPath);
    // Since fatal does not return, the value is present after each check of this kind and can be
    // dereferenced from there on.
    if (!settings) fatal("读取配置文件失败: " + settings.error().text());

    // Start-up order: database; security groups; credential file; task
    // registry and the other services; time-series buckets; routes; base
    // pipelines of both switches; collectors; console proxy; serving.
    auto db = db::InitDB(settings->database_file);
    if (!db) fatal(db.error().text());

    // The manager works on the database handle, so the database has to be open by now.
    auto sgMgr = service::InitSGManager(*db, {.trace = settings->secgroup_trace});
    if (!sgMgr) fatal("初始化安全组失败: " + sgMgr.error().text());

    // The result holds a pointer, which is why later uses read **auth: once for the result and
    // once for the pointer.
    auto auth = auth::InitAuthManager(settings->credential_file);
    if (!auth) fatal(auth.error().text());

    // The long-lived objects the services share; building them opens
    // nothing (the hypervisor connection is opened at its first use).
    const auto outputLimit = static_cast<size_t>(std::max<int64_t>(settings->process_output_limit, 4096));
    libvirt::Hypervisor hypervisor({settings->libvirt_uri, settings->libvirt_known_hosts});
    const guest::GuestLayout layout(settings->vm_guest_dir);
    // A tool timeout of 0 or less becomes 1 second. The guest directory is added to the configured
    // storage roots. The lambda asks the hypervisor for its guests' disks when it is called, not
    // now, so hypervisor must outlive diskTools.
    const disk::DiskTools diskTools(
        {settings->disk_qemu_img,
         settings->disk_rbd,
         std::chrono::seconds(std::max<int64_t>(settings->disk_tool_timeout, 1)),
         {settings->ceph_conf, settings->ceph_user, settings->ceph_keyring, settings->ceph_pools},
         outputLimit},
        disk::StorageRoots(settings->storage_local_roots).With(layout.Root()),
        [&hypervisor] { return disk::ListHypervisorGuestDisks(hypervisor); });
    // Gets the same layout whose root was added to the storage roots above, so seeds and disks
    // refer to one guest directory.
    const seed::SeedBuilder seeds(
        layout, {settings->seed_genisoimage, std::chrono::seconds(std::max<int64_t>(settings->seed_tool_timeout, 1)),
                 outputLimit});

    service::GeneralService::Options generalOptions;
    // The clamp has to come before the cast: -5 becomes 1 worker, while casting it straight to
    // size_t would give a huge count.
    generalOptions.executor.workers = static_cast<size_t>(std::clamp<int64_t>(settings->tasks_workers, 1, 4096));
    generalOptions.executor.queue = static_cast<size_t>(std::clamp<int64_t>(settings->tasks_queue, 1, 1 << 20));
    // Supplies the executor that is closed at shutdown; the services that start tasks get a
    // reference to this one object.
    service::GeneralService general(diskTools, generalOptions);
    // The same bound goes to the network and the VM service, so both work with one address limit.
    const auto maxAddresses = static_cast<size_t>(std::clamp<int64_t>(settings->network_max_addresses, 1, 1 << 20));
    // Held by shared_ptr because the network service and the flow reconciler both get this client.
    auto ryu = std::make_shared<utils::RyuClient>(
        settings->sdn_controller_url, std::chrono::seconds(std::max<int64_t>(settings->sdn_request_timeout, 1)),
        static_cast<size_t>(std::clamp<int64_t>(settings->sdn_post_window, 1, 64)));
    service::NetOpsOptions netOps;
    // These waits may be 0, unlike the timeouts, whose floor is 1; the ceiling is 3600 seconds,
    // one hour.
    netOps.meterWait = std::chrono::seconds(std::clamp<int64_t>(settings->net_meter_wait, 0, 3600));
    netOps.nicPortWait = std::chrono::seconds(std::clamp<int64_t>(settings->net_nic_port_wait, 0, 3600));
    netOps.nicDetachWait = std::chrono::seconds(std::clamp<int64_t>(settings->net_nic_detach_wait, 0, 3600));
    service::NetworkService network(*db, ryu, hypervisor, seeds, maxAddresses, netOps);
    // The host's OVS tools: uplink bridges and the NIC inventory.
    const utils::OvsTools ovsTools({settings->ovs_vsctl, settings->ovs_ofctl, settings->ovs_rundir,
                                    std::chrono::seconds(std::max<int64_t>(settings->ovs_tool_timeout, 1)),
                                    outputLimit});
    // The time-series client opens no connection until it is used.
    auto influxClient = influx::Client::Create(settings->influx_url, settings->influx_token);
    // As nothing is connected yet, passing this check does not show that the server can be
    // reached.
    if (!influxClient) fatal("无法初始化 InfluxDB 配置: " + influxClient.error().text());
    service::InfluxStoreOptions influxOptions;
    influxOptions.org = settings->influx_org;
    influxOptions.buckets = {settings->influx_node_bucket, settings->influx_vm_bucket};
    influxOptions.localUrl = settings->influx_url;
    influxOptions.peerPort = settings->influx_peer_port;
    service::InfluxStore influxStore(*influxClient, influxOptions);
    console::WebsockifyOptions consoleOptions;
    consoleOptions.program = settings->console_websockify;
    consoleOptions.cert = settings->console_cert;
    consoleOptions.key = settings->console_key;
    consoleOptions.tokenFile = settings->console_token_file;
    consoleOptions.consoleAddress = settings->console_address;
    // An empty listen setting falls back to the console address, so one setting is enough when
    // both are the same.
    consoleOptions.listenHost = settings->console_listen.empty() ? settings->console_address : settings->console_listen;
    // A port out of range is moved to the nearest valid one and not refused: 0 becomes 1 and 70000
    // becomes 65535.
    consoleOptions.port = static_cast<int>(std::clamp<int64_t>(settings->console_port, 1, 65535));
    consoleOptions.vncHost = settings->console_vnc_host;
    consoleOptions.outputFile = settings->console_log_file;
    consoleOptions.lifetime = std::chrono::seconds(std::max<int64_t>(settings->console_token_lifetime, 1));
    consoleOptions.cleanupPeriod = std::chrono::seconds(std::max<int64_t>(settings->console_cleanup_interval, 1));
    // Only built here; Start is called further down, after the routes and base pipelines are in
    // place.
    console::WebsockifyManager consoleProxy(consoleOptions);
    // One operation per guest, claimed by the guest operations and migration.
    service::GuestClaims guestClaims;
    service::MigrationOptions migration;
    migration.deadline = std::chrono::seconds(std::max<int64_t>(settings->migrate_deadline, 1));
    migration.abortWait = std::chrono::seconds(std::max<int64_t>(settings->migrate_abort_wait, 1));
    migration.shutdownWait = std::chrono::seconds(std::max<int64_t>(settings->migrate_shutdown_wait, 1));
    // After the clamp the cast loses nothing; 70000 cast directly to uint16_t would wrap to 4464.
    migration.peerAgentPort = static_cast<uint16_t>(std::clamp<int64_t>(settings->migrate_peer_agent_port, 1, 65535));
    migration.influxToken = settings->influx_token;
    migration.peerApiTimeout = std::chrono::seconds(std::max<int64_t>(settings->peer_api_timeout, 1));
    // Uses the same known-hosts file as the hypervisor connection, so the host keys for both are
    // kept in one place.
    const peer::PeerShell peerShell({.knownHosts = settings->libvirt_known_hosts,
                                     .timeout = std::chrono::seconds(std::max<int64_t>(settings->peer_ssh_timeout, 1))});
    // guestClaims is the same object that the snapshot, backup and guest operation services
    // receive below. A separate one for any of them would let two operations claim the same guest
    // at once.
    service::VmService vm({.general = general,
                           .hypervisor = hypervisor,
                           .layout = layout,
                           .disks = diskTools,
                           .seeds = seeds,
                           .network = network,
                           .influx = influxStore,
                           .console = &consoleProxy,
                           .claims = &guestClaims,
                           .peerShell = &peerShell},
                          {.domain = {settings->libvirt_virt_type, settings->libvirt_machine,
                                      settings->libvirt_cpu_mode, settings->libvirt_nic_driver,
                                      std::to_string(settings->ceph_monitor_port)},
                           .metricsPeriod = std::chrono::seconds(std::max<int64_t>(settings->metrics_vm_interval, 1)),
                           .sharedDirs = deletionProtectedDirs(*settings),
                           .maxAddresses = maxAddresses,
                           .detachWait = std::chrono::seconds(std::max<int64_t>(settings->vm_detach_wait, 1)),
                           .resizeDeadline = std::chrono::seconds(std::max<int64_t>(settings->disk_resize_deadline, 1)),
                           .migration = migration});
    // A failure here stops the start, in contrast to the console proxy, whose failure is only
    // logged.
    if (auto st = vm.InitBucket(); !st) fatal("无法初始化 InfluxDB 配置: " + st.error().text());

    // The virsh timeout comes before the block job timeout; both are seconds, so swapping them
    // would still compile.
    const snapshot::VirshTool virsh(
        {settings->snapshot_virsh, settings->libvirt_uri,
         std::chrono::seconds(std::max<int64_t>(settings->snapshot_virsh_timeout, 1)),
         std::chrono::seconds(std::max<int64_t>(settings->snapshot_block_job_timeout, 1)), outputLimit});
    service::SnapshotService snapshots(general, guestClaims,
                                       {.hypervisor = hypervisor,
                                        .disks = diskTools,
                                        .virsh = virsh,
                                        .tempDir = settings->snapshot_temp_dir});

    // The image store: downloads through the host's aria2 daemon.
    service::ImageOptions imageOptions;
    imageOptions.aria2Url = settings->image_aria2_url;
    imageOptions.aria2Secret = settings->image_aria2_secret;
    imageOptions.aria2Timeout = std::chrono::seconds(std::clamp<int64_t>(settings->image_aria2_timeout, 1, 3600));
    imageOptions.serverPort = static_cast<int>(std::clamp<int64_t>(settings->image_server_port, 1, 65535));
    imageOptions.stagingDir = settings->image_staging_dir;
    imageOptions.deadline = std::chrono::seconds(std::max<int64_t>(settings->image_download_deadline, 1));
    // The interval stays between one second and one hour; a setting of 0, which would leave no
    // pause between polls, becomes 1.
    imageOptions.pollInterval = std::chrono::seconds(std::clamp<int64_t>(settings->image_poll_interval, 1, 3600));
    service::ImageService images(general, diskTools, imageOptions);
    // Disk backup and restore.
    service::BackupService backups(
        general, guestClaims,
        {.hypervisor = hypervisor,
         .disks = diskTools,
         .options = {.pollInterval = std::chrono::seconds(std::clamp<int64_t>(settings->backup_poll_interval, 1, 3600)),
                     .copyBandwidth = static_cast<uint64_t>(std::max<int64_t>(settings->backup_copy_bandwidth, 0)),
                     .copyProgram = settings->restore_copy_program,
                     .owner = settings->restore_owner}},
        {.backupDeadline = std::chrono::seconds(std::max<int64_t>(settings->backup_deadline, 1)),
         .restoreDeadline = std::chrono::seconds(std::max<int64_t>(settings->restore_deadline, 1))});
    // Password, reinstall and rescue.
    service::GuestOpsService guestOps(
        {.hypervisor = hypervisor,
         .seeds = seeds,
         .claims = guestClaims,
         .general = general,
         .disks = diskTools,
         .agentTimeout = std::chrono::seconds(std::max<int64_t>(settings->guest_agent_timeout_seconds, 1)),
         .cephMonitorPort = std::to_string(settings->ceph_monitor_port)});

    // The host itself: its collector, inventory, self-upgrade and uplink bridges.
    metrics::ProcHostStats hostStats;
    service::NodeService::Options nodeOptions;
    nodeOptions.nodeID = settings->node_id;
    nodeOptions.metricsPeriod = std::chrono::seconds(std::max<int64_t>(settings->metrics_node_interval, 1));
    // The same Ceph configuration, user and keyring as the disk tools, but with a timeout of its
    // own.
    nodeOptions.ceph = {settings->ceph_conf, settings->ceph_user, settings->ceph_keyring,
                        std::chrono::seconds(std::max<int64_t>(settings->ceph_timeout, 1))};
    nodeOptions.upgrade.dir = settings->upgrade_dir;
    nodeOptions.upgrade.restartCommand = settings->upgrade_restart_command;
    nodeOptions.upgrade.downloadTimeout = std::chrono::seconds(std::max<int64_t>(settings->upgrade_download_timeout, 1));
    // The floor of 1 keeps a negative setting from turning into a huge limit in the unsigned cast.
    nodeOptions.upgrade.maxBytes = static_cast<uint64_t>(std::max<int64_t>(settings->upgrade_max_bytes, 1));
    // Initialized by position, so the order must follow the members of the bridge options.
    nodeOptions.bridges = {settings->net_scripts_dir, settings->ovs_controller_target, settings->ovs_datapath_type,
                           settings->net_ip, settings->net_ifup,
                           std::chrono::seconds(std::max<int64_t>(settings->ovs_tool_timeout, 1)), outputLimit};
    nodeOptions.switchWait = std::chrono::seconds(std::clamp<int64_t>(settings->ovs_switch_wait, 0, 3600));
    // If the listen setting cannot be split, listenHost keeps its default and the start goes on;
    // the address is put to the test later, by Bind.
    if (auto hp = router::SplitListenAddress(settings->listen)) nodeOptions.listenHost = hp->first;
    // The capture is a reference to the manager, so each call asks for the bound address at that
    // moment instead of using a copy made at start-up.
    nodeOptions.platformAddress = [&a = **auth] { return a.BoundAddress(); };
    service::NodeService node(
        {.general = general, .influx = influxStore, .network = network, .ovs = ovsTools, .stats = hostStats},
        nodeOptions);

    // The routes get plain pointers and own none of these services; get() likewise leaves the
    // group manager with sgMgr. All of them must outlive the engine.
    router::Services services;
    services.general = &general;
    services.network = &network;
    services.secgroup = sgMgr->get();
    services.vm = &vm;
    services.node = &node;
    services.snapshot = &snapshots;
    services.image = &images;
    services.backup = &backups;
    services.guestOps = &guestOps;
    auto engine = router::InitRouter(**auth, services);

    // Both base pipelines are set up before the port is bound, so no request can add flows ahead
    // of them. A failure of either ends the start.
    if (auto st = network.InitBasePipelineForDpid1(); !st) fatal("初始化Flow-Out基础流表失败: " + st.error().text());
    if (auto st = network.InitBasePipelineForDpid2(model::kGuestSwitchDpid); !st)
        fatal("初始化Ovs-Br基础流表失败: " + st.error().text());

    // What a restarted switch or controller lost comes back from the records.
    service::FlowReconciler reconciler(
        network.dbHandle(), ryu,
        {.interval = std::chrono::seconds(std::max<int64_t>(settings->sdn_reconcile_interval, 0)),
         .switchPoll = std::chrono::seconds(std::max<int64_t>(settings->sdn_switch_poll, 0))});
    // Started after the base pipelines were set up. Its two periods may be 0, unlike those of the
    // metrics collectors, whose floor is 1 second.
    reconciler.Start();

    // Nothing listens yet; the serving thread below binds the address.
    router::HttpServer server(*engine, *settings);
    vm.StartMetricsDaemon();
    vm.StartNetworkTrafficDaemon();
    // The console proxy, started from this thread (it dies with it); a
    // failure leaves the token routes answering without a proxy.
    if (auto st = consoleProxy.Start(); !st) log::Printf("⚠️ 启动 websockify 失败: {}", st.error().text());
    node.StartDaemon();
    // Serving gets its own thread because main has to wait for signals. The lambda uses server and
    // settings by reference, which holds as long as main's frame exists.
    std::thread serving([&] {
        auto port = server.Bind(settings->listen);
        // Ends the whole process from this thread; otherwise main would go on waiting for a signal
        // with nothing being served.
        if (!port) fatal(fmt::format("listen: {}\n", port.error().text()));
        log::Printf("🚀 服务已启动，正在监听 {} (端口 {})", settings->listen, *port);
        // Readiness is reported only after Bind succeeded, so a unit that waits for this one finds
        // the port already bound.
        systemd_notify::Ready();
        if (auto st = server.Serve(); !st) fatal(fmt::format("listen: {}\n", st.error().text()));
    });
    // The thread is not joined, and destroying a joinable std::thread would call std::terminate.
    // Serving is ended through server.Shutdown instead.
    serving.detach();

    int sig = 0;
    // sigwait returns 0 once it has taken a signal and an error number otherwise, so the loop
    // repeats until SIGINT or SIGTERM has really arrived.
    while (sigwait(&signals, &sig) != 0) {}
    systemd_notify::Stopping();
    log::Write("收到关闭信号，正在准备清理资源...");

    // Shutdown order: collectors, console proxy, hypervisor connection, then
    // the HTTP server with its grace period. Background tasks already
    // accepted keep running until the process ends; no new one is taken.
    vm.Stop();
    reconciler.Stop();
    // A failed stop is logged and not fatal, so the remaining steps still run.
    if (auto st = consoleProxy.Stop(); !st) log::Write(st.error().text());
    node.Stop();
    // Comes after vm.Stop, when the guest collectors no longer need the connection.
    hypervisor.CloseLibvirtConn();
    // The value is used twice, for the server and again for the flow write gate, so a grace of 10
    // can hold the shutdown for up to 20 seconds. A negative setting becomes 0, which gives
    // running requests no extra time.
    const auto grace = std::chrono::seconds(std::max<int64_t>(settings->shutdown_grace, 0));
    // If requests outlast the grace period, the process ends here with status 1 and the steps
    // below are skipped.
    if (!server.Shutdown(grace)) fatal("服务器强制关闭: context deadline exceeded");
    // Closed after the server, so a request that finishes within the grace period can still submit
    // its task.
    general.Executor().Close();
    // Background tasks are not waited for, but none may be cut off inside a
    // step whose two halves must agree (a switch entry and its record).
    if (!ProcessShutdownGate().Close(grace)) log::Write("⚠️ 仍有未完成的流表写入，强制退出");

    log::Write("服务已完美退出。");
    (*influxClient)->Close();
    // The _Exit below does not write out buffered log lines, so this has to come last before it.
    log::Flush();
    // Background tasks that requests started are not waited for: ending here
    // skips the services' destructors, which would otherwise block on them
    // (a disk copy can run for hours).
    std::_Exit(0);
}
