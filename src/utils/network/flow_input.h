#pragma once
// Checks of what a guest NIC's flow entries are built from, run before
// anything is sent or changed, so that bad input never leaves half of a
// NIC's entries behind.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "model/network_requests.h"

namespace vantrel::utils {

// `dpid` is a non-zero OpenFlow port number (it doubles as the uplink port
// number), `mac` six ":"-separated hex pairs, every entry of `ips` a dotted
// IPv4 address (no prefix length). Errors: "上联交换机 DPID 无效: <dpid>",
// "MAC 地址格式无效: <mac>", "IP 地址格式无效: <ip>".
Status CheckNicFlowInput(const std::string& mac, const std::vector<std::string>& ips, uint64_t dpid);

// Six ":"-separated hex pairs.
bool IsMacAddress(const std::string& mac);
// A dotted IPv4 address (no prefix length).
bool IsIpv4Address(const std::string& ip);
// `mac` with its letters lower-cased (records compare MACs as text).
std::string LowerMac(std::string mac);

// The addresses a NIC's entries are built for: every IP text of every
// subnet, in order, cut at its first "/" (the prefix length dropped).
std::vector<std::string> NicFlowAddresses(const model::InterfaceConfig& nic);

}  // namespace vantrel::utils
