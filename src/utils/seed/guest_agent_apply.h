#pragma once
// Running the guest network script inside a running guest through its
// QEMU guest agent.

#include <libvirt/libvirt.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace vantrel::seed {

// The guest-exec request that runs the network script as root: bash reads
// the script from its standard input (the request's input-data, which is
// the script's Base64 text), writes it into a fresh directory that only
// root can enter (mktemp -d), runs it from there with standard input
// closed, and removes the directory. No fixed path inside the guest is
// involved, so nothing a guest user made beforehand can be run in its
// place. Output is captured.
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
