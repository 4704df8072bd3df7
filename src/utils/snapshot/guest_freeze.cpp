/*
 * Freezes and thaws guest file systems through libvirt, and believes a thaw only after asking the
 * agent for its status. A failed call, an unreadable answer or a status other than "thawed" each
 * use up one attempt, and the last cause is the one reported.
 */
#include "utils/snapshot/guest_freeze.h"

#include <libvirt/libvirt-qemu.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "utils/libvirt/error.h"
#include "utils/libvirt/handles.h"

namespace vantrel::snapshot {

bool FreezeGuest(virDomainPtr dom) { return virDomainFSFreeze(dom, nullptr, 0, 0) >= 0; }

Result<std::string> FreezeStatus(virDomainPtr dom) {
    char* raw = virDomainQemuAgentCommand(dom, R"({"execute":"guest-fsfreeze-status"})", 10, 0);
    if (!raw) return Fail(libvirt::LastError());
    // With exceptions turned off, malformed JSON comes back as a discarded value, tested below.
    auto j = nlohmann::json::parse(libvirt::TakeText(raw), nullptr, false);
    if (j.is_discarded() || !j.contains("return") || !j["return"].is_string())
        return Fail("guest-fsfreeze-status 的回复无法解析");
    return j["return"].get<std::string>();
}

Status ThawGuest(virDomainPtr dom, int attempts, std::chrono::milliseconds interval) {
    Error last("未尝试");
    // At least one thaw is tried, even when attempts is zero or negative.
    for (int i = 0; i < std::max(attempts, 1); ++i) {
        if (i > 0) std::this_thread::sleep_for(interval);
        if (virDomainFSThaw(dom, nullptr, 0, 0) < 0) {
            last = libvirt::LastError();
            continue;
        }
        auto status = FreezeStatus(dom);
        if (!status) {
            last = status.error();
            continue;
        }
        if (*status == "thawed") return {};
        last = Error("文件系统状态仍为 " + *status);
    }
    return Fail(last.wrap("虚拟机文件系统解冻失败: "));
}

}  // namespace vantrel::snapshot
