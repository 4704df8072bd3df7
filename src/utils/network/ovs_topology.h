#pragma once
// The host's Open vSwitch topology as `ovs-vsctl show` prints it: which
// bridge each port belongs to.

#include <map>
#include <string>

#include "core/error.h"
#include "utils/network/ovs_tools.h"

namespace vantrel::utils {

// Port name -> bridge name. A bridge's own internal port maps to itself.
using OvsTopology = std::map<std::string, std::string>;

// Reads the map from the text of `ovs-vsctl show`: each line trimmed; a line
// "Bridge <name>" makes <name> (without surrounding double quotes) the
// current bridge, a line "Port <name>" maps <name> to the current bridge if
// there is one; every other line is ignored.
OvsTopology ParseOvsTopology(const std::string& showText);

// Runs `ovs-vsctl show` and parses it. Failure: "执行 ovs-vsctl show 失败: %v".
Result<OvsTopology> GetOvsTopology(const OvsTools& ovs);

}  // namespace vantrel::utils
