// Listing a guest's snapshots.

#include <algorithm>
#include <ctime>

#include "core/log.h"
#include "utils/libvirt/error.h"
#include "utils/snapshot/snapshot_meta.h"
#include "utils/snapshot/snapshot_ops.h"

namespace vantrel::snapshot {

namespace {

std::string localTimeText(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

Result<std::vector<model::VMSnapshotInfo>> ListVMSnapshots(const SnapshotTools& tools, const std::string& guest) {
    auto g = LookupGuest(tools.hypervisor, guest);
    if (!g) return Fail(g.error());
    virDomainPtr dom = g->dom.get();
    auto snaps = ListSnapshotHandles(dom);
    if (!snaps) return Fail(snaps.error());
    auto current = CurrentSnapshotName(dom);
    if (!current) return Fail(current.error());

    std::vector<model::VMSnapshotInfo> out;
    for (const auto& s : *snaps) {
        char* xml = virDomainSnapshotGetXMLDesc(s.get(), 0);
        if (!xml) {
            log::Printf("⚠️ 读取快照描述失败，跳过: {}", libvirt::LastError().text());
            continue;
        }
        auto parsed = ParseSnapshotXml(libvirt::TakeText(xml));
        if (!parsed) {
            log::Printf("⚠️ 解析快照描述失败，跳过: {}", parsed.error().text());
            continue;
        }
        model::VMSnapshotInfo info;
        info.Name = parsed->name;
        info.CreationTime = parsed->creationTime;
        info.CreateTimeStr = localTimeText(parsed->creationTime);
        info.State = parsed->state;
        info.Parent = parsed->parent;
        info.IsCurrent = parsed->name == *current;
        out.push_back(std::move(info));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.CreationTime < b.CreationTime; });
    log::Printf("✅ 成功获取虚拟机 {} 的快照列表，共 {} 个快照", guest, out.size());
    return out;
}

}  // namespace vantrel::snapshot
