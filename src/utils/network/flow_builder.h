#pragma once
// The flow entries that admit one IPv4 address of one guest NIC on "Ovs-Br".

#include <cstdint>
#include <string>
#include <vector>

#include "model/flow.h"

namespace vantrel::utils {

// The number of the patch port on "Ovs-Br" toward the uplink a NIC selects:
// 10 for the default uplink (selector 2), otherwise the selector itself
// (the uplink bridge set-up requests that number for its patch port).
uint32_t UplinkPortNumber(uint64_t uplinkSelector);

// The seven entries, in order, all for DPID 2 with `cookie` (P = inPort,
// U = the uplink port number, A = ip, M = mac):
//   1  table 0  prio 50   in_port P, ARP              -> table 24
//   2  table 24 prio 50   in_port P, ARP, arp_spa A   -> table 25
//   3  table 25 prio 50   in_port P, dl_src M         -> table 60
//   4  table 0  prio 110  in_port U, ARP, arp_tpa A   -> push VLAN 233, table 60
//   5  table 0  prio 50   in_port P, IPv4             -> table 24
//   6  table 24 prio 50   in_port P, IPv4, nw_src A   -> table 25
//   7  table 0  prio 50   in_port U, IPv4, dl_dst M   -> push VLAN 233, table 60
// A selector other than 2 and 10 is logged ("检测到DPID不为2：<selector>").
std::vector<model::FlowEntry> BuildFlowEntries(uint64_t uplinkSelector, uint64_t cookie, int64_t inPort,
                                               const std::string& mac, const std::string& ip);

}  // namespace vantrel::utils
