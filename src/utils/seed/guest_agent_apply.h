#pragma once
// Running the guest network script inside a running guest through its
// QEMU guest agent.

#include <libvirt/libvirt.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace vantrel::seed {

// The guest-exec request that writes the Base64 script to
// /tmp/set_network.sh and runs it with bash, output captured.
std::string BuildHotApplyCommand(const std::string& scriptBase64);

// Sends BuildHotApplyCommand through the hypervisor's guest-agent call
// (default time-out, no flags). The reply is not examined and the script's
// end is not awaited. A script that is not Base64 is refused. Failure:
// "QGA 执行命令失败(请检查虚拟机内是否运行了 qemu-guest-agent): <cause>".
Status HotApplyScriptViaQGA(virDomainPtr domain, const std::string& scriptBase64);

// Whether the running guest's agent lists a network interface with each of
// `macs` (letter case ignored). A guest agent that does not answer within a
// few seconds, or an unreadable reply, counts as "not yet".
bool GuestSeesMacs(virDomainPtr domain, const std::vector<std::string>& macs);

}  // namespace vantrel::seed
