// Listing a guest's snapshots.

#include <algorithm>
#include <ctime>
#include <map>
#include <tuple>

#include "core/log.h"
#include "utils/libvirt/error.h"
#include "utils/snapshot/snapshot_meta.h"
#include "utils/snapshot/snapshot_ops.h"

namespace vantrel::snapshot {

namespace {

// Shows the time in the host's local time zone. localtime_r fills the tm on this stack, not the
// static one localtime shares between threads.
std::string localTimeText(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Depth in the parent chain: a child is always taken after its parent.
size_t depthOf(const std::map<std::string, std::string>& parentOf, const std::string& name) {
    // With A the root, B on A and C on B, C steps to B, then to A, whose parent is empty, and gets
    // depth 2. A parent missing from the map still counts as one step. The bound on depth ends the
    // walk if the links form a loop.
    size_t depth = 0;
    auto it = parentOf.find(name);
    while (it != parentOf.end() && !it->second.empty() && depth <= parentOf.size()) {
        ++depth;
        it = parentOf.find(it->second);
    }
    return depth;
}

}  // namespace

// Creation times are whole seconds, so two snapshots taken in one second tie:
// the ancestor comes first, then the name ("snap-<seconds>" names grow with
// time, shorter numbers being smaller).
void SortOldestFirst(std::vector<model::VMSnapshotInfo>& snaps) {
    // The links are copied out first because std::sort moves the elements while the comparator
    // still needs every parent.
    std::map<std::string, std::string> parentOf;
    for (const auto& s : snaps) parentOf[s.Name] = s.Parent;
    auto key = [&](const model::VMSnapshotInfo& s) {
        // The tuple refers to s.Name instead of copying it, so a key must not outlive the
        // comparison that built it. Length goes before text so that "snap-9" sorts ahead of
        // "snap-10".
        return std::tuple<int64_t, size_t, size_t, const std::string&>(s.CreationTime, depthOf(parentOf, s.Name),
                                                                       s.Name.size(), s.Name);
    };
    std::sort(snaps.begin(), snaps.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
}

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
            // One unreadable description costs only its own entry; the rest of the list is still
            // returned.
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
        // Without a current snapshot *current is empty, so no named snapshot is marked.
        info.IsCurrent = parsed->name == *current;
        out.push_back(std::move(info));
    }
    SortOldestFirst(out);
    log::Printf("✅ 成功获取虚拟机 {} 的快照列表，共 {} 个快照", guest, out.size());
    return out;
}

}  // namespace vantrel::snapshot
