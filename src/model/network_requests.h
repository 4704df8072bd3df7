#pragma once
// A guest's network configuration (creation, reconfiguration, NIC routes,
// the guest network script) and the reconfiguration request.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/bind.h"

namespace vantrel::model {

// One subnet of a NIC: "IPs" (a.b.c.d, a.b.c.d/p, or a range a.b.c.s-e/p
// that NormalizeNetworkConfig expands) and "Gateway".
struct SubnetConfig {
    std::vector<std::string> IPs;
    std::string Gateway;

    static const bind::Record<SubnetConfig>& binding() {
        static const bind::Record<SubnetConfig> r{
            bind::Field("IPs", &SubnetConfig::IPs),
            bind::Field("Gateway", &SubnetConfig::Gateway),
        };
        return r;
    }
};

// One NIC: "Mac", "Bridge", "Dpid" (uplink selector), "IpList", "Vlan".
struct InterfaceConfig {
    std::string Mac;
    std::string Bridge;
    uint64_t Dpid = 0;
    std::vector<SubnetConfig> IpList;
    uint64_t Vlan = 0;

    static const bind::Record<InterfaceConfig>& binding() {
        static const bind::Record<InterfaceConfig> r{
            bind::Field("Mac", &InterfaceConfig::Mac),   bind::Field("Bridge", &InterfaceConfig::Bridge),
            bind::Field("Dpid", &InterfaceConfig::Dpid), bind::Field("IpList", &InterfaceConfig::IpList),
            bind::Field("Vlan", &InterfaceConfig::Vlan),
        };
        return r;
    }
};

// "DefGw" and "Interfaces" (interface key -> NIC). The byte-wise ascending
// order of the keys decides the NIC indices; std::map keeps that order.
struct NetworkConfig {
    std::string DefGw;
    std::map<std::string, InterfaceConfig> Interfaces;

    static const bind::Record<NetworkConfig>& binding() {
        static const bind::Record<NetworkConfig> r{
            bind::Field("DefGw", &NetworkConfig::DefGw),
            bind::Field("Interfaces", &NetworkConfig::Interfaces),
        };
        return r;
    }
};

// Body of the reconfiguration and NIC routes: "vm_name" and "net_config",
// both required.
struct ConfigIpsReq {
    std::string VmName;
    NetworkConfig NetConfig;

    static const bind::Record<ConfigIpsReq>& binding() {
        static const bind::Record<ConfigIpsReq> r{
            bind::Field("vm_name", &ConfigIpsReq::VmName, bind::Required()),
            bind::Field("net_config", &ConfigIpsReq::NetConfig, bind::Required()),
        };
        return r;
    }
};

// Body of /network/flow/add: one NIC's entries. "NetName" is the NIC name
// ("<vm>-<dpid>.<index>"), "IpAddr" its IPv4 addresses (used as given),
// "DPID" its uplink selector; all required.
struct AddFlowRequest {
    std::string NetName;
    std::string MacAddr;
    std::vector<std::string> IpAddr;
    uint64_t DPID = 0;

    static const bind::Record<AddFlowRequest>& binding() {
        static const bind::Record<AddFlowRequest> r{
            bind::Field("NetName", &AddFlowRequest::NetName, bind::Required()),
            bind::Field("MacAddr", &AddFlowRequest::MacAddr, bind::Required()),
            bind::Field("IpAddr", &AddFlowRequest::IpAddr, bind::Required()),
            bind::Field("DPID", &AddFlowRequest::DPID, bind::Required()),
        };
        return r;
    }
};

// Body of /network/flow/del: "dpid" (the switch to clean) and "kvmid" (the
// guest number), both required and non-zero.
struct DelFlowRequest {
    uint64_t DPID = 0;
    int64_t KvmId = 0;

    static const bind::Record<DelFlowRequest>& binding() {
        static const bind::Record<DelFlowRequest> r{
            bind::Field("dpid", &DelFlowRequest::DPID, bind::Required()),
            bind::Field("kvmid", &DelFlowRequest::KvmId, bind::Required()),
        };
        return r;
    }
};

}  // namespace vantrel::model
