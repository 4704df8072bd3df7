/*
 * Grows one disk of a guest after working out which disk is meant and how large it is now.
 * CheckResize gathers the facts into a ResizeTarget without changing anything, and
 * ExecuteResizeDiskRoutine runs it first and then acts on that result. The path taken depends on
 * two values in it: the source kind (file or network) and whether the guest runs. Programs started
 * on the way are held to the task's context as well as to the configured limits.
 */
#include "utils/disk/disk_resize.h"

#include <libvirt/libvirt.h>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/process_text.h"
#include "model/disk_requests.h"
#include "utils/disk/disk_guard.h"
#include "utils/disk/rbd_tool.h"
#include "utils/libvirt/error.h"
#include "utils/libvirt/lookup.h"

namespace vantrel::disk {
namespace {

using vmxml::DiskDevice;

// Runs qemu-img under the tools' limits, ended early with the context.
Result<ProcessResult> runQemuImg(const DiskTools& tools, std::vector<std::string> args, const OpContext* ctx) {
    ProcessOptions opts;
    opts.argv.push_back(tools.Programs().qemuImg);
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.timeout = tools.Programs().timeout;
    if (ctx) {
        // The shorter limit wins: with two hours configured and 90 seconds left in the task,
        // qemu-img gets 90 seconds.
        opts.timeout = std::min<std::chrono::milliseconds>(opts.timeout, ctx->Remaining());
        opts.stop = ctx->Stop();
    }
    opts.outputLimit = tools.Programs().outputLimit;
    return RunProcess(opts);
}

Result<uint64_t> sizeField(const std::string& output, const char* key) {
    // With exceptions turned off, malformed text parses to a discarded value, which is not an
    // object and so ends in the same error as a missing key. Negative, fractional and quoted sizes
    // are refused too.
    auto j = nlohmann::json::parse(output, nullptr, false);
    if (!j.is_object() || !j.contains(key) || !j[key].is_number_unsigned())
        return Failf("输出中没有 {}", key);
    return j[key].get<uint64_t>();
}

// Asks whoever holds the disk: libvirt for a running guest, rbd for a stopped guest's image,
// qemu-img for a stopped guest's file. The answer is the virtual size in bytes, not the space
// taken up on the host.
Result<uint64_t> currentSize(const DiskTools& tools, virDomainPtr dom, const DiskDevice& disk, bool running,
                             const OpContext* ctx) {
    if (running) {
        virDomainBlockInfo info{};
        if (virDomainGetBlockInfo(dom, disk.target.c_str(), &info, 0) < 0) return Fail(libvirt::LastError());
        return info.capacity;
    }
    if (disk.kind == DiskDevice::Source::Network) {
        auto out = RunRbd(tools, {"info", "--format", "json", disk.source}, ctx);
        if (!out) return Fail(out.error());
        return sizeField(*out, "size");
    }
    if (auto st = CheckNotOption(disk.source, "磁盘路径"); !st) return Fail(st.error());
    // -U lets qemu-img read the image's details even when another process holds its lock.
    auto r = runQemuImg(tools, {"info", "-U", "--output=json", disk.source}, ctx);
    if (!r) return Fail(r.error());
    if (!r->ok()) return Fail(ProcessFailureText(*r, tools.Programs().timeout));
    return sizeField(r->out(), "virtual-size");
}

Status blockResize(virDomainPtr dom, const std::string& target, uint64_t bytes) {
    // Without the BYTES flag libvirt would read the number as KiB and ask for a disk 1024 times
    // too large.
    if (virDomainBlockResize(dom, target.c_str(), bytes, VIR_DOMAIN_BLOCK_RESIZE_BYTES) < 0)
        return Fail(libvirt::LastError());
    return {};
}

}  // namespace

Result<ResizeTarget> CheckResize(libvirt::Hypervisor& hypervisor, const DiskTools& tools,
                                 const model::DiskResizeDiskReq& req, const OpContext* ctx) {
    if (!req.NewDiskInfo) return Fail("缺少 disk_infos", ErrorKind::Invalid);
    const auto& want = *req.NewDiskInfo;
    const bool local = want.StorageKind == model::kStorageLocal;
    if (!local && want.StorageKind != model::kStorageCeph)
        return Fail(fmt::format("未知的存储类型: {}", want.StorageKind), ErrorKind::Invalid);
    // The range is checked before SizeGB is shifted into bytes further down, so the shift works on
    // a bounded number.
    if (want.SizeGB == 0 || want.SizeGB > model::kMaxDiskSizeGB)
        return Fail(fmt::format("新容量 {}G 无效: 须在 1 到 {} 之间", want.SizeGB, model::kMaxDiskSizeGB),
                    ErrorKind::Invalid);

    auto ref = libvirt::GetDomPtr(hypervisor, req.VmName);
    if (!ref) return Fail(ref.error().wrap("获取虚拟机对象失败: "));
    int state = 0, reason = 0;
    if (virDomainGetState(ref->dom.get(), &state, &reason, 0) < 0)
        return Fail(libvirt::LastError().wrap("获取虚拟机状态失败: "));
    char* raw = virDomainGetXMLDesc(ref->dom.get(), 0);
    if (!raw) return Fail(libvirt::LastError().wrap("获取 XML 失败: "));
    // TakeText receives the string libvirt allocated, so raw is not used again after this call.
    auto disk = vmxml::FindDiskByName(libvirt::TakeText(raw), want.Path);
    if (!disk) return Fail(disk.error());
    const bool isLocal = disk->kind == DiskDevice::Source::File;
    const bool isRbd = disk->kind == DiskDevice::Source::Network && disk->protocol == "rbd";
    // The request's storage kind must agree with the guest's definition. A network disk with a
    // protocol other than rbd matches neither kind and is refused.
    if ((local && !isLocal) || (!local && !isRbd))
        return Fail(fmt::format("磁盘 {} 不是 {} 类型的磁盘", disk->source, want.StorageKind), ErrorKind::Invalid);

    ResizeTarget t;
    t.disk = std::move(*disk);
    t.running = state == VIR_DOMAIN_RUNNING;
    // A shift by 30 multiplies by 1073741824, so 20G gives 21474836480 bytes.
    t.newBytes = want.SizeGB << 30;
    auto current = currentSize(tools, ref->dom.get(), t.disk, t.running, ctx);
    if (!current) return Fail(current.error().wrap(fmt::format("读取磁盘 {} 的当前容量失败: ", t.disk.source)));
    t.currentBytes = *current;
    // Equal sizes pass, so repeating a finished resize is not an error. With 20G asked for, a disk
    // of 21474836480 bytes is accepted and one of 21474836481 is refused.
    if (t.newBytes < t.currentBytes)
        return Fail(fmt::format("新容量 {}G ({} 字节) 小于磁盘 {} 的当前容量 {} 字节，拒绝缩小", want.SizeGB,
                                t.newBytes, t.disk.source, t.currentBytes),
                    ErrorKind::Invalid);
    return t;
}

Status ExecuteResizeDiskRoutine(const OpContext& ctx, libvirt::Hypervisor& hypervisor, const DiskTools& tools,
                                const model::DiskResizeDiskReq& req) {
    if (auto ended = ctx.Ended()) return Fail(ended->wrap("任务执行前已被中止: "));
    auto t = CheckResize(hypervisor, tools, req, &ctx);
    if (!t) return Fail(t.error());
    // CheckResize gives back no domain handle, so the guest is looked up again for the block
    // resize calls.
    auto ref = libvirt::GetDomPtr(hypervisor, req.VmName);
    if (!ref) return Fail(ref.error().wrap("获取虚拟机对象失败: "));
    const uint64_t sizeGB = req.NewDiskInfo->SizeGB;
    // qemu-img and rbd both take the G suffix as 2^30 bytes, so this text and newBytes name the
    // same size.
    const std::string sizeText = fmt::format("{}G", sizeGB);

    if (t->disk.kind == DiskDevice::Source::File) {
        if (t->running) {
            log::Write("检测到虚拟机正在运行，执行 Local 磁盘【热扩容】...");
            if (auto st = blockResize(ref->dom.get(), t->disk.target, t->newBytes); !st)
                return Fail(st.error().wrap("虚拟化层热扩容 qcow2 失败: "));
            return {};
        }
        log::Write("检测到虚拟机已关机，执行 Local 磁盘【冷扩容】...");
        if (auto st = CheckNotOption(t->disk.source, "磁盘路径"); !st) return st;
        auto r = runQemuImg(tools, {"resize", t->disk.source, sizeText}, &ctx);
        if (!r) return Fail(r.error().wrap("底层 qemu-img 扩容失败: "));
        // RunProcess can succeed while the program itself fails, so the two cases are reported
        // apart, and this one adds the program's output.
        if (!r->ok()) {
            // Killed because the task ended: say so, not the tools' time-out.
            const auto ended = ctx.Ended();
            const std::string why = (r->cancelled || r->timedOut) && ended
                                        ? ended->text()
                                        : ProcessErrorText(*r, tools.Programs().timeout);
            return Failf("底层 qemu-img 扩容失败: {}, 输出: {}", why, r->combined());
        }
        return {};
    }

    log::Write("开始执行 Ceph 块设备集群层面的容量拉伸...");
    // The cluster image must grow first: QEMU can only offer the guest space that the image
    // already has.
    if (auto out = RunRbd(tools, {"resize", "--size", sizeText, t->disk.source}, &ctx); !out)
        return Fail(out.error().wrap("Ceph 集群 RBD 扩容失败: "));
    // The image has already grown here and is not shrunk back. The error says so, and a later
    // request for the same size still passes the size check.
    if (auto ended = ctx.Ended()) return Fail(ended->wrap("Ceph 扩容完成，但任务由于超时被追加中止: "));
    if (t->running) {
        log::Write("通知在线的 QEMU 引擎刷新 Ceph 块设备硬件映射...");
        if (auto st = blockResize(ref->dom.get(), t->disk.target, t->newBytes); !st)
            return Fail(st.error().wrap("QEMU 刷新 Ceph 块设备大小失败: "));
    }
    return {};
}

}  // namespace vantrel::disk
