/*
 * Turns the text and numbers of a stored rule into the key and value layouts of the rule maps. Key
 * building passes both addresses through the parser, which answers 0 instead of failing.
 */
#include "utils/secgroup/rule_codec.h"

#include <arpa/inet.h>

#include <cstring>

namespace vantrel::secgroup {

uint32_t IpToUint32(const std::string& ip) {
    if (ip.empty() || ip == "0.0.0.0") return 0;
    uint32_t out = 0;
    in_addr v4{};
    if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
        std::memcpy(&out, &v4, sizeof(out));
        return out;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&out, &v6.s6_addr[12], sizeof(out));
        return out;
    }
    return 0;
}

rule_key MakeRuleKey(uint32_t sgId, uint8_t protocol, const std::string& srcIp, const std::string& dstIp,
                     uint16_t srcPort, uint16_t dstPort) {
    rule_key k;
    // Key lookups compare raw bytes, so stray padding would miss.
    std::memset(&k, 0, sizeof(k));
    k.sg_id = sgId;
    k.src_ip = IpToUint32(srcIp);
    k.dst_ip = IpToUint32(dstIp);
    k.src_port = htons(srcPort);
    k.dst_port = htons(dstPort);
    k.protocol = protocol;
    return k;
}

rule_value MakeRuleValue(uint8_t action, uint32_t priority) {
    rule_value v;
    std::memset(&v, 0, sizeof(v));
    v.priority = priority;
    v.action = action;
    return v;
}

}  // namespace vantrel::secgroup
