#pragma once
// The guest network script: a bash script that configures the guest's NICs
// by MAC address, in netplan style (Ubuntu, or wherever a netplan command
// exists: /etc/netplan/99-agent-network.yaml, then `netplan apply`) or in
// sysconfig style (/etc/sysconfig/network-scripts/ifcfg-<name>, the
// gateway in /etc/sysconfig/network, then `systemctl restart network`).
//
// The script's text is fixed; the request's values only appear as
// single-quoted arguments of its data lines, after checks that leave no
// character with a meaning to bash or YAML.

#include <string>
#include <vector>

#include "core/error.h"
#include "model/network_requests.h"

namespace vantrel::seed {

struct TplIPConfig {
    int Index = 0;  // 0, 1, 2, ... within the NIC
    std::string IP;
    std::string Prefix;
};

struct TplInterface {
    std::string Name;  // NIC name from the request (the interface key)
    std::string Mac;   // lower case
    std::vector<TplIPConfig> IPs;
};

struct TplNetworkData {
    std::string DefGw;                     // may be empty
    std::vector<TplInterface> Interfaces;  // ascending by name
};

// The script's data: NICs in ascending name order, those without a MAC
// left out; of each NIC's IP texts (all subnets, in order) those with
// exactly one "/" become IP and Prefix, the others are left out. Every value
// is checked: Name letters, digits, ".", "_", "-" (1..15 characters); Mac
// six ":"-separated hex pairs; IP and DefGw (when set) dotted IPv4; Prefix
// 0..32. A failing value is an error naming it.
Result<TplNetworkData> BuildNetworkData(const model::NetworkConfig& config);

// The script for `config` (BuildNetworkData's errors unchanged).
Result<std::string> RenderNetworkScript(const model::NetworkConfig& config);

// The script for already checked data.
std::string RenderNetworkScriptData(const TplNetworkData& data);

}  // namespace vantrel::seed
