#pragma once
// Power operations on guests.

#include <chrono>
#include <string>

#include "core/error.h"
#include "model/power_action.h"
#include "utils/libvirt/handles.h"
#include "utils/libvirt/lookup.h"

namespace vantrel::libvirt {

// Runs one power action on the named guest over `conn` and returns the
// hypervisor's result unchanged. Missing guest: "找不到虚拟机: %v".
Status ChangeSingleVmState(const Connection& conn, const std::string& name, model::PowerAction action);
// The same for an action word; an unknown word: "不支持或未知的电源操作指令: %s".
Status ChangeSingleVmState(const Connection& conn, const std::string& name, const std::string& action);

// Forced power-off before destructive work: a running or paused guest is
// powered off at once (a failure of that is only logged) and given `settle`
// to go down; a guest in any other state is returned at once. The caller
// checks the state afterwards when it must not work on a running guest. Returns the
// connection and the domain for the caller to use and release.
Result<DomainRef> ShutDownVm(Hypervisor& hypervisor, const std::string& name,
                             std::chrono::milliseconds settle = std::chrono::seconds(2));

// Whether libvirt reports the domain shut off (false when it cannot say).
bool IsShutOff(virDomainPtr dom);

}  // namespace vantrel::libvirt
