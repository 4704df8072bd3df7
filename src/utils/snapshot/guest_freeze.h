#pragma once
// Guest file systems frozen and thawed through the guest agent around a
// snapshot, and the checks that none is left frozen.

#include <chrono>

#include <libvirt/libvirt.h>

#include "core/error.h"

namespace vantrel::snapshot {

// Asks the guest agent to freeze every file system. False when the agent
// did not do it (absent, not answering): the snapshot is then only
// crash-consistent.
bool FreezeGuest(virDomainPtr dom);

// Thaws until the agent answers and reports "thawed", trying `attempts`
// times `interval` apart. A guest still frozen (or whose agent never
// answered) is an error: "虚拟机文件系统解冻失败: <cause>".
Status ThawGuest(virDomainPtr dom, int attempts, std::chrono::milliseconds interval);

// The agent's "guest-fsfreeze-status" answer ("thawed", "frozen"), or the
// error of asking.
Result<std::string> FreezeStatus(virDomainPtr dom);

}  // namespace vantrel::snapshot
