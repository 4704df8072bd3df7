#pragma once
// Conversion of a stored rule into its kernel map entry.

#include <cstdint>
#include <string>

#include "sg_types.h"

namespace vantrel::secgroup {

// The four octets of an IPv4 address in wire order, as a 32-bit value whose
// bytes in memory are those octets. 0 ("any") for "", "0.0.0.0", text that
// is not an address, and a true IPv6 address; an IPv4-mapped IPv6 address
// yields the embedded IPv4 address.
uint32_t IpToUint32(const std::string& ip);

// Rule key with padding zeroed: group id in host order, addresses through
// IpToUint32, ports in network byte order.
rule_key MakeRuleKey(uint32_t sgId, uint8_t protocol, const std::string& srcIp, const std::string& dstIp,
                     uint16_t srcPort, uint16_t dstPort);

rule_value MakeRuleValue(uint8_t action, uint32_t priority);

}  // namespace vantrel::secgroup
