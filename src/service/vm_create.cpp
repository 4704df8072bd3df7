// Guest creation: the request-time checks and the background workflow.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/file_write.h"
#include "core/log.h"
#include "service/network_service.h"
#include "service/vm_service.h"
#include "utils/disk/ceph_disk.h"
#include "utils/disk/disk_guard.h"
#include "utils/disk/local_disk.h"
#include "utils/libvirt/lookup.h"
#include "utils/seed/ip_range.h"
#include "utils/vmxml/domain_ops.h"
#include "utils/vmxml/domain_xml.h"

namespace vantrel::service {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool isLocal(const model::BaseDisk& d) { return d.StorageKind == model::kStorageLocal; }
bool isCeph(const model::BaseDisk& d) { return d.StorageKind == model::kStorageCeph; }

// The disks the workflow will make, system disk first; disks of other
// storage kinds are skipped by the workflow and therefore not listed.
std::vector<const model::BaseDisk*> disksToMake(const model::CreateVMRequest& req) {
    std::vector<const model::BaseDisk*> out;
    if (isLocal(req.Disks.System) || isCeph(req.Disks.System)) out.push_back(&req.Disks.System);
    for (const auto& d : req.Disks.DataDisks)
        if (isLocal(d) || isCeph(d)) out.push_back(&d);
    return out;
}

// A name the hypervisor already knows would make the definition replace
// that guest; a lookup that fails for another reason cannot show the name
// is free.
Status checkNameFree(libvirt::Hypervisor& hypervisor, const std::string& name) {
    auto ref = libvirt::GetDomPtr(hypervisor, name);
    if (ref) return Failf("虚拟机 {} 已存在，拒绝创建", name);
    if (ref.error().kind() == ErrorKind::NotFound) return {};
    return Failf("无法确认虚拟机 {} 是否已存在: {}", name, ref.error().text());
}

// Every local path of the request lies inside the storage roots, and the
// template, where it exists, is a regular file there. Its backing chain
// needs qemu-img, and a missing template fails in qemu-img: both are the
// creator's, in the task.
Status checkLocalPaths(const disk::StorageRoots& roots, const model::CreateVMRequest& req) {
    for (const auto* d : disksToMake(req))
        if (isLocal(*d))
            if (auto r = roots.Resolve(d->Path, "磁盘路径"); !r) return Fail(r.error().text(), ErrorKind::Invalid);
    if (isLocal(req.Disks.System)) {
        const std::string& tmpl = req.Disks.System.BackingFile;
        auto r = roots.Resolve(tmpl, "母盘路径");
        if (r && r->exists) r = roots.SourceFile(tmpl, "母盘路径");
        if (!r) return Fail(r.error().text(), ErrorKind::Invalid);
    }
    return {};
}

// A creation never makes a disk where a file already is (it may be another
// guest's); refused before a task exists, and again by the creators.
Status checkLocalDisksFree(const model::CreateVMRequest& req) {
    for (const auto* d : disksToMake(req)) {
        if (!isLocal(*d)) continue;
        std::error_code ec;
        auto st = std::filesystem::symlink_status(d->Path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            return Failf("无法检查磁盘文件 {}: {}", d->Path, ec.message());
        if (!ec && std::filesystem::exists(st)) return Failf("磁盘文件 {} 已存在，拒绝覆盖", d->Path);
    }
    return {};
}

// The same for RBD images; it runs rbd, so it belongs in the task, not in
// the request. Only an image that rbd positively reports counts as
// existing: any other failure is left to the creator, which fails too.
Status checkCephDisksFree(const disk::DiskTools& tools, const model::CreateVMRequest& req) {
    for (const auto* d : disksToMake(req)) {
        if (!isCeph(*d)) continue;
        if (auto st = disk::CheckNotOption(d->Path, "Ceph 磁盘镜像名"); !st) return st;
        if (disk::CephImageExists(tools, d->Path)) return Failf("Ceph 磁盘 {} 已存在，拒绝覆盖", d->Path);
    }
    return {};
}

// Writes the domain document for its owner only: it holds the console
// password. An existing file (from an earlier failed creation of the same
// name) is replaced; a symbolic link in its place is refused.
Status writeDocument(const std::string& path, const std::string& document) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return FailErrno(ELOOP, "打开 {} 失败", path);
    return WriteFile(path, document, {.mode = 0600});
}

void logNetwork(const model::NetworkConfig& net) {
    log::Printf("虚拟机默认网关: {}", net.DefGw.empty() ? "(无)" : net.DefGw);
    for (const auto& [nic, cfg] : net.Interfaces) {
        std::vector<std::string> ips;
        for (const auto& subnet : cfg.IpList) ips.insert(ips.end(), subnet.IPs.begin(), subnet.IPs.end());
        log::Printf("网卡 {}: MAC {}, 地址 [{}]", nic, cfg.Mac, seed::SummarizeAddresses(ips));
    }
}

// Where a creation's time went, for the completion log line.
struct StepTimes {
    double wait = 0, xml = 0, disks = 0, seed = 0, document = 0, define = 0, flows = 0;
};

// A failed step: its error text for the record (empty: status only).
struct StepFailure {
    std::string text;
};

}  // namespace

Result<std::string> VmService::CreateVirtualMachine(model::CreateVMRequest req) {
    const auto accepted = Clock::now();
    const std::string name = req.BaseInfo.Name;
    if (auto st = guest::GuestLayout::CheckName(name); !st) return Fail(st.error().text(), ErrorKind::Invalid);

    std::vector<std::string> paths;
    std::set<std::string> seen;
    for (const auto* d : disksToMake(req)) {
        if (!seen.insert(d->Path).second) return Failf("磁盘路径 {} 在请求中重复", d->Path);
        paths.push_back(d->Path);
    }
    if (auto st = seed::CheckAddressBudget(req.Network, options_.maxAddresses); !st)
        return Fail(st.error().text(), ErrorKind::Invalid);
    auto claim = creationClaims_.Take(name, paths);
    if (!claim) return Fail(claim.error().text(), ErrorKind::Conflict);
    if (auto st = checkNameFree(hypervisor_, name); !st) return Fail(st.error());
    if (auto st = checkLocalPaths(disks_.Roots(), req); !st) return Fail(st.error());
    if (auto st = checkLocalDisksFree(req); !st) return Fail(st.error());

    auto ticket = general_.Executor().Reserve();
    if (!ticket) return Fail(ticket.error());
    auto id = NewTaskId();
    if (!id) return Fail(id.error());
    model::CreateVMTask task(*id, model::kTaskPending, general_.Now());
    task.Info.Name = name;
    task.Info.Cpu = static_cast<int64_t>(req.BaseInfo.Cpu);
    task.Info.Memory_mb = static_cast<int64_t>(req.BaseInfo.Memory_mb);
    general_.SaveTask(task.TaskID, task);

    if (auto st = seed::NormalizeNetworkConfig(req.Network); !st) {
        log::Printf("虚拟机 {} 的网络配置解析失败: {}", name, st.error().text());
        task.Status = model::kTaskFailed;
        general_.SaveTask(task.TaskID, task);
        return *id;
    }
    logNetwork(req.Network);

    // The task waits for one of the work slots without holding a thread.
    // std::function needs a copyable callable: the claim travels in a shared
    // holder and is moved out once the task runs.
    auto held = std::make_shared<CreationClaims::Claim>(std::move(*claim));
    auto onThrow = general_.FailOnThrow(task, "创建虚拟机时发生内部错误: ");
    general_.Executor().SubmitGated(
        std::move(*ticket), workerChan_,
        [this, task, req = std::move(req), held, accepted, hold = scope_.Hold()](FifoSemaphore::Permit permit) mutable {
            runCreateVm(std::move(task), std::move(req), std::move(*held), std::move(permit), accepted);
        },
        std::move(onThrow));
    return *id;
}

void VmService::runCreateVm(model::CreateVMTask task, model::CreateVMRequest req, CreationClaims::Claim claim,
                            FifoSemaphore::Permit permit, Clock::time_point accepted) {
    const std::string& name = req.BaseInfo.Name;
    StepTimes t;
    auto fail = [&](std::string text) {
        task.Status = model::kTaskFailed;
        task.ErrorMsg = std::move(text);
        general_.SaveTask(task.TaskID, task);
        log::Printf("❌ 虚拟机 {} 创建失败: {}", name, task.ErrorMsg.empty() ? "(无错误信息)" : task.ErrorMsg);
    };

    // Every way out of the steps, exceptions included, ends the record in a
    // final state; the slot and the claims are released after that.
    try {
        auto start = Clock::now();
        t.wait = msSince(accepted);

        task.Status = model::kTaskRunning;
        general_.SaveTask(task.TaskID, task);

        auto steps = [&]() -> std::optional<StepFailure> {
            start = Clock::now();
            auto document = vmxml::GenerateVMXml(req, options_.domain, layout_);
            t.xml = msSince(start);
            if (!document) return StepFailure{"XML生成失败: " + document.error().text()};

            // Checked again right before the first disk: the hypervisor or
            // the file system may have changed while the task waited.
            if (auto st = checkNameFree(hypervisor_, name); !st) return StepFailure{st.error().text()};
            if (auto st = checkLocalDisksFree(req); !st) return StepFailure{st.error().text()};
            if (auto st = checkCephDisksFree(disks_, req); !st) return StepFailure{st.error().text()};

            start = Clock::now();
            const auto& sys = req.Disks.System;
            if (isLocal(sys)) {
                if (auto st = disk::CreateLocalSysDisk(disks_, sys); !st) return StepFailure{st.error().text()};
            } else if (isCeph(sys)) {
                log::Write("开始进行Ceph系统盘的处理");
                if (auto st = disk::CreateCephSysDisk(disks_, sys); !st) return StepFailure{st.error().text()};
            }
            log::Write("系统盘创建成功");
            for (const auto& d : req.Disks.DataDisks) {
                if (isLocal(d)) {
                    log::Write("开始处理本地数据磁盘的创建");
                    if (auto st = disk::CreateLocalDataDisk(disks_, d); !st) return StepFailure{st.error().text()};
                    log::Printf("本地数据盘：{}创建成功", d.Path);
                } else if (isCeph(d)) {
                    log::Write("开始处理Ceph数据盘创建");
                    if (auto st = disk::CreateCephDataDisk(disks_, d); !st) return StepFailure{st.error().text()};
                }
            }
            t.disks = msSince(start);

            start = Clock::now();
            seed::SeedRequest seedReq{name, req.HostName, req.Password, req.SshPort, req.Network};
            auto iso = seeds_.CreateCloudInitIso(seedReq);
            t.seed = msSince(start);
            if (!iso) return StepFailure{"Cloud-Init ISO 创建失败: " + iso.error().text()};

            start = Clock::now();
            auto file = layout_.DocumentFile(name);
            const std::string docPath = file ? *file : std::string();
            Status written = file ? writeDocument(docPath, *document) : Status(Fail(file.error()));
            t.document = msSince(start);
            if (!written) {
                log::Write("xml文件创建失败");
                return StepFailure{"xml文件创建失败: " + written.error().text()};
            }
            log::Printf("生成虚拟机xml文件成功，路径：{}\n", docPath);

            start = Clock::now();
            auto booted = vmxml::CreateVMFromBase64XML(hypervisor_, *document);
            t.define = msSince(start);
            if (!booted) return StepFailure{"虚拟机启动失败: " + booted.error().text()};

            start = Clock::now();
            Status flows = network_.SetupVmNetworkFlows(name, req.Network);
            t.flows = msSince(start);
            task.Info.Status = "running";
            if (!flows) return StepFailure{"虚拟机已启动，但流表下发失败: " + flows.error().text()};
            return std::nullopt;
        };

        if (auto failure = steps()) {
            fail(std::move(failure->text));
        } else {
            task.Status = model::kTaskSuccess;
            task.ErrorMsg.clear();
            general_.SaveTask(task.TaskID, task);
            log::Printf("✅ 虚拟机 {} 创建成功", name);
        }
    } catch (const std::exception& ex) {
        fail(std::string("创建虚拟机时发生内部错误: ") + ex.what());
    } catch (...) {
        fail("创建虚拟机时发生内部错误");
    }
    permit.Release();
    log::Printf(
        "⏱️ 虚拟机 {} 创建耗时 {:.1f} ms: 等待槽位 {:.1f}, xml {:.1f}, 磁盘 {:.1f}, seed {:.1f}, "
        "文档 "
        "{:.1f}, "
        "定义启动 {:.1f}, 流表 {:.1f}",
        name, msSince(accepted), t.wait, t.xml, t.disks, t.seed, t.document, t.define, t.flows);
    claim.Release();
}

}  // namespace vantrel::service
