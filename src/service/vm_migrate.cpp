// Moving a guest to a peer host, live ("Hot") or shut down and copied
// ("Cold"), as a cancellable background task with a deadline.
//
// The routine prepares (checks, the peer's directories, the guest's seed
// folder, its disks' first copies), then hands the one step that moves the
// guest (the hypervisor's migration, or shutdown, copy, define and start) to
// a worker and waits for it, the deadline or a cancel. The worker's success
// is the commit point: from then on the guest runs on the peer, a cancel is
// refused and nothing on the peer is taken back; the routine then hands
// over the flows and history and removes the source's copies. Before it,
// every failure takes back exactly what this migration made on the peer,
// and only when the peer runs no guest of that UUID.

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/crypto.h"
#include "core/log.h"
#include "core/op_context.h"
#include "service/migration_plan.h"
#include "service/network_service.h"
#include "service/vm_service.h"
#include "utils/disk/owned_storage.h"
#include "utils/libvirt/error.h"
#include "utils/libvirt/guest_config.h"
#include "utils/libvirt/lookup.h"
#include "utils/libvirt/migration.h"
#include "utils/libvirt/undefine.h"
#include "utils/network/flow_records.h"
#include "utils/peer/flow_push.h"
#include "utils/peer/remote_command.h"

namespace vantrel::service {

namespace fs = std::filesystem;

// One running migration, shared by its task, its worker and its cancel
// handle.
struct VmService::MigrationRun {
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable reported;
    bool committed = false;             // the guest runs on the peer: no cancel, no take-back
    std::optional<Status> result;       // the worker's report
    std::vector<std::string> notes;     // failures after the commit, for the task's error text

    void Report(Status st) {
        {
            std::lock_guard lock(mutex);
            if (st) committed = true;
            result = std::move(st);
        }
        reported.notify_all();
    }
    // Refused once the guest runs on the peer.
    Status Cancel(const std::string& taskId) {
        std::lock_guard lock(mutex);
        if (committed) return Failf("迁移任务 [{}] 已完成切换，虚拟机已在目标机运行，无法取消", taskId);
        log::Printf("收到主动取消请求，正在向任务 [{}] 发送中断信号...", taskId);
        stop.request_stop();
        return {};
    }
};

namespace {

// What this migration made on the peer, taken back before the commit.
struct PeerFootprint {
    std::vector<std::string> dirs;   // parents first
    std::vector<std::string> files;  // seed files and disk copies
    bool empty() const { return dirs.empty() && files.empty(); }
};

// A token that marks a command's own output among whatever the peer's
// shell prints: random, new for each run.
Result<std::string> outputMarker() {
    auto uuid = crypto::NewUuidV4();
    if (!uuid) return Fail(uuid.error());
    std::string token = "vantrel-";
    for (char c : *uuid)
        if (c != '-') token += c;
    return token;
}

std::string joinNotes(const std::vector<std::string>& notes) {
    std::string out;
    for (const auto& n : notes) {
        if (!out.empty()) out += "; ";
        out += n;
    }
    return out;
}

}  // namespace

Result<std::string> VmService::MigrateVM(model::MigrateVMRequest req) {
    // An address the peer's hypervisor, agent and store cannot be reached
    // at is refused before any task exists.
    if (auto addr = peer::ParsePeerAddress(req.DestIP); !addr) return Fail(addr.error());
    if (!peerShell_) return Fail("本机未配置迁移所需的远程访问", ErrorKind::Unavailable);
    std::optional<GuestClaims::Claim> claim;
    if (claims_) {
        auto c = claims_->Take(req.VmName, "迁移");
        if (!c) return Fail(c.error());
        claim = std::move(*c);
    }
    // Two places: the task, and its worker (which may outlive the task's
    // wait after an abort).
    auto ticket = general_.Executor().Reserve();
    if (!ticket) return Fail(ticket.error());
    auto workerTicket = general_.Executor().Reserve();
    if (!workerTicket) return Fail(workerTicket.error());
    auto id = NewTaskId();
    if (!id) return Fail(id.error());
    model::TaskInfo task(*id, model::kTaskPending, general_.Now());
    general_.SaveTask(task.TaskID, task);
    log::Printf("迁移任务已受理，TaskID: {}, 目标: {}", task.TaskID, req.DestIP);

    auto onThrow = general_.FailOnThrow(task, "迁移时发生内部错误: ");
    general_.Executor().SubmitGated(
        std::move(*ticket), workerChan_,
        [this, task, req = std::move(req), claim = std::move(claim), worker = std::make_shared<TaskExecutor::Ticket>(
                                                                         std::move(*workerTicket)),
         hold = scope_.Hold()](FifoSemaphore::Permit permit) mutable {
            auto run = std::make_shared<MigrationRun>();
            task.Status = model::kTaskRunning;
            general_.SaveTask(task.TaskID, task);
            const OpContext ctx(run->stop.get_token(), OpContext::Clock::now() + options_.migration.deadline);
            cancels_.AddRefusable(task.TaskID, [run, id = task.TaskID] { return run->Cancel(id); });
            struct Unfile {
                CancelRegistry& registry;
                std::string id;
                ~Unfile() { registry.Remove(id); }
            } unfile{cancels_, task.TaskID};
            log::Printf("开始执行实际迁移操作");
            Status st = executeMigrationRoutine(ctx, req, run, std::move(*worker));
            if (!st) {
                log::Printf("迁移任务 [{}] 执行失败: {}", task.TaskID, st.error().text());
                task.Status = model::kTaskFailed;
                task.ErrorMsg = st.error().text();
            } else {
                log::Printf("迁移任务 [{}] 执行成功！", task.TaskID);
                task.Status = model::kTaskSuccess;
                std::lock_guard lock(run->mutex);
                task.ErrorMsg = joinNotes(run->notes);
            }
            run->stop.request_stop();
            claim.reset();
            general_.SaveTask(task.TaskID, task);
            permit.Release();
        },
        std::move(onThrow));
    return *id;
}

Status VmService::CancelMigrationTask(const std::string& taskId) {
    auto fired = cancels_.Fire(taskId);
    if (!fired) return Failf("找不到运行中的任务 [{}]，它可能已结束或不存在", taskId);
    return *fired;
}

Status VmService::executeMigrationRoutine(const OpContext& ctx, const model::MigrateVMRequest& req,
                                          const std::shared_ptr<MigrationRun>& migration,
                                          TaskExecutor::Ticket workerTicket) {
    const auto& mo = options_.migration;
    const auto addr = peer::ParsePeerAddress(req.DestIP);
    if (!addr) return Fail(addr.error());
    const peer::PeerShell& shell = *peerShell_;
    auto run = [&](const std::string& command) {
        return shell.RunCommandOutput(req.DestIP, req.User, req.Password, command);
    };
    const std::string& name = req.VmName;

    // 1-2: the guest here, the peer's hypervisor.
    auto ref = libvirt::GetDomPtr(hypervisor_, name);
    if (!ref) return Failf("获取虚拟机对象失败: {}", ref.error().text());
    auto peerConn = hypervisor_.GetConnWithPass(addr->host, req.User, req.Password);
    if (!peerConn) return Failf("目标主机认证未通过: {}", peerConn.error().text());
    log::Printf("与远程宿主机：{}成功建立libvirt链接", addr->host);
    virConnectPtr peer = peerConn->get();

    // Checks, before anything is copied.
    auto uuid = libvirt::DomainUuid(ref->dom.get());
    if (!uuid) return Failf("获取虚拟机对象失败: {}", uuid.error().text());
    for (auto [what, state] : {std::pair{"名称", libvirt::PeerDomainStateByName(peer, name)},
                               std::pair{"UUID", libvirt::PeerDomainStateByUuid(peer, *uuid)}}) {
        if (!state) return Failf("查询目标机虚拟机失败: {}", state.error().text());
        if (state->has_value()) return Failf("目标机上已有{}相同的虚拟机: {} ({})", what, name, *uuid);
    }
    auto xml = libvirt::MigratableXml(ref->dom.get());
    if (!xml) return Failf("获取本机xml失败: {}", xml.error().text());
    auto disks = vmxml::ReadGuestDisks(*xml);
    if (!disks) return Failf("获取本机xml失败: {}", disks.error().text());
    auto plan = PlanMigration(*disks, req.DiskInfos);
    if (!plan) return Fail(plan.error());
    // What the source removes after the move, under the deletion's rules:
    // whatever it could not remove refuses the migration before anything is
    // copied.
    auto snapshots = libvirt::SnapshotCount(ref->dom.get());
    if (!snapshots) return Failf("读取虚拟机 {} 的快照失败: {}", name, snapshots.error().text());
    if (*snapshots > 0) return Failf("虚拟机 {} 有 {} 个快照，快照不随迁移转移，请先删除快照", name, *snapshots);
    const disk::StorageRoots roots = disks_.Roots().With(layout_.Root());
    disk::OwnedStorageInput scope;
    scope.images = false;
    auto owned = disk::PlanGuestStorage(disks_, roots, layout_, ref->dom.get(), name, *xml, std::move(scope));
    if (!owned) return Failf("迁移前检查源端文件失败，未复制任何内容: {}", owned.error().text());
    if (auto st = CheckSourceCleanup(name, *owned); !st) return st;
    plan->sourceFiles = std::move(*owned);
    auto guestDir = layout_.GuestDir(name);
    if (!guestDir) return Fail(guestDir.error());
    auto seedDir = layout_.SeedDir(name);
    if (!seedDir) return Fail(seedDir.error());
    auto kvmId = libvirt::OwnKvmId(name);
    if (!kvmId) return Failf("获取kvmid出错: {}", kvmId.error().text());
    // The records go to the peer and, once it took them, are deleted here:
    // a partial read must not be handed over as the whole.
    auto records = utils::GetFlowRecordsByVmName(network_.db(), static_cast<uint64_t>(*kvmId));
    if (!records) {
        log::Printf("❌ 严重告警：源端流表读取异常，未能发送完整流表: {}", records.error().text());
        return Failf("读取虚拟机流表记录失败: {}", records.error().text());
    }

    std::vector<std::string> seedFiles;  // top-level files of the seed folder
    std::error_code ec;
    for (fs::directory_iterator it(*seedDir, ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_directory(ec)) seedFiles.push_back(it->path().filename().string());
    if (ec && ec != std::errc::no_such_file_or_directory) return Failf("同步 config 文件夹到目标机失败: 读取本地目录失败: {}", ec.message());

    std::vector<std::string> mustBeAbsent{*guestDir};
    std::vector<std::string> dirs{*seedDir};
    for (const auto& d : plan->local) {
        mustBeAbsent.push_back(d.peer);
        dirs.push_back(fs::path(d.peer).parent_path().string());
    }
    // From here on what is made on the peer is recorded, and taken back if
    // the migration ends before its commit.
    PeerFootprint made;
    auto takeBack = [&](Error cause) -> Status {
        if (made.empty()) return Fail(std::move(cause));
        auto state = libvirt::PeerDomainStateByUuid(peer, *uuid);
        if (!state || (state->has_value() && **state == VIR_DOMAIN_RUNNING)) {
            log::Printf("❌ 目标机可能已运行该虚拟机，不清理目标机文件");
            return Failf("{}; 目标机上的虚拟机状态无法确认，未清理目标机文件", cause.text());
        }
        log::Printf("⚠️ 触发回滚机制，开始清理目标机 [{}] 上的残留文件...", addr->host);
        auto out = run(PeerTakeBackCommand(made.files, made.dirs));
        if (out)
            log::Printf("✅ 目标机残留文件清理完成，环境已回滚到迁移前状态");
        else
            log::Printf("❌ 严重警告：清理目标机残留文件失败，可能存在垃圾文件: {}", out.error().text());
        return Fail(std::move(cause));
    };

    // One SSH session checks that nothing of the guest is on the peer yet
    // and makes the missing directories, listing them in a marked section
    // of its output: a login script of the peer may print what it likes
    // around it, and none of that is ever taken for a directory to remove.
    auto marker = outputMarker();
    if (!marker) return Failf("目标机检查或创建目录失败: {}", marker.error().text());
    auto madeDirs = run(MarkedOutputCommand(
        "{ " + PeerAbsentCommand(mustBeAbsent) + "; } && { " + PeerMakeDirsCommand(DirectoryChain(dirs)) + "; }",
        *marker));
    if (!madeDirs) return Failf("目标机检查或创建目录失败: {}", madeDirs.error().text());
    auto dirLines = MarkedLines(*madeDirs, *marker);
    if (!dirLines) return Failf("目标机检查或创建目录失败: {}", dirLines.error().text());
    made.dirs = std::move(*dirLines);

    // Every file is made exclusively on the peer: what another migration
    // made at the same path meanwhile fails this one (a Conflict), is
    // never written over, and is not recorded as this one's to take back.
    auto record = [&](const std::string& path, const Status& st) {
        if (st || st.error().kind() != ErrorKind::Conflict) made.files.push_back(path);
    };

    // 3: the seed folder (regular files only), to the same path.
    log::Printf("正在同步 [{}] 的 config 文件夹到目标宿主机...", name);
    for (const auto& f : seedFiles) {
        const std::string remote = (fs::path(*seedDir) / f).string();
        auto st = shell.CopyLocalFileToRemote(req.DestIP, req.User, req.Password, remote, remote, &ctx,
                                              peer::Overwrite::Never);
        record(remote, st);
        if (!st)
            return takeBack(Error(fmt::format("同步 config 文件夹到目标机失败: 同步文件 [{}] 失败: {}", f,
                                              st.error().text())));
    }
    log::Printf("config 文件夹同步成功！");

    // 4-6: parameters, the peer's document, the disks' first copies.
    libvirt::LiveMigration live;
    live.bandwidthMiB = req.BandwidthMiB;
    live.uri = "tcp://" + addr->host;
    // The peer listens for the guest only where this host reaches it, not
    // on every address it has.
    live.listenAddress = addr->host;
    auto peerXml = vmxml::RewriteForPeer(*xml, plan->rename);
    if (!peerXml) return takeBack(Error("获取本机xml失败: " + peerXml.error().text()));
    const bool hot = req.MigrateType == model::kMigrateHot;
    // The hypervisor's disk copy fills the whole disk: the peer needs only
    // an empty image of the same shape (streaming the file first would
    // send every byte twice). A cold move copies into an empty file of its
    // own. Either is made exclusively, one SSH session each, so that a
    // refusal names exactly the path that was not this migration's.
    for (const auto& d : plan->local) {
        live.disks.push_back(d.target);
        std::string command = peer::ClaimFileCommand(d.peer);
        if (hot) {
            auto shape = disk::ReadImageShape(disks_, d.local);
            if (!shape) return takeBack(Error("目标机磁盘预创建失败: " + shape.error().text()));
            struct stat st {};
            const unsigned mode = ::stat(d.local.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
            command = PeerCreateImageCommand(d.peer, *shape, mode);
        }
        auto out = run(command);
        const Status st = out ? Status() : Status(Fail(out.error()));
        record(d.peer, st);
        if (!st) return takeBack(Error("目标机磁盘预创建失败: " + st.error().text()));
    }
    for (const auto& key : plan->ceph) log::Printf("不执行Ceph磁盘迁移操作: {}", key);
    if (!plan->local.empty()) {
        live.flags |= VIR_MIGRATE_NON_SHARED_DISK;
        live.destXml = *peerXml;
    }
    log::Printf("迁移标志位: {}", live.flags);
    if (auto ended = ctx.Ended()) return takeBack(Error("任务被超时或主动中断: " + ended->text()));

    // 8: the worker does the one step that moves the guest.
    libvirt::Connection peerHold = *peerConn;
    general_.Executor().Submit(
        std::move(workerTicket),
        {[this, migration, hot, live, peerXml = *peerXml, plan = *plan, req, ctx, name,
          peerHold, hold = scope_.Hold()]() mutable {
             auto dom = libvirt::GetDomPtr(hypervisor_, name);
             if (!dom) return migration->Report(Fail(dom.error()));
             if (hot) {
                 log::Printf("开始由本节点协调的热迁移: {}", name);
                 return migration->Report(libvirt::MigrateToPeer(dom->dom.get(), peerHold.get(), live));
             }
             migration->Report(coldMove(ctx, dom->dom.get(), peerHold.get(), peerXml, plan, req));
         },
         [migration](std::string_view what) { migration->Report(Failf("迁移协程异常: {}", what)); }});

    std::unique_lock lock(migration->mutex);
    while (!migration->result && !ctx.Ended()) migration->reported.wait_for(lock, std::chrono::milliseconds(200));
    if (!migration->result) {
        lock.unlock();
        const std::string reason = ctx.Ended()->text();
        log::Printf("⚠️ 收到取消或超时指令，尝试中止 QEMU 迁移任务...");
        auto abort = libvirt::AbortDomainJob(ref->dom.get());
        if (abort.outcome == libvirt::AbortOutcome::NoJob)
            log::Printf("ℹ️ 提示：取消指令下发极快，底层 QEMU 迁移尚未正式启动，无需强制中止。");
        else if (abort.outcome == libvirt::AbortOutcome::Failed)
            log::Printf("❌ 警告：尝试中止 QEMU 任务失败: {}", abort.error);
        lock.lock();
        migration->reported.wait_for(lock, mo.abortWait, [&] { return migration->result.has_value(); });
        if (!migration->result) {
            log::Printf("❌ 严重警告：等待迁移协程退出超时，主控逻辑强行返回，放弃等待！");
            return Failf("任务被超时或主动中断: {}; 底层迁移在 {} 秒内未响应，结果未知，未清理任何文件", reason,
                         std::chrono::duration_cast<std::chrono::seconds>(mo.abortWait).count());
        }
        log::Printf("✅ 底层迁移协程已安全响应中断并退出");
        if (!*migration->result) {
            lock.unlock();
            return takeBack(Error("任务被超时或主动中断: " + reason));
        }
        // The guest moved before the abort took: it runs on the peer.
        log::Printf("ℹ️ 中断到达前迁移已完成，继续扫尾");
    } else if (!*migration->result) {
        Error cause = migration->result->error();
        lock.unlock();
        return takeBack(Error("QEMU 底层迁移报错: " + cause.text()));
    }
    if (lock.owns_lock()) lock.unlock();
    return finishOnSource(req, *addr, peer, *uuid, *plan, *guestDir, *kvmId, *records, hot, migration);
}

Status VmService::coldMove(const OpContext& ctx, virDomainPtr dom, virConnectPtr peer, const std::string& peerXml,
                           const MigrationPlan& plan, const model::MigrateVMRequest& req) {
    const auto& mo = options_.migration;
    log::Printf("开始由本节点协调的冷迁移 (关机、拷贝、注册、启动)");
    auto state = libvirt::DomainState(dom);
    if (!state) return Fail(state.error());
    if (*state != VIR_DOMAIN_SHUTOFF) {
        if (virDomainShutdown(dom) < 0) {
            log::Printf("关机失败");
            return Fail(libvirt::LastError());
        }
        const auto until = OpContext::Clock::now() + mo.shutdownWait;
        for (;;) {
            if (auto ended = ctx.Ended()) return Fail(*ended);
            auto s = libvirt::DomainState(dom);
            if (s && *s == VIR_DOMAIN_SHUTOFF) break;
            if (OpContext::Clock::now() >= until) return Fail("冷迁移失败: 源虚拟机关机超时");
            SleepWithin(ctx, std::min(mo.shutdownPoll, std::chrono::ceil<std::chrono::milliseconds>(
                                                           until - OpContext::Clock::now())));
        }
    }
    log::Printf("✅ 源虚拟机已安全关机");
    for (const auto& d : plan.local) {
        if (auto ended = ctx.Ended()) return Fail(*ended);
        log::Printf("正在冷拷贝磁盘数据: {} -> {}", d.local, d.peer);
        if (auto st = peerShell_->CopyLocalFileToRemote(req.DestIP, req.User, req.Password, d.local, d.peer, &ctx); !st)
            return Failf("冷迁移拷贝磁盘失败: {}", st.error().text());
    }
    if (auto ended = ctx.Ended()) return Fail(*ended);
    if (auto st = libvirt::DefineAndStartOnPeer(peer, peerXml); !st) return st;
    log::Printf("✅ 虚拟机在目标端冷启动成功！");
    return {};
}

Status VmService::finishOnSource(const model::MigrateVMRequest& req, const peer::PeerAddress& addr, virConnectPtr peer,
                                 const std::string& uuid, const MigrationPlan& plan, const std::string& guestDir,
                                 int64_t kvmId, const std::vector<model::FlowRecord>& records, bool hot,
                                 const std::shared_ptr<MigrationRun>& run) {
    const auto& mo = options_.migration;
    auto note = [&](std::string text) {
        log::Printf("{}", text);
        std::lock_guard lock(run->mutex);
        run->notes.push_back(std::move(text));
    };
    log::Printf("QEMU 底层迁移成功，开始执行网络割接与扫尾工作...");

    // The source's copies go only once the peer shows the guest running.
    std::optional<int> peerState;
    for (auto until = OpContext::Clock::now() + mo.confirmWait;;) {
        auto s = libvirt::PeerDomainStateByUuid(peer, uuid);
        if (s) peerState = *s;
        if (peerState && *peerState == VIR_DOMAIN_RUNNING) break;
        if (OpContext::Clock::now() >= until)
            return Failf("目标机未显示虚拟机 {} 在运行 (状态 {})，源端未做任何清理，请人工确认", req.VmName,
                         peerState ? libvirt::StateName(*peerState) : std::string("未知"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (!hot) {
        // A cold move leaves the source's definition behind: it would boot a
        // second copy of the guest from files about to be deleted.
        auto dom = libvirt::GetDomPtr(hypervisor_, req.VmName);
        if (dom) {
            if (auto st = libvirt::UndefineGuest(dom->dom.get()); !st)
                note("⚠️ 警告：源端虚拟机定义删除失败: " + st.error().text());
        } else if (dom.error().kind() != ErrorKind::NotFound) {
            note("⚠️ 警告：源端虚拟机定义删除失败: " + dom.error().text());
        }
    }

    const std::string url = fmt::format("http://{}:{}/api/v1/network/flowrecive", addr.host, mo.peerAgentPort);
    if (auto st = peer::PushFlowsToRemoteApi(url, records, req.ApiKey, mo.peerApiTimeout); !st) {
        note("⚠️ 流表移交目标机失败，源端保留流表与记录: " + st.error().text());
    } else if (auto del = network_.WithdrawVmNetworkFlows(2, kvmId); !del) {
        note("⚠️ 警告：源端旧网络流表清理失败，需要人工介入清理: " + del.error().text());
    } else if (!del->cause.empty()) {
        // Marked to withdraw: the reconciliation removes them once the
        // controller answers; they never come back here.
        note(
            fmt::format("⚠️ 警告：源端旧网络流表暂未清理，{} 条已标记待撤除，控制器恢复后自动删除: "
                        "{}",
                        del->pending, del->cause));
    }

    log::Printf("网络割接完成，开始清理源宿主机遗留的磁盘文件...");
    // The guest's own files as planned, checked again now, removed under the
    // deletion's rules; what must stay is named in the task's record.
    disk::OwnedStorage owned = plan.sourceFiles;
    const disk::StorageRoots roots = disks_.Roots().With(layout_.Root());
    bool clean = true;
    auto cleanupNote = [&](std::string text) {
        clean = false;
        note(std::move(text));
    };
    if (auto st = disk::RecheckOwnedStorage(disks_, roots, req.VmName, owned); !st) {
        cleanupNote(
            "⚠️ "
            "警告：无法确认源机文件未被其他虚拟机使用，源机文件未删除，请人工清理: " +
            st.error().text());
    } else {
        for (const auto& item : owned.items) {
            if (item.kind == disk::OwnedItem::Kind::Disk) log::Printf("正在删除源机本地磁盘: {}", item.path);
            // A disk already gone is fine here: the guest runs on the peer.
            if (auto st = disk::RemoveOwnedFile(item, false); !st)
                cleanupNote(fmt::format("⚠️ 警告：源机本地磁盘 [{}] 删除失败，请人工清理: {}",
                                        item.path, st.error().text()));
        }
        for (const auto& k : owned.kept) cleanupNote(fmt::format("⚠️ 源机保留 {}: {}", k.path, k.why));
        log::Printf("正在删除源机配置目录: {}", guestDir);
        std::vector<std::string> protectedDirs = options_.sharedDirs;
        protectedDirs.push_back(layout_.Root());
        for (auto& n :
             disk::RemoveOwnedDirectories(req.VmName, owned, disk::OwnedDirPolicy(owned, protectedDirs, roots)))
            cleanupNote("⚠️ 警告：源机" + n);
    }
    if (clean) log::Printf("✅ 源宿主机物理资产清理完毕，空间已释放！");

    log::Printf("开始将 [{}] 的历史性能数据跨机运送至目标宿主机...", req.VmName);
    if (auto st = SyncInfluxVMDataV2(req.VmName, addr.host, mo.influxToken); !st) {
        note("⚠️ 警告：InfluxDB 历史数据运送失败 (非致命错误，跳过)，本机保留历史数据: " + st.error().text());
    } else {
        log::Printf("✅ InfluxDB 历史监控数据完美对接目标节点！");
        log::Printf("开始清理本地节点上的 InfluxDB 残留数据...");
        ClearInfluxDbData(req.VmName);
    }
    return {};
}

}  // namespace vantrel::service
